/*
 * Reuses the fields and setters of the 1.1 instruction and overrides only the two output methods.
 * PushHeader gives set 2.0 a 6-bit slot and 8-bit RSB part instead of 5 and 9, 14 bits either way.
 */
#ifndef NPU_ISA_DMIB_INSTRUCTION_20_H
#define NPU_ISA_DMIB_INSTRUCTION_20_H

#include <ostream>
#include <string>

#include "dmib_instruction.h"
#include "npu_export.h"

// DMIB instruction of instruction set 2.0; only the word header differs.
class NPU_EXPORT DMIBInstruction_20 : public DMIBInstruction {
 public:
  DMIBInstruction_20(unsigned int rsb, unsigned int rss, unsigned int tag,
                     unsigned int mnemonicIndex, unsigned int aRsb, unsigned int aRss,
                     unsigned int aTag);

  int GenerateUBO(std::ostream& out) override;
  std::string PrintILM() override;
};

#endif
