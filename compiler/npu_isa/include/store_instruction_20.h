#ifndef NPU_ISA_STORE_INSTRUCTION_20_H
#define NPU_ISA_STORE_INSTRUCTION_20_H

#include <ostream>
#include <string>

#include "npu_export.h"
#include "store_instruction.h"

// Store instruction of instruction set 2.0: a narrower offset and no op_a_hold in the word.
class NPU_EXPORT StoreInstruction_20 : public StoreInstruction {
 public:
  StoreInstruction_20(unsigned int rsb, unsigned int rss, unsigned int tag,
                      unsigned int opcodeIndex, unsigned int aRsb, unsigned int aRss,
                      unsigned int aTag, unsigned int bRsb, unsigned int bRss, unsigned int bTag);

  int GenerateUBO(std::ostream& out) override;
  std::string PrintILM() override;
};

#endif
