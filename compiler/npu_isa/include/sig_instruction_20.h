/*
 * Builds on the 1.1 sequencer instruction, adding a sync_mode field and its own output calls to
 * the inherited setters.
 */
#ifndef NPU_ISA_SIG_INSTRUCTION_20_H
#define NPU_ISA_SIG_INSTRUCTION_20_H

#include <ostream>
#include <string>

#include "cal_bitfield.h"
#include "npu_export.h"
#include "sig_instruction.h"

// Signal instruction of instruction set 2.0: other widths and places, and sync_mode.
class NPU_EXPORT SIGInstruction_20 : public SIGInstruction {
 public:
  SIGInstruction_20(unsigned int rsb, unsigned int rss, unsigned int opcodeIndex);
  ~SIGInstruction_20() override;

  int GenerateUBO(std::ostream& out) override;
  std::string PrintILM() override;

  bool SetSyncMode(unsigned int v) { return mSyncMode.SetFieldValue(v); }

 private:
  // Not part of mFields, so code that walks the FIELD_COUNT fields does not reach it.
  CALBitfield mSyncMode;
};

#endif
