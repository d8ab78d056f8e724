#ifndef NPU_DMA_DESCRIPTORS_H
#define NPU_DMA_DESCRIPTORS_H

#include <cstdint>

// The TCM side of one kernel DMA. An 8-bit memory value widened into a 16-bit TCM value is
// ddr_bpv 1 with tcm_bpv 2.
struct npu_data_descriptor_i {
  int32_t tcm = 0;
  uint32_t tcm_bpv = 0;
  uint32_t tcm_addr = 0;
  uint32_t ddr_bpv = 0;
  uint8_t enable_sync = 0;
  uint32_t sync_buf_count = 0;
};

// The tiling of one kernel DMA. The six fields after num_cus are the families' own; they stay 0
// unless a family sets them.
struct npu_tiling_descriptor_i {
  uint32_t xin_slice = 0;
  uint32_t yin_slice = 0;
  uint32_t xout_slice = 0;
  uint32_t yout_slice = 0;
  uint32_t ni_slice = 0;
  uint32_t x_blocks = 0;
  uint32_t y_blocks = 0;
  uint32_t ni_blocks = 0;
  uint32_t no_blocks = 0;
  uint32_t num_cus = 0;  // channels of one channel block of a four-level transfer
  uint32_t family[5] = {};
  uint32_t cmd_count = 0;  // replaces no_blocks as the command count of a deconvolution
};

static_assert(sizeof(npu_tiling_descriptor_i) == 64, "sixteen words");

#endif
