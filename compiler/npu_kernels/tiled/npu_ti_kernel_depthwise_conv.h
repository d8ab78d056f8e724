#ifndef NPU_TI_KERNEL_DEPTHWISE_CONV_H
#define NPU_TI_KERNEL_DEPTHWISE_CONV_H

#include <cstdint>
#include <string>

#include "npu_export.h"
#include "npu_ti_kernel.h"

// Tiled depthwise convolution with dilation and a bias; the one kernel of its family that may
// run in the 16-bit MAC mode. The depthwise target calls customize_biases on a data worker, so
// it reads only figures fixed by the light initialisation of the chosen set.
class NPU_EXPORT npu_ti_kernel_depthwise_conv : public npu_ti_kernel {
 public:
  explicit npu_ti_kernel_depthwise_conv(const std::string& name);

  int32_t get_op_info(npu_op_info& out) override;
  uint32_t get_kernel_tiling_size(uint32_t ni) const override;
  int32_t init_dma_weight() override;
  int32_t init_dma_bias() override;
  int32_t init_cal_weight_data_source() override;
  int32_t init_cal_bias_data_source() override;
  int32_t init_cal_output_data_source() override;
  int32_t init_cal_weight_loader() override;
  int32_t init_cal_bias_loader() override;
  int32_t init_cal_data_operator() override;
  int32_t activation_shift(int32_t& shift) override;
  // Outside the 16-bit MAC mode every one of the ni_padded values is scaled by num_macs (held
  // to the 32-bit range).
  virtual int32_t customize_biases(int32_t* bias);
};

#endif
