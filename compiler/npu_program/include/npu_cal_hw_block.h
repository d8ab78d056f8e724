#ifndef NPU_CAL_HW_BLOCK_H
#define NPU_CAL_HW_BLOCK_H

#include <cstdint>

// The six blocks of the compute array; CAL_HW_NONE answers for a bank that has no block.
enum CAL_HW_BLOCK : uint32_t {
  CAL_HW_SIG = 0,
  CAL_HW_LOAD = 1,
  CAL_HW_CU = 2,
  CAL_HW_NL = 3,
  CAL_HW_STORE = 4,
  CAL_HW_DMIB = 5,
  CAL_HW_NONE = 6
};

// How a data stream takes part in the layer; it picks the stream's SIG and load banks. The blocks
// CU, NL, STORE and DMIB always ask with CAL_OPERAND_OTHER.
enum CAL_OPERAND_TYPE : uint32_t {
  CAL_OPERAND_A = 0,
  CAL_OPERAND_B = 1,
  CAL_OPERAND_INPUT = 2,
  CAL_OPERAND_OUTPUT = 3,
  CAL_OPERAND_OTHER = 4
};

#endif
