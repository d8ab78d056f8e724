#ifndef NPU_DMA_SECTION_INPUT_H
#define NPU_DMA_SECTION_INPUT_H

#include <string>

#include "npu_dma_section.h"

// Read DMA: one tensor stream from DDR into a TCM buffer (registers DMA_RD_CFG to
// DMA_RD_META_END_ADDR). Called as npu_dma_section says.
class NPU_EXPORT npu_dma_section_input : public npu_dma_section {
 public:
  explicit npu_dma_section_input(std::string name);
  ~npu_dma_section_input() override;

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
  // concat and re_concat are read only from the extended records.
  int general(const npu_dma_general& general, const npu_dma_general_11* ext, bool burst_3,
              bool re_concat);
};

#endif
