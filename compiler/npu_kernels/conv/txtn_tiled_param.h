#ifndef TXTN_TILED_PARAM_H
#define TXTN_TILED_PARAM_H

#include <cstdint>

#include "npu_dma_descriptors.h"

// Tiling of a txtn convolution, rewritten by every initialisation.
struct txtn_tiled_param {
  uint8_t tcm16 = 0;              // input and weight held as 16-bit values in their TCMs
  npu_data_descriptor_i desc[5];  // input, weight, bias, coeff (unused), output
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
  uint32_t input_channels = 0;
  uint32_t num_cus = 0;
  uint32_t num_macs = 0;
  uint32_t tile_bytes = 0;   // one input tile in TCM
  uint32_t row_pitch = 0;    // TCM bytes of one input row
  uint32_t x_pad_extra = 0;  // padding after the row beyond the convolution's own
  uint32_t x_align = 0;      // elements that make a row whole DMA words; with x tiling the
                             // padding after the row
  uint32_t no_r32 = 0;
  uint32_t pad_unit = 0;    // trailing x padding: pad_unit repeated pad_repeat + 1 times, plus
  uint32_t pad_repeat = 0;  // pad_cut columns
  uint32_t pad_cut = 0;
  uint8_t runtime_padding = 0;  // the input comes pre-padded in y
  uint32_t runtime_pad_after = 0;
};

#endif
