#ifndef NPU_ISA_CU_INSTRUCTION_H
#define NPU_ISA_CU_INSTRUCTION_H

#include <ostream>
#include <string>

#include "cal_bitfield.h"
#include "coding_bit.h"
#include "instruction.h"
#include "npu_export.h"

// Compute-unit instruction, one word, instruction set 1.1.
class NPU_EXPORT CUInstruction : public Instruction {
 public:
  // Field indexes, in member (and 1.1 text) order.
  enum Field {
    RESERVED,
    RND_VAL,
    SAVE_OP_B,
    REUSE_OP_B,
    RND_MODE,
    RSS_TAG,
    OPCODE,
    OP_A_VLD,
    OP_A_TAG,
    OP_A_SGND_EN,
    OP_A_OFST_EN,
    OP_B_VLD,
    OP_B_TAG,
    OP_B_EQ_A,
    OP_B_SGND_EN,
    OP_B_OFST_EN,
    OP_CLO_VLD,
    OP_CHI_VLD,
    OP_CLO_TAG,
    OP_CHI_TAG,
    OP_C_INTLV,
    OP_CTRL_VLD,
    OP_CTRL_MASK,
    OP_CTRL_CODE,
    OP_CTRL_NEG,
    DM_RSS_VLD,
    DM_RSS_TAG,
    NS,
    FIELD_COUNT
  };

  CUInstruction(unsigned int rsb, unsigned int rss, unsigned int tag, unsigned int opcodeIndex,
                unsigned int aRsb, unsigned int aRss, unsigned int aTag, unsigned int bRsb,
                unsigned int bRss, unsigned int bTag, unsigned int cloRsb, unsigned int cloRss,
                unsigned int cloTag, unsigned int chiRsb, unsigned int chiRss, unsigned int chiTag);
  ~CUInstruction() override;

  int GenerateUBO(std::ostream& out) override;
  std::string PrintILM() override;
  // The arithmetic and the nopc form of the word.
  virtual int GetCUOpCodingBits(std::ostream& out);
  virtual int GetCUNopcCodingBits(std::ostream& out);

  // Row of the compute-unit tables; the program sections read it when they write the binary.
  unsigned int GetOpcode() const { return mOpcodeIndex; }

  void SetImmediateValuesAsMandatory() {}
  void SetModeMultipleRSBSources(bool on) { mMultipleRsbSources = on; }

  bool SetReserved(unsigned int v) { return Set(RESERVED, v); }
  bool SetRndVal(unsigned int v) { return Set(RND_VAL, v); }
  bool SetSaveOpB(unsigned int v) { return Set(SAVE_OP_B, v); }
  bool SetReuseOpB(unsigned int v) { return Set(REUSE_OP_B, v); }
  bool SetRndMode(unsigned int v) { return Set(RND_MODE, v); }
  bool SetRssTag(unsigned int v) { return Set(RSS_TAG, v); }
  bool SetOpcode(unsigned int v) { return Set(OPCODE, v); }
  bool SetOpAVld(unsigned int v) { return Set(OP_A_VLD, v); }
  bool SetOpATag(unsigned int v) { return Set(OP_A_TAG, v); }
  bool SetOpASgndEn(unsigned int v) { return Set(OP_A_SGND_EN, v); }
  bool SetOpAOfstEn(unsigned int v) { return Set(OP_A_OFST_EN, v); }
  bool SetOpBVld(unsigned int v) { return Set(OP_B_VLD, v); }
  bool SetOpBTag(unsigned int v) { return Set(OP_B_TAG, v); }
  bool SetOpBEqA(unsigned int v) { return Set(OP_B_EQ_A, v); }
  bool SetOpBSgndEn(unsigned int v) { return Set(OP_B_SGND_EN, v); }
  bool SetOpBOfstEn(unsigned int v) { return Set(OP_B_OFST_EN, v); }
  bool SetOpCloVld(unsigned int v) { return Set(OP_CLO_VLD, v); }
  bool SetOpChiVld(unsigned int v) { return Set(OP_CHI_VLD, v); }
  bool SetOpCloTag(unsigned int v) { return Set(OP_CLO_TAG, v); }
  bool SetOpChiTag(unsigned int v) { return Set(OP_CHI_TAG, v); }
  bool SetOpCIntlv(unsigned int v) { return Set(OP_C_INTLV, v); }
  bool SetOpCtrlVld(unsigned int v) { return Set(OP_CTRL_VLD, v); }
  bool SetOpCtrlMask(unsigned int v) { return Set(OP_CTRL_MASK, v); }
  bool SetOpCtrlCode(unsigned int v) { return Set(OP_CTRL_CODE, v); }
  bool SetOpCtrlNeg(unsigned int v) { return Set(OP_CTRL_NEG, v); }
  bool SetDmRssVld(unsigned int v) { return Set(DM_RSS_VLD, v); }
  bool SetDmRssTag(unsigned int v) { return Set(DM_RSS_TAG, v); }
  bool SetDmSuccMax(unsigned int v) { return Set(NS, v); }

 protected:
  bool Set(Field f, unsigned int v) { return mFields[f].SetFieldValue(v); }
  // The C group after the control bits: a flag bit (op_c_intlv, or acc_wr_mode on 2.0), then a
  // tag slot and its valid bit for one operand on 2.0, two on 1.1; what fills them depends on
  // the form and the set.
  struct CGroup {
    unsigned int flag;
    unsigned int tag1;
    unsigned int tag2;  // 1.1 only
    unsigned int valid1;
    unsigned int valid2;  // 1.1 only
  };
  // The word of either form and set; in the nopc form the B and A slots are cleared.
  int Generate(std::ostream& out, bool set20, bool nopc, unsigned int code, const CGroup& c) const;
  // Generate for one set: on a fresh packer with every width known, the packing folds.
  template <bool set20>
  int Encode(std::ostream& out, bool nopc, unsigned int code, const CGroup& c) const;
  std::string OperandTexts() const;
  // The field texts of either set: the shared head, the set's C-operand group, the shared tail.
  std::string FieldTexts(const std::string& cGroupTexts);
  std::string Line(const std::string& fieldTexts) const;
  // Dispatches on the opcode index to the two forms.
  int GenerateWord(std::ostream& out);

  unsigned int mOpcodeIndex;
  InstructionOperand mA;
  InstructionOperand mB;
  InstructionOperand mClo;
  InstructionOperand mChi;
  CALBitfield mFields[FIELD_COUNT];
  bool mMultipleRsbSources;
};

#endif
