#ifndef NPU_KERNEL_CONV_LOOPC_TXTN_XTILING_H
#define NPU_KERNEL_CONV_LOOPC_TXTN_XTILING_H

#include <cstdint>
#include <string>
#include <vector>

#include "npu_export.h"
#include "npu_kernel_conv_loopc_txtn.h"

// txtn convolution that tiles the output row in x (tiles of 32, 64, ... columns) and searches
// tile width and height. Its x padding is expected in memory: the input layout asks the producer
// for padded rows and the input DMA pads only in y. Driven as npu_kernel says.
class NPU_EXPORT npu_kernel_conv_loopc_txtn_xtiling : public npu_kernel_conv_loopc_txtn {
 public:
  explicit npu_kernel_conv_loopc_txtn_xtiling(const std::string& name);

  // Light: NPU_SECTION_SELECTOR for an unusable layer or parameter, a stride x above 3 or a
  // configured input row padded less than the tiles read; NPU_KERNEL_TILE_EXCEEDS_TCM for a tile
  // beyond its TCM, NPU_SECTION_VALUE for the y padding rule.
  int32_t initialize(bool full) override;
  std::vector<npu_param_value_set>& get_param_space() override;
  int32_t init_dma_input() override;
  int32_t init_cal_input_data_source() override;
  void setup_dma_layout_requirement() override;

  int32_t verify_param();

 private:
  int32_t derive_tiles(bool full);
  // Padded row length of the input in memory.
  uint64_t padded_row() const;
};

#endif
