// Text and binary forms of a built CAL section.
#include <cstdio>
#include <new>

#include "coding_bit.h"
#include "cu_instruction.h"
#include "instruction_tables.h"
#include "nl_instruction.h"
#include "sig_instruction.h"
#include "npu_cal_section_1_1.h"
#include "npu_hw.h"
#include "npu_section_status.h"

namespace {

// A LUT0 of 32 bytes makes 16 two-byte entries. A LUT1 is cut into eight-byte groups: 256 bytes
// give 32 groups, which a 5-bit index can number, and 512 bytes give 64, which need 6 bits.
const size_t LUT0_BYTES = 32;
const size_t LUT1_BYTES_1_1 = 256;
const size_t LUT1_BYTES_2_0 = 512;

// Zeros go out in pushes of at most 32 bits, so 80 become 32, 32 and 16. A count of zero or less
// pushes nothing.
int PushZeros(CodingBit& bits, int count) {
  int r = 0;
  for (; count > 0; count -= 32) r |= bits.PushBits(0, count > 32 ? 32 : count);
  return r;
}

// One 128-bit word: a low value, zeros, and the word's marker bits at the top.
int WriteWord(std::ostream& os, uint32_t low, int lowBits, uint32_t index, int indexBits,
              uint32_t marker, int markerBits) {
  CodingBit bits;
  int r = bits.PushBits(low, lowBits);
  // The zeros fill what the three fields leave free, so the fields together must not exceed 128
  // bits. A 1.1 LUT0 entry is 16 + 98 zeros + 5 + 9.
  r |= PushZeros(bits, 128 - lowBits - indexBits - markerBits);
  r |= bits.PushBits(index, indexBits);
  r |= bits.PushBits(marker, markerBits);
  bits.GetCodingBits(os);
  return r;
}

uint8_t Byte(const std::vector<uint8_t>& list, size_t i) { return list[i]; }
// The cast stops a negative value from spreading its sign when it is widened: -1 gives 0xFF, not
// 0xFFFFFFFF. Neither overload checks the index.
uint8_t Byte(const std::vector<int8_t>& list, size_t i) { return static_cast<uint8_t>(list[i]); }

// Codes 16 to 26 and 49 to 54 are wide in both sets, 55 to 60 only in the 2.0 set.
bool WideCode(int code, bool set20) {
  return (code >= 16 && code <= 26) || (code >= 49 && code <= (set20 ? 60 : 54));
}

// A narrow mask sets bits 0 to lastValid, so 7 gives 0xFF. From 31 up the full mask is returned
// directly, because shifting a 32-bit value by 32 is undefined. A wide mask has two forms: the low
// 16 bits for 0, all 32 bits otherwise.
uint32_t ValidMask(uint32_t lastValid, bool wide) {
  if (wide) return lastValid != 0 ? 0xFFFFFFFFu : 0xFFFFu;
  return lastValid >= 31 ? 0xFFFFFFFFu : (1u << (lastValid + 1)) - 1;
}

std::string Hex2(uint8_t b) {
  char buf[3];
  std::snprintf(buf, sizeof(buf), "%02x", b);
  return buf;
}

}  // namespace

// Walks one block's streams in id order and hands each instruction to visit. A null stream counts
// as empty. A null instruction ends the walk with NPU_SECTION_NO_LAYOUT, after the earlier ones
// have already been visited and perhaps written.
template <typename Visit>
int npu_cal_section_1_1::each_instruction(CAL_HW_BLOCK block, Visit visit) {
  for (int id = 0; id < NPU_CAL_NUM_STREAMS; ++id) {
    const npu_cal_node* n = nodes[block][id];
    const int count = n != nullptr ? n->instructionCount() : 0;
    for (int k = 0; k < count; ++k) {
      // The signal block lists the outermost loops, built last, first.
      Instruction* inst = n->getInstruction(block == CAL_HW_SIG ? count - 1 - k : k);
      if (inst == nullptr) return NPU_SECTION_NO_LAYOUT;
      visit(inst);
    }
  }
  return NPU_SECTION_OK;
}

