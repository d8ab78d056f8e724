/*
 * Holds a non-linear instruction as an opcode index, operands A and B and an array of bit fields,
 * and produces its two words or its text line from them. Setters write the fields by index, and
 * the output calls come after them. Generate takes the instruction set as a run-time flag, and
 * Encode takes it as a template argument. The operands and the fields are separate state: changing
 * a tag field does not change the operand of the same name.
 */
#ifndef NPU_ISA_NL_INSTRUCTION_H
#define NPU_ISA_NL_INSTRUCTION_H

#include <ostream>
#include <string>

#include "cal_bitfield.h"
#include "coding_bit.h"
#include "instruction.h"
#include "npu_export.h"

// Non-linear block instruction, two words, instruction set 1.1.
class NPU_EXPORT NLInstruction : public Instruction {
 public:
  // Field indexes, in member order.
  enum Field {
    RESERVED,
    RND_MODE,
    RND2_MODE,
    RND3_MODE,
    RND1_VAL,
    RND2_VAL,
    RND3_VAL,
    RELU_EN,
    REDUCE_MODE,
    OP_OFST_EN,
    OUT_SGND_EN,
    DRN_BYP,
    CDRN_BYP,
    SCALE_SEL,
    ALPHA_BYP,
    ALPHA_VAL,
    K_VAL,
    VALID_VAL,
    RSS_TAG,
    OPCODE,
    OP_A_TAG,
    OP_B_VLD,
    OP_B_TAG,
    SCALE_MODE,
    OP_CTRL_VLD,
    OP_CTRL_MASK,
    OP_CTRL_CODE,
    OP_CTRL_NEG,
    DM_RSS_VLD,
    DM_RSS_TAG,
    NS,
    // Equals 31 and sizes mFields, so a new field has to be added above it.
    FIELD_COUNT
  };
  static const int WORDS = 2;

  NLInstruction(unsigned int rsb, unsigned int rss, unsigned int tag, unsigned int opcodeIndex,
                unsigned int aRsb, unsigned int aRss, unsigned int aTag, unsigned int bRsb,
                unsigned int bRss, unsigned int bTag);
  ~NLInstruction() override;

  int GenerateUBO(std::ostream& out) override;
  std::string PrintILM() override;

  void SetImmediateValuesAsMandatory();
  void SetModeMultipleRSBSources(bool on) { mMultipleRsbSources = on; }

  // This getter and the three after it read fields, so they follow the setters, unlike the operand
  // getters below them.
  unsigned int GetOpCtrlCode() const { return mFields[OP_CTRL_CODE].GetValue(); }
  unsigned int GetOpCtrlMask() const { return mFields[OP_CTRL_MASK].GetValue(); }
  unsigned int GetOpCtrlNeg() const { return mFields[OP_CTRL_NEG].GetValue(); }
  unsigned int GetValidVal() const { return mFields[VALID_VAL].GetValue(); }
  unsigned int GetOpARsb() const { return mA.rsb; }
  unsigned int GetOpARss() const { return mA.rss; }
  // Reads the operand, not the OP_A_TAG field: if mA.tag is 1, it still returns 1 after
  // SetOpATag(2).
  unsigned int GetOpATag() const { return mA.tag; }

  bool SetReserved(unsigned int v) { return Set(RESERVED, v); }
  bool SetRndMode(unsigned int v) { return Set(RND_MODE, v); }
  bool SetRnd2Mode(unsigned int v) { return Set(RND2_MODE, v); }
  bool SetRnd1Val(unsigned int v) { return Set(RND1_VAL, v); }
  bool SetRnd2Val(unsigned int v) { return Set(RND2_VAL, v); }
  bool SetReluEn(unsigned int v) { return Set(RELU_EN, v); }
  bool SetReduceMode(unsigned int v) { return Set(REDUCE_MODE, v); }
  bool SetOpOfstEn(unsigned int v) { return Set(OP_OFST_EN, v); }
  bool SetOutSgndEn(unsigned int v) { return Set(OUT_SGND_EN, v); }
  bool SetDrnByp(unsigned int v) { return Set(DRN_BYP, v); }
  bool SetCdrnByp(unsigned int v) { return Set(CDRN_BYP, v); }
  bool SetScaleSel(unsigned int v) { return Set(SCALE_SEL, v); }
  bool SetAlphaByp(unsigned int v) { return Set(ALPHA_BYP, v); }
  bool SetAlphaVal(unsigned int v) { return Set(ALPHA_VAL, v); }
  bool SetKVal(unsigned int v) { return Set(K_VAL, v); }
  bool SetValidVal(unsigned int v) { return Set(VALID_VAL, v); }
  bool SetRssTag(unsigned int v) { return Set(RSS_TAG, v); }
  // Leaves mOpcodeIndex as it is, so the field and the index can differ.
  bool SetOpcode(unsigned int v) { return Set(OPCODE, v); }
  bool SetOpATag(unsigned int v) { return Set(OP_A_TAG, v); }
  bool SetOpBVld(unsigned int v) { return Set(OP_B_VLD, v); }
  bool SetOpBTag(unsigned int v) { return Set(OP_B_TAG, v); }
  bool SetScaleMode(unsigned int v) { return Set(SCALE_MODE, v); }
  bool SetOpCtrlVld(unsigned int v) { return Set(OP_CTRL_VLD, v); }
  bool SetOpCtrlMask(unsigned int v) { return Set(OP_CTRL_MASK, v); }
  bool SetOpCtrlCode(unsigned int v) { return Set(OP_CTRL_CODE, v); }
  bool SetOpCtrlNeg(unsigned int v) { return Set(OP_CTRL_NEG, v); }
  bool SetDmRssVld(unsigned int v) { return Set(DM_RSS_VLD, v); }
  bool SetDmRssTag(unsigned int v) { return Set(DM_RSS_TAG, v); }
  // Writes the NS field, although the setter has another name.
  bool SetDmSuccMax(unsigned int v) { return Set(NS, v); }

 protected:
  // The index is not checked, so FIELD_COUNT must not be passed. The field's own answer is handed
  // back for the caller to test.
  bool Set(Field f, unsigned int v) { return mFields[f].SetFieldValue(v); }
  // Not const, unlike Generate, because printing a field can fix its text and so changes the
  // field.
  std::string Line(bool set20);
  int Generate(std::ostream& out, bool set20) const;
  // Generate for one instruction set: with the widths known, the packing folds to constants.
  template <bool set20>
  int Encode(std::ostream& out) const;

  unsigned int mOpcodeIndex;
  InstructionOperand mA;
  InstructionOperand mB;
  CALBitfield mFields[FIELD_COUNT];
  bool mMultipleRsbSources;
};

#endif
