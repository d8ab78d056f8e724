/*
 * Holds one DMIB instruction as a register address, one source operand and an array of
 * width-checked fields. Callers fill the fields through the setters, then ask for the binary word
 * or the text line. Both instruction sets share the fields and the encoder, with a flag choosing
 * the set.
 */
#ifndef NPU_ISA_DMIB_INSTRUCTION_H
#define NPU_ISA_DMIB_INSTRUCTION_H

#include <ostream>
#include <string>

#include "cal_bitfield.h"
#include "instruction.h"
#include "npu_export.h"

// DMIB-unit instruction ("dmib"), one word, instruction set 1.1.
class NPU_EXPORT DMIBInstruction : public Instruction {
 public:
  // Field indexes, in member (and text) order.
  enum Field {
    RESERVED,
    RSS_VLD,
    OP_CTRL_MASK,
    OP_CTRL_CODE,
    OP_CTRL_NEG,
    DMIB_RSS_VLD,
    DMIB_RSS_TAG,
    DMIB_INCR_VAL,
    // Sizes mFields, so it must stay last.
    FIELD_COUNT
  };

  DMIBInstruction(unsigned int rsb, unsigned int rss, unsigned int tag, unsigned int mnemonicIndex,
                  unsigned int aRsb, unsigned int aRss, unsigned int aTag);
  ~DMIBInstruction() override;

  int GenerateUBO(std::ostream& out) override;
  std::string PrintILM() override;

  // Does nothing: no field's mandatory state changes.
  void SetImmediateValuesAsMandatory() {}
  void SetModeMultipleRSBSources(bool on) { mMultipleRsbSources = on; }

  bool SetReserved(unsigned int v) { return Set(RESERVED, v); }
  bool SetRssVld(unsigned int v) { return Set(RSS_VLD, v); }
  bool SetOpCtrlMask(unsigned int v) { return Set(OP_CTRL_MASK, v); }
  bool SetOpCtrlCode(unsigned int v) { return Set(OP_CTRL_CODE, v); }
  bool SetOpCtrlNeg(unsigned int v) { return Set(OP_CTRL_NEG, v); }
  bool SetDmibRssVld(unsigned int v) { return Set(DMIB_RSS_VLD, v); }
  bool SetDmibRssTag(unsigned int v) { return Set(DMIB_RSS_TAG, v); }
  bool SetDmibIncrVal(unsigned int v) { return Set(DMIB_INCR_VAL, v); }

 protected:
  // False means the value exceeds the field's maximum and the old one stays; a 2-bit field takes 3
  // but refuses 4.
  bool Set(Field f, unsigned int v) { return mFields[f].SetFieldValue(v); }
  // Takes the set as a run-time flag, where Encode needs it at compile time.
  int Generate(std::ostream& out, bool set20) const;
  // Generate for one instruction set: with the widths known, the packing folds to constants.
  template <bool set20>
  int Encode(std::ostream& out) const;

  unsigned int mMnemonicIndex;
  InstructionOperand mA;
  CALBitfield mFields[FIELD_COUNT];
  bool mMultipleRsbSources;
};

#endif
