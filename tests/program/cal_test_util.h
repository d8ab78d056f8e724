/*
 * Builds CAL configurations for the tests and turns a section's output into forms that are easy to
 * compare. Small builders such as Source, Loader, Op and Requant each fill one plain structure,
 * and ConfigureExample feeds a complete set of them to a section. Text, Binary and SizeOf then run
 * the section, while WordHex and BitsAt pick words and bit fields out of the bytes. CalPeek
 * exposes inherited state for tests that look behind the output.
 */
#ifndef TESTS_PROGRAM_CAL_TEST_UTIL_H
#define TESTS_PROGRAM_CAL_TEST_UTIL_H

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "npu_cal_section.h"
#include "npu_hw.h"
#include "program_test_util.h"

// The hardware version by number, as the sections read it, for one test.
struct HwVersion : hw_version_scope {
  // The version holds only for the scope of this object, so it has to be created before the
  // sections that read it.
  explicit HwVersion(uint32_t v) : hw_version_scope(static_cast<npu_version>(v)) {}
};

// Opens the section's state to the tests.
class CalPeek : public npu_cal_section {
 public:
  explicit CalPeek(const std::string& name = "k_cal") : npu_cal_section(name) {}
  using npu_cal_section::pad_bytes;
  using npu_cal_section_1_1::activation;
  using npu_cal_section_1_1::data_loader;
  using npu_cal_section_1_1::final_dest;
  using npu_cal_section_1_1::keep_width;
  using npu_cal_section_1_1::last_valid;
  using npu_cal_section_1_1::lut0;
  using npu_cal_section_1_1::lut1;
  using npu_cal_section_1_1::main_source;
  using npu_cal_section_1_1::operand_source;
  using npu_cal_section_1_1::rsb_mgr;
  using npu_cal_section_1_1::sig_end_mask;
  using npu_cal_section_1_1::wide_cu;
  npu_cal_node* at(CAL_HW_BLOCK b, int i) const { return node(b, i); }
  // Borrowed pointer, null until generate_inst_obj has made a CCMB section, and still null
  // afterwards if the quantisation types do not call for one.
  npu_ccmb_section* ccmb_section() const { return ccmb.get(); }
};

inline npu_cal_ins_predicate Pred(bool neg, std::initializer_list<npu_cal_loop_condition> conds) {
  npu_cal_ins_predicate p{};
  p.neg = neg;
  // count serves as the write index and relies on the braces above starting it at 0. The list must
  // not be longer than conditions.
  for (const npu_cal_loop_condition& c : conds) p.conditions[p.count++] = c;
  return p;
}

// A stream without synchronisation; loops listed outermost first.
inline npu_cal_data_source Source(int id, std::initializer_list<npu_cal_loop> loops,
                                  uint32_t bits = 8, npu_quantization_type quant = NPU_QUANT_TF8,
                                  int32_t offset = 0) {
  npu_cal_data_source s{};
  s.source_id = static_cast<npu_cal_source_type>(id);
  // Derived from the id alone: the example's input 0 gets 0 and its output 6 gets 1.
  s.mem_sel = id < 5 ? 0 : 1;
  s.loop0_init = 0x40;
  for (const npu_cal_loop& l : loops) s.loops[s.loop_count++] = l;
  s.num_sync_buffer = 1;
  s.iter_cnt_max = 1;
  s.iter_cnt_done_sync = 1;
  s.bit_width = bits;
  s.quant_type = quant;
  s.offset = offset;
  s.iter_reset_loop = 16;
  return s;
}

inline npu_cal_data_loader Loader(int id, int entries = 1, uint32_t opcode = 0) {
  npu_cal_data_loader l{};
  l.loader_id = id;
  l.opcode = opcode;
  l.entry_count = entries;
  // The four tags are set whatever entry_count says, so a test can raise the count later without
  // meeting a tag left at its initial value.
  for (int i = 0; i < 4; ++i) l.entries[i].tag = -1;
  return l;
}

// The default 5 for src_b and src_c is not the id of a stream that ConfigureExample sets up. Op(2,
// 0) thus uses input 0 alone, while Op(2, 0, 1) adds stream 1 as operand B.
inline npu_cal_operation Op(uint32_t kind, int a, int b = 5, int c = 5) {
  npu_cal_operation o{};
  o.tag = -1;
  o.kind = kind;
  o.src_a = a;
  o.src_b = b;
  o.src_c = c;
  return o;
}

inline npu_cal_data_operator Operator(std::initializer_list<npu_cal_operation> ops) {
  npu_cal_data_operator o{};
  for (const npu_cal_operation& op : ops) o.ops[o.op_count++] = op;
  return o;
}

// Requantisation to the output with the given CCMB scale.
inline npu_cal_activation_entry Requant(uint32_t scale = 5, uint32_t kind = 4) {
  npu_cal_activation_entry e{};
  e.tag = -1;
  e.kind = kind;
  e.operand_src = 5;
  e.params.nl.valid_count = 32;
  // Ends up in the low bits of the second CCMB quad, so the default gives 0x5 there on version
  // 1.1.
  e.params.nl.ccmb_scale = scale;
  return e;
}

