#ifndef NPU_MEM_TENSOR_SPEC_H
#define NPU_MEM_TENSOR_SPEC_H

#include <cstdint>

#include "npu_export.h"

// Tensor description of the memory model's timing queries, which no kernel makes.
class NPU_EXPORT npu_mem_tensor_spec {
 public:
  // Logs "unexpected call!" at level 2 and returns 1.
  uint32_t get_total_size() const;
};

#endif
