/*
 * Declares the max pool as a variant of the average pool that overrides the weight, operator and
 * accumulator steps and inherits the output and bias handling.
 */
#ifndef NPU_TI_KERNEL_MAX_POOL_H
#define NPU_TI_KERNEL_MAX_POOL_H

#include <cstdint>
#include <string>

#include "npu_export.h"
#include "npu_ti_kernel_avg_pool.h"

// Tiled max pool: the window maximum, no weights (the weight TCM stays unused).
class NPU_EXPORT npu_ti_kernel_max_pool : public npu_ti_kernel_avg_pool {
 public:
  explicit npu_ti_kernel_max_pool(const std::string& name);

  int32_t accumulator_info(int32_t& bits, float& scale) override;
  int32_t initialize_layer_params(ti_kernel_layer_param& p) override;
  uint32_t get_kernel_tiling_size(uint32_t ni) const override;
  // Must bypass the average pool version, which adds a weight layout, in favour of the one in
  // npu_ti_kernel.
  int32_t setup_data_layout(npu_data_layout_descriptor* layouts) override;
  int32_t init_dma_weight() override;
  int32_t init_cal_weight_data_source() override;
  int32_t init_cal_input_loader() override;
  int32_t init_cal_weight_loader() override;
  int32_t init_cal_data_operator() override;
};

#endif
