/*
 * Picks one of two instruction-set forms at each call: on hardware 1.1 the base class does the
 * work as it is, otherwise the _2_0 methods run the same base builders and writers with a flag set
 * to true. The size is worked out separately for 2.0. get_size also leaves the padding in
 * pad_bytes, which generateUboSection_2_0 passes to the writer, so get_size has to run after the
 * last configuration change and before the section is written.
 */
#include "npu_cal_section.h"

#include <new>

#include "npu_hw.h"
#include "npu_section_status.h"

namespace {
bool V11() { return npu_hw::VERSION == NPU_VERSION_1_1; }
}  // namespace

npu_cal_section::npu_cal_section(const std::string& name)
    : npu_cal_section_1_1(name), pad_bytes(0) {}

npu_cal_section::~npu_cal_section() {}

int npu_cal_section::generateUboSection(std::ostream& os) {
  return V11() ? npu_cal_section_1_1::generateUboSection(os) : generateUboSection_2_0(os);
}

int npu_cal_section::get_size(int& size) {
  if (V11()) return npu_cal_section_1_1::get_size(size);
  try {
    // Tables of 32 and 512 bytes, and the assembler's 32-byte prefix in place of 16.
    int64_t total = size_without_tables() + 16;
    if (lut0_set()) total += 256;
    if (lut1_set()) total += 1024;
    // Each part added so far is a multiple of 16, so the remainder is 0 or 16 and one 16-byte pad
    // reaches the next 32-byte boundary. A section with just one load gives 80 + 16 + 16 = 112,
    // which leaves 16, so the size becomes 128.
    pad_bytes = total % 32 != 0 ? 16 : 0;
    size = static_cast<int>(total + pad_bytes);
  } catch (const std::bad_alloc&) {
    // Deriving the DMIB predicate for the size fills vectors, so memory can run out; size and
    // pad_bytes then keep their old values.
    return NPU_SECTION_VALUE;
  }
  return NPU_SECTION_OK;
}

int npu_cal_section::generate_sigb(const npu_cal_data_source& s) {
  return V11() ? npu_cal_section_1_1::generate_sigb(s) : generate_sigb_2_0(s);
}
int npu_cal_section::generate_load(const npu_cal_data_loader& l) {
  return V11() ? npu_cal_section_1_1::generate_load(l) : generate_load_2_0(l);
}
int npu_cal_section::generate_cub(const npu_cal_data_operator& o) {
  return V11() ? npu_cal_section_1_1::generate_cub(o) : generate_cub_2_0(o);
}
int npu_cal_section::generate_store(npu_cal_data_store& s) {
  return V11() ? npu_cal_section_1_1::generate_store(s) : generate_store_2_0(s);
}
int npu_cal_section::generate_nonlb(npu_cal_activation& a) {
  return V11() ? npu_cal_section_1_1::generate_nonlb(a) : generate_nonlb_2_0(a);
}
int npu_cal_section::generate_dmib() {
  return V11() ? npu_cal_section_1_1::generate_dmib() : generate_dmib_2_0();
}

// The instruction-set-2.0 objects write their own words, so only the compute-unit writer, which
// reads the opcode table, differs.
int npu_cal_section::generate_sigb_ubo(std::ostream& os) {
  return npu_cal_section_1_1::generate_sigb_ubo(os);
}
int npu_cal_section::generate_load_ubo(std::ostream& os) {
  return npu_cal_section_1_1::generate_load_ubo(os);
}
int npu_cal_section::generate_cub_ubo(std::ostream& os) {
  return V11() ? npu_cal_section_1_1::generate_cub_ubo(os) : generate_cub_ubo_2_0(os);
}
int npu_cal_section::generate_store_ubo(std::ostream& os) {
  return npu_cal_section_1_1::generate_store_ubo(os);
}
int npu_cal_section::generate_dmib_ubo(std::ostream& os) {
  return npu_cal_section_1_1::generate_dmib_ubo(os);
}
int npu_cal_section::generate_nonlb_ubo(std::ostream& os) {
  return npu_cal_section_1_1::generate_nonlb_ubo(os);
}

int npu_cal_section::generateUboSection_2_0(std::ostream& os) {
  return write_binary(os, true, pad_bytes);
}
// The true flag makes the shared builders create the _20 instruction classes and use the 2.0 field
// encodings.
int npu_cal_section::generate_sigb_2_0(const npu_cal_data_source& s) { return build_sigb(s, true); }
int npu_cal_section::generate_load_2_0(const npu_cal_data_loader& l) { return build_load(l, true); }
int npu_cal_section::generate_cub_2_0(const npu_cal_data_operator& o) { return build_cub(o, true); }
int npu_cal_section::generate_store_2_0(npu_cal_data_store& s) { return build_store(s, true); }
int npu_cal_section::generate_nonlb_2_0(npu_cal_activation& a) { return build_nonlb(a, true); }
int npu_cal_section::generate_dmib_2_0() { return build_dmib(true); }
int npu_cal_section::generate_cub_ubo_2_0(std::ostream& os) { return write_cub_ubo(os, true); }
