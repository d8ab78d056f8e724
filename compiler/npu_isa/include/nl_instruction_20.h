/*
 * Reuses the state and setters of the 1.1 non-linear instruction and replaces its two output
 * calls, adding no data of its own.
 */
#ifndef NPU_ISA_NL_INSTRUCTION_20_H
#define NPU_ISA_NL_INSTRUCTION_20_H

#include <ostream>
#include <string>

#include "nl_instruction.h"
#include "npu_export.h"

// Non-linear instruction of instruction set 2.0: the second word gains alpha_byp.
class NPU_EXPORT NLInstruction_20 : public NLInstruction {
 public:
  NLInstruction_20(unsigned int rsb, unsigned int rss, unsigned int tag, unsigned int opcodeIndex,
                   unsigned int aRsb, unsigned int aRss, unsigned int aTag, unsigned int bRsb,
                   unsigned int bRss, unsigned int bTag);

  int GenerateUBO(std::ostream& out) override;
  std::string PrintILM() override;

  // Returns the table index, not the value that SetOpcode stores in the OPCODE field.
  unsigned int GetOpcode() const { return mOpcodeIndex; }
};

#endif
