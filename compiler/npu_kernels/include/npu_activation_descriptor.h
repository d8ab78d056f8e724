#ifndef NPU_ACTIVATION_DESCRIPTOR_H
#define NPU_ACTIVATION_DESCRIPTOR_H

#include <cstdint>

#include "zor_nn_cubic_descriptor.h"

enum npu_activation_type : int32_t {
  NPU_ACTIVATION_NONE = 0,
  NPU_ACTIVATION_RELU = 1,  // the clipping rectifiers
  NPU_ACTIVATION_PRELU = 2,
  NPU_ACTIVATION_CUBIC = 3,  // approximated by a cubic table
};

// Fused-activation set-up that a target hands its kernel.
struct npu_activation_descriptor {
  int32_t type = NPU_ACTIVATION_NONE;
  uint32_t m = 0;
  uint32_t p = 0;
  uint32_t k = 0;
  npu_cubic_descriptor cubic = {};  // meaningful for NPU_ACTIVATION_CUBIC
};

#endif
