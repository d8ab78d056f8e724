#ifndef NPU_TI_KERNEL_AVG_POOL_H
#define NPU_TI_KERNEL_AVG_POOL_H

#include <cstdint>
#include <string>

#include "npu_export.h"
#include "npu_ti_kernel.h"

// Tiled average pool: sums the window against a 32-byte weight block whose quantisation step
// carries 1 / window area. The pool target writes the block with customize_weights when it
// generates constant data (after the kernel was chosen).
class NPU_EXPORT npu_ti_kernel_avg_pool : public npu_ti_kernel {
 public:
  npu_ti_kernel_avg_pool(const std::string& name, npu_op_type op);

  uint32_t get_kernel_tiling_size(uint32_t ni) const override;
  int32_t setup_data_layout(npu_data_layout_descriptor* layouts) override;
  int32_t init_dma_weight() override;
  int32_t init_dma_bias() override;
  int32_t init_cal_weight_data_source() override;
  int32_t init_cal_bias_data_source() override;
  int32_t init_cal_output_data_source() override;
  int32_t init_cal_weight_loader() override;
  int32_t init_cal_bias_loader() override;
  int32_t init_cal_data_operator() override;
  int32_t activation_shift(int32_t& shift) override;
  // w[0] = 1, w[1 .. cu_ni - 1] = 0.
  virtual int32_t customize_weights(uint8_t* w);
};

#endif
