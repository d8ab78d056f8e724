#ifndef CONV_TILED_PARAM_H
#define CONV_TILED_PARAM_H

#include <cstdint>

#include "npu_dma_descriptors.h"

// Index of the partial-sum descriptor after the six port descriptors.
constexpr uint32_t CONV_PSUM_DESC = 6;

// Tiling of a tnti convolution or deconvolution, rewritten by every initialisation.
struct conv_tiled_param {
  npu_data_descriptor_i desc[7];  // ports in npu_data_type order, then partial sums
  uint32_t xin_slice = 0;
  uint32_t yin_slice = 0;
  uint32_t ni_slice = 0;
  uint32_t ni_blocks = 0;
  uint32_t xout_slice = 0;
  uint32_t yout_slice = 0;
  uint32_t no_slice = 0;
  uint32_t x_blocks = 0;
  uint32_t y_blocks = 0;
  uint32_t no_blocks = 0;
  uint32_t kx_slice = 0;
  uint32_t ky_slice = 0;
  uint32_t kx_blocks = 0;
  uint32_t ky_blocks = 0;
  uint32_t num_cus = 0;
  uint32_t num_macs = 0;
  uint32_t no_pad = 0;
  uint32_t ni_pad = 0;
  uint32_t mac_group = 0;
  uint32_t psum_iterations = 0;
  uint32_t psum_loop_outer = 0;
  uint32_t psum_loop_inner = 0;
};

#endif
