#ifndef NPU_TI_KERNEL_RESIZE_H
#define NPU_TI_KERNEL_RESIZE_H

#include <cstdint>
#include <string>

#include "npu_export.h"
#include "npu_ti_kernel.h"

// Resize by integer rates as a polyphase convolution. In rate mode one weight window per phase is
// loaded once; in align-corners mode (configure_align_corners before the search) the target
// supplies one window per output position and the weights stream tile by tile. The kernel
// computes the scaled output (rate times the input), which the graph crops.
class NPU_EXPORT npu_ti_kernel_resize : public npu_ti_kernel {
 public:
  npu_ti_kernel_resize(const std::string& name, npu_op_type op);

  int32_t get_op_info(npu_op_info& out) override;
  int32_t initialize_layer_params(ti_kernel_layer_param& p) override;
  uint32_t get_kernel_tiling_size(uint32_t ni) const override;
  int32_t setup_data_layout(npu_data_layout_descriptor* layouts) override;
  int32_t init_dma_input() override;
  int32_t init_dma_weight() override;
  int32_t init_dma_bias() override;
  int32_t init_dma_output() override;
  int32_t init_cal_input_data_source() override;
  int32_t init_cal_weight_data_source() override;
  int32_t init_cal_bias_data_source() override;
  int32_t init_cal_output_data_source() override;
  int32_t init_cal_input_loader() override;
  int32_t init_cal_weight_loader() override;
  int32_t init_cal_bias_loader() override;
  int32_t init_cal_data_operator() override;
  int32_t activation_shift(int32_t& shift) override;
  int32_t init_cal_activation() override;
  int32_t check_constraint() override;
  virtual int32_t configure_align_corners(bool align);
  // 5 in align-corners mode, else -1.
  virtual int32_t get_loop_order() const;

 private:
  bool m_align_corners = false;
  bool m_one_by_one = false;
};

#endif
