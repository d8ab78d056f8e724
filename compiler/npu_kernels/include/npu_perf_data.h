#ifndef NPU_PERF_DATA_H
#define NPU_PERF_DATA_H

#include <cstdint>

// Cost estimate of one candidate tiling, filled by the kernel families.
struct npu_perf_data {
  uint32_t gain = 0;     // larger is better
  uint32_t traffic = 0;  // smaller is better
  uint32_t cost = 0;     // smaller is better; decides first
  uint32_t reserved = 0;
};

#endif
