/*
 * Extends the 1.1 load instruction with one field and its own two output calls, while the other
 * setters and operand A are inherited.
 */
#ifndef NPU_ISA_LOAD_INSTRUCTION_20_H
#define NPU_ISA_LOAD_INSTRUCTION_20_H

#include <ostream>
#include <string>

#include "cal_bitfield.h"
#include "load_instruction.h"
#include "npu_export.h"

// Load instruction of instruction set 2.0: more opcodes, a narrower offset and kmean_en.
class NPU_EXPORT LoadInstruction_20 : public LoadInstruction {
 public:
  LoadInstruction_20(unsigned int rsb, unsigned int rss, unsigned int tag, unsigned int opcodeIndex,
                     unsigned int aRsb, unsigned int aRss, unsigned int aTag);
  ~LoadInstruction_20() override;

  int GenerateUBO(std::ostream& out) override;
  std::string PrintILM() override;

  bool SetKmeanEn(unsigned int v) { return mKmeanEn.SetFieldValue(v); }

 private:
  // Kept outside mFields, because the 1.1 enum fixes that array's length and indexes.
  CALBitfield mKmeanEn;
};

#endif
