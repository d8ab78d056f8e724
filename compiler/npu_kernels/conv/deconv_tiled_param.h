#ifndef DECONV_TILED_PARAM_H
#define DECONV_TILED_PARAM_H

#include <cstdint>

// Phase geometry of a deconvolution run as stride-1 phases; all but the strides are rewritten by
// every initialisation.
struct deconv_tiled_param {
  uint32_t deconv_stride_x = 1;
  uint32_t deconv_stride_y = 1;
  uint32_t sub_xout_slice = 0;
  uint32_t sub_yout_slice = 0;
  uint32_t sub_kx_slice = 0;
  uint32_t sub_ky_slice = 0;
  uint32_t kx_phase_count = 0;  // x phases held by one kernel block
  uint32_t ky_phase_count = 0;  // y phases held by one kernel block
};

#endif