// The binary writer reads LUT0 in pairs and LUT1 in groups of eight with no bounds checks, so it
// depends on these exact lengths. A table that is not set passes.
int npu_cal_section_1_1::check_table_lengths(bool set20) const {
  if (lut0_set() && lut0->size() != LUT0_BYTES) return NPU_SECTION_VALUE;
  if (lut1_set() && lut1->size() != (set20 ? LUT1_BYTES_2_0 : LUT1_BYTES_1_1))
    return NPU_SECTION_VALUE;
  return NPU_SECTION_OK;
}

// generate_inst_obj has to run first, since the block writers walk the nodes. The tables and ccmb
// data are printed ahead of this section's label, and the body then refers to them by name.
int npu_cal_section_1_1::generate(std::ostream& os) {
  try {
    int r = generate_inst_obj();
    // The text form takes its table size from the global hardware version, while write_binary is
    // told the set by its caller.
    if (r == 0) r = check_table_lengths(npu_hw::VERSION != NPU_VERSION_1_1);
    if (r != 0) return r;
    if (lut0_set() || lut1_set()) generate_lut_ilm(os);
    if (ccmb) ccmb->generate(os);
    npu_section::generate(os);
    os << mName << ":\n";
    generate_sigb_ilm(os);
    generate_load_ilm(os);
    generate_cub_ilm(os);
    generate_nonlb_ilm(os);
    generate_store_ilm(os);
    generate_dmib_ilm(os);
    generate_ccmb_ref_ilm(os);
    generate_lut_ref_ilm(os);
    os << ".calcfg_end_of_label " << mName << "\n";
  } catch (const std::bad_alloc&) {
    return NPU_SECTION_VALUE;
  }
  return NPU_SECTION_OK;
}

int npu_cal_section_1_1::generateUboSection(std::ostream& os) { return write_binary(os, false, 0); }

// The order of calls matters: the sigb, cub and nonlb writers set sig_end_mask, wide_cu and
// last_valid, which the closing words use. Push errors are ORed into r and do not stop the output,
// so a non-zero result can come with a full set of words.
int npu_cal_section_1_1::write_binary(std::ostream& os, bool set20, uint32_t pad) {
  int r = NPU_SECTION_OK;
  try {
    r = generate_inst_obj();
    if (r == 0) r = check_table_lengths(set20);
    if (r != 0) return r;
    r = WriteWord(os, 0x01, 8, 0, 0, 0, 0);
    r |= generate_sigb_ubo(os);
    r |= generate_load_ubo(os);
    r |= generate_cub_ubo(os);
    r |= generate_nonlb_ubo(os);
    r |= generate_store_ubo(os);
    r |= generate_dmib_ubo(os);
    // The binary form requires a ccmb section, while the text form simply leaves out its
    // reference.
    if (!ccmb) return NPU_SECTION_VALUE;
    // This call writes nothing to os; it gathers sixteen bytes that are packed into the register
    // word further down.
    r |= ccmb->generate_ccmb_ubo(os);
    const std::vector<int8_t>& cc = ccmb->GetCcmbvector();

    // Index and marker take 14 bits in both sets, 5 + 9 or 6 + 8, so the payload and its zeros
    // keep their places: 16 + 98 for LUT0 and 64 + 50 for LUT1.
    const int indexBits = set20 ? 6 : 5;
    // 1.1 markers are a 5-bit kind below a 4-bit 1; 2.0 markers are one byte.
    const uint32_t lut0Marker = set20 ? 45 : (13 | 1 << 5), lut1Marker = set20 ? 44 : (12 | 1 << 5);
    const int markerBits = set20 ? 8 : 9;
    for (size_t i = 0; lut0_set() && i < lut0->size(); i += 2) {
      // The first byte is the low one: 0x34, 0x12 become 0x1234.
      const uint32_t pair = Byte(*lut0, i) | static_cast<uint32_t>(Byte(*lut0, i + 1)) << 8;
      r |= WriteWord(os, pair, 16, static_cast<uint32_t>(i / 2), indexBits, lut0Marker, markerBits);
    }
    for (size_t g = 0; lut1_set() && g < lut1->size() / 8; ++g) {
      CodingBit bits;
      for (size_t b = 0; b < 8; ++b) r |= bits.PushBits(Byte(*lut1, 8 * g + b), 8);
      r |= PushZeros(bits, 50);
      r |= bits.PushBits(static_cast<uint32_t>(g), indexBits);
      r |= bits.PushBits(lut1Marker, markerBits);
      bits.GetCodingBits(os);
    }

    CodingBit a;
    r |= a.PushBits(sig_end_mask, 16);
    if (cc.size() >= 16) {
      // Six bytes and three bits carry the 51 bits of the packed offsets. With the scale and its
      // zeros this branch pushes 80 bits, the same as the other branch, so the fields after it do
      // not move.
      for (size_t i = 0; i < 6; ++i) r |= a.PushBits(Byte(cc, i), 8);
      r |= a.PushBits(Byte(cc, 6) & 0x7u, 3);
      r |= a.PushBits(Byte(cc, 8), 8);
      r |= a.PushBits(Byte(cc, 9), 8);
      // Byte 10 starts at scale bit 16, so these two bits carry the mark that SetScale adds for
      // 2.0.
      if (set20) r |= a.PushBits(Byte(cc, 10) & 0x3u, 2);
      r |= PushZeros(a, set20 ? 11 : 13);
    } else {
      r |= PushZeros(a, 80);
    }
    r |= PushZeros(a, set20 ? 24 : 16);
    if (!set20) r |= a.PushBits(0x80, 8);
    r |= a.PushBits(set20 ? 0x2B : 0x15, 8);
    a.GetCodingBits(os);

    // last_valid and wide_cu are final only now that the instruction writers have run.
    r |= WriteWord(os, ValidMask(last_valid, wide_cu), 32, set20 ? 0x08 : 0x84, 8,
                   set20 ? 0x2B : 0x15, 8);
    r |= WriteWord(os, 0x0D, 8, 0, 0, set20 ? 0x40 : 0x20, 8);
    for (uint32_t i = 0; i < pad; ++i) os.put(static_cast<char>(0xFF));
  } catch (const std::bad_alloc&) {
    return NPU_SECTION_VALUE;
  }
  return r;
}

