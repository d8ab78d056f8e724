/*
 * Adapts the 1.1 compute-unit instruction to set 2.0 by overriding its text and word generation
 * and adding three fields for the single C operand and the write mode. The remaining fields, the
 * operands and the opcode index stay in the base.
 */
#ifndef NPU_ISA_CU_INSTRUCTION_20_H
#define NPU_ISA_CU_INSTRUCTION_20_H

#include <ostream>
#include <string>

#include "cal_bitfield.h"
#include "cu_instruction.h"
#include "npu_export.h"

// Compute-unit instruction of instruction set 2.0: one C operand and an accumulator write mode.
class NPU_EXPORT CUInstruction_20 : public CUInstruction {
 public:
  CUInstruction_20(unsigned int rsb, unsigned int rss, unsigned int tag, unsigned int opcodeIndex,
                   unsigned int aRsb, unsigned int aRss, unsigned int aTag, unsigned int bRsb,
                   unsigned int bRss, unsigned int bTag, unsigned int cloRsb, unsigned int cloRss,
                   unsigned int cloTag, unsigned int chiRsb, unsigned int chiRss,
                   unsigned int chiTag);
  ~CUInstruction_20() override;

  int GenerateUBO(std::ostream& out) override;
  std::string PrintILM() override;
  int GetCUOpCodingBits(std::ostream& out) override;
  int GetCUNopcCodingBits(std::ostream& out) override;

  bool SetOpCVld(unsigned int v) { return mOpCVld.SetFieldValue(v); }
  bool SetOpCTag(unsigned int v) { return mOpCTag.SetFieldValue(v); }
  bool SetAccWrMode(unsigned int v) { return mAccWrMode.SetFieldValue(v); }

 private:
  // Kept outside the base's mFields, so inherited setters such as SetOpCloVld do not reach them.
  // Each setter returns false and keeps the old value when the new one is too wide.
  CALBitfield mOpCVld;
  CALBitfield mOpCTag;
  CALBitfield mAccWrMode;
};

#endif
