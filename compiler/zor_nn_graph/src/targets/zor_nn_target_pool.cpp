#include "zor_nn_target_pool.h"

#include <cstdint>

#include "npu_hw.h"

bool zor_nn_target_pool::supports_global_pool(int width, int height) {
  // 64 bits: a window taken from a model shape may overflow int; the element count is compared
  // rather than multiplied by the element size, which could overflow even 64 bits.
  const int64_t elements = int64_t{width} * height;
  return elements <= (int64_t{npu_hw::tcm_size(NPU_TCM_1)} - 1) / 32;
}
