#ifndef NPU_DATA_TYPE_H
#define NPU_DATA_TYPE_H

#include <cstdint>

// Data ports of a kernel; also the index of every per-port array and of a layer's DMA sections.
enum npu_data_type : uint32_t {
  NPU_DATA_INPUT = 0,
  NPU_DATA_WEIGHT = 1,
  NPU_DATA_BIAS = 2,
  NPU_DATA_COEFF = 3,
  NPU_DATA_OUTPUT = 4,
  NPU_DATA_INPUT2 = 5,
};

constexpr uint32_t NPU_DATA_TYPE_COUNT = 6;

#endif