// The text writers differ only in the block they walk, and each returns the status of its walk.
int npu_cal_section_1_1::generate_sigb_ilm(std::ostream& os) {
  return each_instruction(CAL_HW_SIG, [&os](Instruction* i) { os << i->PrintILM(); });
}
int npu_cal_section_1_1::generate_load_ilm(std::ostream& os) {
  return each_instruction(CAL_HW_LOAD, [&os](Instruction* i) { os << i->PrintILM(); });
}
int npu_cal_section_1_1::generate_cub_ilm(std::ostream& os) {
  return each_instruction(CAL_HW_CU, [&os](Instruction* i) { os << i->PrintILM(); });
}
int npu_cal_section_1_1::generate_store_ilm(std::ostream& os) {
  return each_instruction(CAL_HW_STORE, [&os](Instruction* i) { os << i->PrintILM(); });
}
int npu_cal_section_1_1::generate_dmib_ilm(std::ostream& os) {
  return each_instruction(CAL_HW_DMIB, [&os](Instruction* i) { os << i->PrintILM(); });
}
int npu_cal_section_1_1::generate_nonlb_ilm(std::ostream& os) {
  return each_instruction(CAL_HW_NL, [&os](Instruction* i) { os << i->PrintILM(); });
}

int npu_cal_section_1_1::generate_ccmb_ref_ilm(std::ostream& os) {
  if (ccmb) os << ".ccmb " << ccmb->getName() << "\n";
  return NPU_SECTION_OK;
}