inline npu_cal_activation_entry Lut(const std::vector<uint8_t>* lut0,
                                    const std::vector<uint8_t>* lut1) {
  npu_cal_activation_entry e{};
  e.tag = -1;
  e.kind = 6;
  e.operand_src = 5;
  e.params.lut.valid_count = 32;
  e.params.lut.ccmb_scale = 7;
  // Takes the place of the output stream's own offset in the CCMB data, where it appears negated:
  // 9 becomes -9.
  e.params.lut.ccmb_out_offset = 9;
  e.params.lut.unused1[0] = e.params.lut.unused1[1] = 1;
  e.params.lut.unused2 = 1;
  // Only the pointers are stored, so the vectors must outlive the entry. Null is allowed when a
  // test needs just the scale and offset.
  e.params.lut.lut0 = lut0;
  e.params.lut.lut1 = lut1;
  return e;
}

inline npu_cal_activation Activation(int id,
                                     std::initializer_list<npu_cal_activation_entry> entries) {
  npu_cal_activation a{};
  a.activation_id = id;
  for (const npu_cal_activation_entry& e : entries) a.entries[a.entry_count++] = e;
  return a;
}

inline npu_cal_data_store Store(int id = 6, uint32_t opcode = 4, uint32_t imm = 0) {
  return npu_cal_data_store{id, opcode, imm};
}

// The smallest offset-quantised layer: TF8 input 0 (offset 128) through one operation of kind 2
// and a requantisation to TF8 output 6 (offset 3), four loops each.
inline void ConfigureExample(npu_cal_section& s,
                             std::initializer_list<npu_cal_activation_entry> nl = {Requant()}) {
  // The structures below are locals passed by address, so the section has to take what it needs
  // from them before this function returns. A test may configure the same stream or the operator
  // again afterwards to vary the example.
  const npu_cal_data_source in =
      Source(0, {{2, 0x100}, {3, 0x20}, {4, 0x10}, {5, 1}}, 8, NPU_QUANT_TF8, 128);
  const npu_cal_data_source out =
      Source(6, {{2, 0x80}, {3, 0x20}, {4, 8}, {5, 2}}, 8, NPU_QUANT_TF8, 3);
  const npu_cal_data_loader ld = Loader(0);
  const npu_cal_data_operator op = Operator({Op(2, 0)});
  const npu_cal_activation act = Activation(6, nl);
  const npu_cal_data_store st = Store();
  s.configure(CAL_CONFIG_DATA_SOURCE, &in);
  s.configure(CAL_CONFIG_DATA_SOURCE, &out);
  s.configure(CAL_CONFIG_DATA_LOADER, &ld);
  s.configure(CAL_CONFIG_OPERATOR, &op);
  s.configure(CAL_CONFIG_ACTIVATION, &act);
  s.configure(CAL_CONFIG_DATA_STORE, &st);
  s.set_final_data_dest(CAL_DEST_OUT1);
}

inline std::string Text(npu_section& s, int* status = nullptr) {
  std::ostringstream os;
  // The text is returned even when generate fails, so pass status wherever a failure has to be
  // told from a short output.
  const int r = s.generate(os);
  if (status != nullptr) *status = r;
  return os.str();
}

inline std::string Binary(npu_section& s, int* status = nullptr) {
  std::ostringstream os;
  const int r = s.generateUboSection(os);
  if (status != nullptr) *status = r;
  return os.str();
}

inline int SizeOf(npu_section& s) {
  // Starting at -1 shows up a get_size that leaves its argument untouched.
  int size = -1;
  s.get_size(size);
  return size;
}

// The 16 bytes of 128-bit word w as "aa bb ...".
inline std::string WordHex(const std::string& bytes, size_t w) {
  std::string out;
  // Room for two digits and the terminating zero. The cast below keeps a byte such as 0xff from
  // being sign-extended and printed with more digits.
  char buf[4];
  for (size_t i = 16 * w; i < 16 * w + 16 && i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof(buf), "%02x", static_cast<unsigned char>(bytes[i]));
    if (!out.empty()) out += ' ';
    out += buf;
  }
  return out;
}

// Bits [first, first + count) of a little-endian byte string, count at most 32.
inline uint32_t BitsAt(const std::string& bytes, size_t first, int count) {
  uint32_t v = 0;
  for (int i = 0; i < count; ++i) {
    const size_t bit = first + static_cast<size_t>(i);
    // Bit 0 of the result is the first bit read. For the bytes 34 12, first 4 and count 8 give
    // 0x23, the middle digits of 0x1234.
    v |= static_cast<uint32_t>((static_cast<unsigned char>(bytes[bit / 8]) >> (bit % 8)) & 1u) << i;
  }
  return v;
}

#endif
