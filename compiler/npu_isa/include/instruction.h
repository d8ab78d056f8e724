#ifndef NPU_ISA_INSTRUCTION_H
#define NPU_ISA_INSTRUCTION_H

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "cal_bitfield.h"
#include "coding_bit.h"
#include "npu_export.h"

// A source operand named by another instruction's RSB, RSS and tag.
struct InstructionOperand {
  unsigned int rsb;
  unsigned int rss;
  unsigned int tag;
};

// Base of the compute-array instructions: register-set bank (RSB), slot (RSS), tag and ns,
// with the text line and word header that every unit shares.
class NPU_EXPORT Instruction {
 public:
  static const unsigned int NO_REGISTER = 255;

  Instruction(unsigned int rsb, unsigned int rss, unsigned int tag);
  virtual ~Instruction();

  // Appends the instruction's 128-bit words; 0 or a negative status.
  virtual int GenerateUBO(std::ostream& out) = 0;
  // One line of assembly text, or "" when no field shows anything.
  virtual std::string PrintILM() = 0;

  std::string GetInstructionRSB() const;
  std::string GetInstructionTag() const;
  std::string GetInstructionRSS() const;
  void SetNs(int ns);
  // Register address as numbers, for the sections that name one instruction from another.
  unsigned int GetRsb() const { return mRsb; }
  unsigned int GetRss() const { return mRss; }
  unsigned int GetTag() const { return mTag; }

 protected:
  // "R<rsb>[.<tag>][.<rss>]"
  std::string GetInstructionHead() const;
  // Gives a non-zero ns to the unit's ns field before its text is made.
  void ApplyNs(CALBitfield& nsField) const;
  // Units whose word carries 1 in the ns slot when ns is 0. Inline: a call made while an encoder's
  // packer exists makes the packer's place unknown to the encoder.
  unsigned int NsOrOne() const { return mNs == 0 ? 1u : static_cast<unsigned int>(mNs); }
  static std::string OperandText(unsigned int rsb, unsigned int tag);
  // An operand takes part when it names a register set.
  static bool Present(const InstructionOperand& op) { return op.rsb != NO_REGISTER; }
  // The operand's text, or "" when it is not present.
  static std::string PresentOperandText(const InstructionOperand& op);
  static std::string JoinFieldTexts(CALBitfield* fields, const uint8_t* order, size_t count);
  // The full line, or "" when the field texts are empty or the mnemonic is unknown.
  std::string ComposeLine(const char* mnemonic, const std::string& operands,
                          const std::string& fieldTexts) const;
  // The packing helpers are inline: every instruction word ends in a header, and a call between
  // two pushes makes the packer's state go through memory.
  // op_ctrl_neg, then op_ctrl_code (15 when 0) and op_ctrl_mask (all ones when 0).
  static int PushControlCode(CodingBit& bits, const CALBitfield& neg, const CALBitfield& code,
                             const CALBitfield& mask) {
    int r = bits.PushBits(neg.GetValue(), 1);
    r |= bits.PushBits(code.ValueOr(15), 32);
    r |= bits.PushBits(mask.ValueOr(0xFFFFFFFFu), 32);
    return r;
  }
  // Bits 0-71 of most units: ns slot, tag slot, 1, the control code and a valid bit.
  static int PushControlHead(CodingBit& bits, unsigned int nsSlot, unsigned int tagSlot,
                             const CALBitfield& neg, const CALBitfield& code,
                             const CALBitfield& mask, unsigned int valid) {
    int r = bits.PushBits(nsSlot, 3);
    r |= bits.PushBits(tagSlot, 2);
    r |= bits.PushBits(1, 1);
    r |= PushControlCode(bits, neg, code, mask);
    r |= bits.PushBits(valid, 1);
    return r;
  }
  // Top bits of every word: the slot, then 32 + RSB.
  static int PushHeader(CodingBit& bits, unsigned int rss, unsigned int rsb, bool set20) {
    const int r = bits.PushBits(rss, set20 ? 6 : 5);
    return r | bits.PushBits(32u + rsb, set20 ? 8 : 9);
  }

  unsigned int mRsb;
  unsigned int mRss;
  unsigned int mTag;
  int mNs;
};

// Bounds-checked table reads: nullptr or fallback when the index is outside the table.
inline const char* InstructionTableName(const char* const* table, unsigned int count,
                                        unsigned int index) {
  return index < count ? table[index] : nullptr;
}
inline int InstructionTableCode(const int* table, unsigned int count, unsigned int index) {
  return index < count ? table[index] : -1;
}

#endif
