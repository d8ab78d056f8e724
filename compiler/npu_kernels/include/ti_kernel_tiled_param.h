#ifndef TI_KERNEL_TILED_PARAM_H
#define TI_KERNEL_TILED_PARAM_H

#include <cstdint>

// The chosen tiling of a tiled kernel, recomputed by every initialisation.
struct ti_kernel_tiled_param {
  uint32_t ni_slice;
  uint32_t xin_slice;
  uint32_t yin_slice;
  uint32_t xout_slice;
  uint32_t yout_slice;
  uint32_t y_check;
  uint32_t ni_blocks;
  uint32_t xout_blocks;
  uint32_t ddr_yout;
  uint32_t yout;
  uint32_t yin_blocks;
  uint32_t yout_blocks;
  uint32_t ni_in_slice;
  uint32_t i_buf;
  uint32_t o_buf;
  uint32_t o_loops;
  uint32_t k_buf;
  uint32_t k_dma_size;
};

#endif
