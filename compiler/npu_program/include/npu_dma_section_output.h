#ifndef NPU_DMA_SECTION_OUTPUT_H
#define NPU_DMA_SECTION_OUTPUT_H

#include <string>

#include "npu_dma_section.h"

// Write DMA: a result from a TCM buffer to DDR (registers DMA_WR_CFG to DMA_WR_DLBC_THRESHOLD). It
// has no padding, cropping, first strides, sign extension or concatenation. Called as
// npu_dma_section says.
class NPU_EXPORT npu_dma_section_output : public npu_dma_section {
 public:
  explicit npu_dma_section_output(std::string name);
  ~npu_dma_section_output() override;

  int generate(std::ostream& os) override;

  int config_ddr_info(const npu_dma_ddr_info& info) override;
  int config_tcm_info(const npu_dma_tcm_info& info) override;
  int config_block(const npu_dma_block_movement& block) override;
  int config_block_11(const npu_dma_block_movement_11& block) override;
  int config_pad(const npu_dma_pad& pad) override;
  int config_pad_11(const npu_dma_pad_11& pad) override;
  int config_crop(const npu_dma_crop& crop) override;
  int config_general(const npu_dma_general& general) override;
  int config_general_11(const npu_dma_general_11& general) override;
  int config_general_20(const npu_dma_general_20& general) override;
  int config_dlbc(const npu_dma_dlbc& dlbc) override;

 private:
  int general(const npu_dma_general& general, uint32_t burst_len);
};

#endif