// The labels written here must be spelled exactly as in generate_lut_ref_ilm, which names them
// from the section body.
int npu_cal_section_1_1::generate_lut_ilm(std::ostream& os) {
  os << "\n.section \".caldata\"\n";
  if (lut0_set()) {
    os << mName << "_lut0_info_sec:\n";
    for (size_t i = 0; i + 1 < lut0->size(); i += 2) {
      // The second byte is printed first, so the halfword has the same value as the pair in the
      // binary form.
      os << ".half 0x" << Hex2(Byte(*lut0, i + 1)) << Hex2(Byte(*lut0, i)) << "\n";
    }
  }
  if (lut1_set()) {
    os << mName << "_lut1_info_sec:\n";
    for (size_t g = 0; g + 8 <= lut1->size(); g += 8) {
      os << ".quad 0x";
      // Counts down from byte 7 to byte 0; testing before the decrement ends the loop without an
      // unsigned b wrapping into the body. Bytes 01 to 08 print as 0x0807060504030201.
      for (size_t b = 8; b-- > 0;) os << Hex2(Byte(*lut1, g + b));
      os << "\n";
    }
  }
  return NPU_SECTION_OK;
}

int npu_cal_section_1_1::generate_lut_ref_ilm(std::ostream& os) {
  if (lut0_set()) os << ".lut0 " << mName << "_lut0_info_sec\n";
  if (lut1_set()) os << ".lut1 " << mName << "_lut1_info_sec\n";
  return NPU_SECTION_OK;
}

// Binary writers: each ORs the results of the instructions it writes.
int npu_cal_section_1_1::generate_sigb_ubo(std::ostream& os) {
  int r = 0;
  const int s = each_instruction(CAL_HW_SIG, [&](Instruction* i) {
    // The end-of-chain bit of a SIG register is clear where the chain rolls over.
    const uint32_t bit = i->GetRsb() * 4 + i->GetRss();
    // An Rsb of 2 and an Rss of 3 give bit 11. Values above 15 have no place in the 16-bit mask
    // and leave it alone. If two instructions name the same bit, the last one visited decides.
    if (bit < 16) {
      if (static_cast<SIGInstruction*>(i)->GetRollOver() != 0) {
        sig_end_mask = static_cast<uint16_t>(sig_end_mask & ~(1u << bit));
      } else {
        sig_end_mask = static_cast<uint16_t>(sig_end_mask | 1u << bit);
      }
    }
    r |= i->GenerateUBO(os);
  });
  // A failed walk takes precedence over the ORed instruction results.
  return s != 0 ? s : r;
}

int npu_cal_section_1_1::generate_load_ubo(std::ostream& os) {
  int r = 0;
  const int s = each_instruction(CAL_HW_LOAD, [&](Instruction* i) { r |= i->GenerateUBO(os); });
  return s != 0 ? s : r;
}

int npu_cal_section_1_1::generate_cub_ubo(std::ostream& os) { return write_cub_ubo(os, false); }

int npu_cal_section_1_1::write_cub_ubo(std::ostream& os, bool set20) {
  int r = 0;
  const int s = each_instruction(CAL_HW_CU, [&](Instruction* i) {
    const int code =
        InstructionTableCode(set20 ? cu_opcode_bits_20 : cu_opcode_bits, CU_OPCODE_COUNT,
                             static_cast<CUInstruction*>(i)->GetOpcode());
    // One wide opcode is enough to make the whole section wide; narrow ones that follow do not
    // clear the flag.
    if (WideCode(code, set20)) wide_cu = true;
    r |= i->GenerateUBO(os);
  });
  return s != 0 ? s : r;
}

int npu_cal_section_1_1::generate_nonlb_ubo(std::ostream& os) {
  int r = 0;
  const int s = each_instruction(CAL_HW_NL, [&](Instruction* i) {
    // Each instruction overwrites the value, so the last one visited sets the mask in the closing
    // words.
    last_valid = static_cast<NLInstruction*>(i)->GetValidVal();
    r |= i->GenerateUBO(os);
  });
  return s != 0 ? s : r;
}

int npu_cal_section_1_1::generate_store_ubo(std::ostream& os) {
  int r = 0;
  const int s = each_instruction(CAL_HW_STORE, [&](Instruction* i) { r |= i->GenerateUBO(os); });
  return s != 0 ? s : r;
}

int npu_cal_section_1_1::generate_dmib_ubo(std::ostream& os) {
  int r = 0;
  const int s = each_instruction(CAL_HW_DMIB, [&](Instruction* i) { r |= i->GenerateUBO(os); });
  return s != 0 ? s : r;
}
