#include "zor_nn_target_pool.h"

#include <cstdint>

#include "npu_hw.h"

bool zor_nn_target_pool::supports_global_pool(int width, int height) {
  // 64 bits: a window taken from a model shape may overflow int.
  const int64_t bytes = int64_t{width} * height * 32;
  return npu_hw::tcm_size(NPU_TCM_1) > bytes;
}
