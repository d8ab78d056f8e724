#ifndef NPU_QUANTIZATION_TYPE_H
#define NPU_QUANTIZATION_TYPE_H

#include <cstdint>

// Quantisation kind of a kernel port. Kinds 1 and 2 have no name of their own (dumps print the
// number); 2 and 4 run the kernel in 16-bit mode.
enum npu_quantization_type : uint32_t {
  NPU_QUANT_FLOAT = 0,
  NPU_QUANT_FIXED8 = 1,
  NPU_QUANT_FIXED16 = 2,
  NPU_QUANT_TF8 = 3,
  NPU_QUANT_TF16 = 4,
  NPU_QUANT_TF32 = 5,
};

#endif
