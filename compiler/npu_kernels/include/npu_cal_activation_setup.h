#ifndef NPU_CAL_ACTIVATION_SETUP_H
#define NPU_CAL_ACTIVATION_SETUP_H

#include <cstdint>

#include "npu_activation_descriptor.h"
#include "npu_cal_config.h"
#include "npu_export.h"

// Parameter blocks of a compute-array activation entry, shared by the kernel families that fuse
// an activation into their CAL section (convolution, tiled kernels).
class NPU_EXPORT npu_cal_activation_setup {
 public:
  npu_cal_activation_setup() = delete;

  // Cubic-table kind: the approximation's shifts, multipliers, offset and tables.
  static void fill_lut(const npu_cubic_descriptor& cubic, uint8_t rnd_mode, uint32_t valid_count,
                       uint8_t out_signed, npu_cal_lut_params& out);
  // Clamp, parametric and requantising kinds: the activation path's m, p and k.
  static void fill_nl(const npu_activation_descriptor& act, uint8_t rnd_mode, uint32_t rnd1_val,
                      uint32_t valid_count, uint8_t out_signed, npu_cal_nl_params& out);
};

#endif
