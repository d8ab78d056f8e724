/*
 * Packs three 17-bit offsets and a scale into two 64-bit values, printed as text by generate or
 * gathered as sixteen bytes, low byte first, by generate_ccmb_ubo.
 */
#include "npu_ccmb_section.h"

#include "npu_hw.h"
#include "npu_section_status.h"

namespace {
const uint64_t OFFSET_MASK = 0x1FFFF;
const uint32_t SCALE_MARK_2_0 = 0x10000;
}  // namespace

npu_ccmb_section::npu_ccmb_section(const std::string& name)
    : npu_section(NPU_SECTION_CALDATA, name),
      op_b_offset(0),
      output_offset(0),
      op_a_offset(0),
      scale(1) {}

npu_ccmb_section::~npu_ccmb_section() {}

void npu_ccmb_section::SetScale(uint32_t v) {
  scale = npu_hw::VERSION == NPU_VERSION_1_1 ? v : (v | SCALE_MARK_2_0);
}

// Masking each offset to 17 bits keeps an oversized one from spilling into its neighbour; they
// start at bits 0, 17 and 34.
uint64_t npu_ccmb_section::packed_offsets() const {
  return (op_a_offset & OFFSET_MASK) | (op_b_offset & OFFSET_MASK) << 17 |
         (output_offset & OFFSET_MASK) << 34;
}

int npu_ccmb_section::generate(std::ostream& os) {
  npu_section::generate(os);
  os << mName << ":\n";
  os << ".quad 0x" << std::hex << packed_offsets() << "\n";
  os << ".quad 0x" << scale << std::dec << "\n";
  return NPU_SECTION_OK;
}

int npu_ccmb_section::generate_ccmb_ubo(std::ostream&) {
  const uint64_t v = packed_offsets();
  int8_t bytes[16] = {};
  // The offsets take 51 bits, so seven bytes hold them and byte 7 stays zero. The scale starts at
  // byte 8.
  for (int i = 0; i < 7; ++i) {
    bytes[i] = static_cast<int8_t>(static_cast<uint8_t>(v >> (8 * i)));
  }
  for (int i = 0; i < 4; ++i) {
    bytes[8 + i] = static_cast<int8_t>(static_cast<uint8_t>(scale >> (8 * i)));
  }
  ccmb_bytes.insert(ccmb_bytes.end(), bytes, bytes + 16);
  return NPU_SECTION_OK;
}
