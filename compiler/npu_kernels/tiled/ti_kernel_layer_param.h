#ifndef TI_KERNEL_LAYER_PARAM_H
#define TI_KERNEL_LAYER_PARAM_H

#include <cstdint>

#include "npu_dma_descriptors.h"

// Geometry of a tiled layer, derived once from the configured ports.
struct ti_kernel_layer_param {
  uint32_t in_x;
  uint32_t in_y;
  uint32_t out_x;  // the resize kernel stores the scaled size
  uint32_t out_y;
  uint32_t kx;
  uint32_t ky;
  uint32_t dilation_x;
  uint32_t dilation_y;
  uint32_t kx_eff;
  uint32_t ky_eff;
  uint32_t x_rate;
  uint32_t y_rate;
  uint32_t ni_unit;
  uint32_t num_macs;
  uint32_t cu_ni;
  uint32_t mac_mode;
  uint32_t ni_padded;
  uint32_t bias_size;
  uint8_t is_signed;
  npu_data_descriptor_i data_desc[6];  // by npu_data_type
  uint8_t initialized;
};

// Buffer counts found for one tiling.
struct npu_ti_kernel_buf_info {
  uint32_t i_buf;
  uint32_t o_buf;
  uint32_t k_buf;
};

#endif
