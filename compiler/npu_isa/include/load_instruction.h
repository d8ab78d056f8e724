/*
 * Holds a load instruction as an opcode index, one operand and an array of bit fields, and turns
 * that state into either an encoded word or a line of text. A caller constructs it, fills fields
 * through the setters, then asks GenerateUBO for the word or PrintILM for the text. Both calls are
 * virtual, so code holding a base pointer gets the form of the object's own instruction set.
 */
#ifndef NPU_ISA_LOAD_INSTRUCTION_H
#define NPU_ISA_LOAD_INSTRUCTION_H

#include <ostream>
#include <string>

#include "cal_bitfield.h"
#include "instruction.h"
#include "npu_export.h"

// Load-unit instruction, one word, instruction set 1.1.
class NPU_EXPORT LoadInstruction : public Instruction {
 public:
  // Field indexes, in member (and 1.1 text) order.
  enum Field {
    OP_IMM,
    RESERVED,
    ZERO_INSERT,
    OP_A_OFFSET,
    SYNC_EN,
    OP_A_HOLD,
    RSS_TAG,
    OPCODE,
    OP_A_TAG,
    RSS_VLD,
    OP_CTRL_MASK,
    OP_CTRL_CODE,
    OP_CTRL_NEG,
    DM_RSS_VLD,
    DM_RSS_TAG,
    NS,
    // Must stay last: its value, 16, is the number of fields and sizes mFields.
    FIELD_COUNT
  };

  LoadInstruction(unsigned int rsb, unsigned int rss, unsigned int tag, unsigned int opcodeIndex,
                  unsigned int aRsb, unsigned int aRss, unsigned int aTag);
  ~LoadInstruction() override;

  int GenerateUBO(std::ostream& out) override;
  std::string PrintILM() override;

  // From here on an unset OP_IMM prints as the mandatory-value error text instead of being left
  // out of the line.
  void SetImmediateValuesAsMandatory() { mFields[OP_IMM].OverrideMandatory(); }

  bool SetOpImm(unsigned int v) { return Set(OP_IMM, v); }
  bool SetReserved(unsigned int v) { return Set(RESERVED, v); }
  bool SetZeroInsert(unsigned int v) { return Set(ZERO_INSERT, v); }
  bool SetOpAOffset(unsigned int v) { return Set(OP_A_OFFSET, v); }
  bool SetSyncEn(unsigned int v) { return Set(SYNC_EN, v); }
  bool SetOpAHold(unsigned int v) { return Set(OP_A_HOLD, v); }
  bool SetRssTag(unsigned int v) { return Set(RSS_TAG, v); }
  // Changes only the OPCODE field; mOpcodeIndex, the index into the opcode tables, is untouched.
  bool SetOpcode(unsigned int v) { return Set(OPCODE, v); }
  bool SetOpATag(unsigned int v) { return Set(OP_A_TAG, v); }
  bool SetRssVld(unsigned int v) { return Set(RSS_VLD, v); }
  bool SetOpCtrlMask(unsigned int v) { return Set(OP_CTRL_MASK, v); }
  bool SetOpCtrlCode(unsigned int v) { return Set(OP_CTRL_CODE, v); }
  bool SetOpCtrlNeg(unsigned int v) { return Set(OP_CTRL_NEG, v); }
  bool SetDmRssVld(unsigned int v) { return Set(DM_RSS_VLD, v); }
  bool SetDmRssTag(unsigned int v) { return Set(DM_RSS_TAG, v); }
  bool SetDmSuccMax(unsigned int v) { return Set(NS, v); }

 protected:
  bool Set(Field f, unsigned int v) { return mFields[f].SetFieldValue(v); }
  // The word of either set for the opcode's code; kmean is 2.0's kmean_en field.
  int Generate(std::ostream& out, bool set20, unsigned int code, const CALBitfield* kmean) const;
  template <bool set20>
  int Encode(std::ostream& out, unsigned int code, const CALBitfield* kmean) const;
  std::string Line(const char* mnemonic, const std::string& fieldTexts) const;

  unsigned int mOpcodeIndex;
  InstructionOperand mA;
  CALBitfield mFields[FIELD_COUNT];
};

#endif
