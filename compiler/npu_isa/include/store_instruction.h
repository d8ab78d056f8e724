/*
 * Holds a store instruction as an opcode index, operands A and B and 13 bit fields, and writes it
 * as one word or as text. Callers construct it, set fields, then call GenerateUBO or PrintILM,
 * which a derived instruction set can override. Both sets share Generate, told apart by a flag,
 * and Line, told apart by the field order passed in.
 */
#ifndef NPU_ISA_STORE_INSTRUCTION_H
#define NPU_ISA_STORE_INSTRUCTION_H

#include <ostream>
#include <string>

#include "cal_bitfield.h"
#include "instruction.h"
#include "npu_export.h"

// Store-unit instruction, one word, instruction set 1.1.
class NPU_EXPORT StoreInstruction : public Instruction {
 public:
  // Field indexes, in member (and 1.1 text) order.
  enum Field {
    OP_IMM,
    RESERVED,
    OP_A_OFFSET,
    SYNC_EN,
    OP_A_HOLD,
    RSS_TAG,
    OPCODE,
    OP_A_TAG,
    OP_B_TAG,
    RSS_VLD,
    OP_CTRL_MASK,
    OP_CTRL_CODE,
    OP_CTRL_NEG,
    FIELD_COUNT
  };

  StoreInstruction(unsigned int rsb, unsigned int rss, unsigned int tag, unsigned int opcodeIndex,
                   unsigned int aRsb, unsigned int aRss, unsigned int aTag, unsigned int bRsb,
                   unsigned int bRss, unsigned int bTag);
  ~StoreInstruction() override;

  int GenerateUBO(std::ostream& out) override;
  std::string PrintILM() override;

  // Makes a forgotten immediate visible: an unset OP_IMM then prints the error text.
  void SetImmediateValuesAsMandatory() { mFields[OP_IMM].OverrideMandatory(); }

  bool SetOpImm(unsigned int v) { return Set(OP_IMM, v); }
  bool SetReserved(unsigned int v) { return Set(RESERVED, v); }
  bool SetOpAOffset(unsigned int v) { return Set(OP_A_OFFSET, v); }
  bool SetSyncEn(unsigned int v) { return Set(SYNC_EN, v); }
  bool SetOpAHold(unsigned int v) { return Set(OP_A_HOLD, v); }
  bool SetRssTag(unsigned int v) { return Set(RSS_TAG, v); }
  bool SetOpcode(unsigned int v) { return Set(OPCODE, v); }
  // Writes the field alone; mA.tag keeps its value.
  bool SetOpATag(unsigned int v) { return Set(OP_A_TAG, v); }
  bool SetOpBTag(unsigned int v) { return Set(OP_B_TAG, v); }
  bool SetRssVld(unsigned int v) { return Set(RSS_VLD, v); }
  bool SetOpCtrlMask(unsigned int v) { return Set(OP_CTRL_MASK, v); }
  bool SetOpCtrlCode(unsigned int v) { return Set(OP_CTRL_CODE, v); }
  bool SetOpCtrlNeg(unsigned int v) { return Set(OP_CTRL_NEG, v); }

 protected:
  bool Set(Field f, unsigned int v) { return mFields[f].SetFieldValue(v); }
  // Bits 0-77 with the rest of the word after them, for either set.
  int Generate(std::ostream& out, bool set20) const;
  // Generate for one instruction set: with the widths known, the packing folds to constants.
  template <bool set20>
  int Encode(std::ostream& out) const;
  // Each entry of order is a Field index and must be below FIELD_COUNT; one byte is enough for the
  // 13 fields. Count is the number of entries to print.
  std::string Line(const uint8_t* order, size_t count);

  unsigned int mOpcodeIndex;
  InstructionOperand mA;
  InstructionOperand mB;
  CALBitfield mFields[FIELD_COUNT];
};

#endif
