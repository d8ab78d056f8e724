#ifndef NPU_KERNEL_CONV_H
#define NPU_KERNEL_CONV_H

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>

#include "npu_cal_config.h"
#include "npu_dma_descriptor.h"
#include "npu_export.h"
#include "npu_kernel.h"

// Loop orders of the convolution and deconvolution kernels.
enum npu_conv_loop_type : uint32_t {
  NPU_CONV_LOOP_UNKNOWN = 0,
  NPU_CONV_LOOP_A = 1,
  NPU_CONV_LOOP_B = 2,
  NPU_CONV_LOOP_C = 3,
  NPU_CONV_LOOP_C_TXTN = 4,
};

// Convolution kernel: padding, stride and the loop order that names it. The conv2d and deconv
// targets configure padding and stride (after config_data) before handing the kernel to the
// performance model; the lifecycle is otherwise that of npu_kernel.
class NPU_EXPORT npu_kernel_conv : public npu_kernel {
 public:
  explicit npu_kernel_conv(const std::string& name, npu_op_type op = NPU_OP_CONVOLUTION);

  void configure_padding(uint32_t pad_x, uint32_t pad_y, uint32_t padding_type);
  // Deconvolution keeps its own strides and runs stride-1 phases.
  virtual void configure_stride(uint32_t stride_x, uint32_t stride_y);
  void get_padding(uint32_t& x, uint32_t& y) const;
  void get_stride(uint32_t& x, uint32_t& y) const;
  uint32_t loop_type() const { return m_loop_type; }

  const std::string& get_op_name() const override;
  int32_t get_op_info(npu_op_info& out) override;
  int32_t dump(std::ostream& os) override;
  int32_t accumulator_info(int32_t& bits, float& scale) override;

 protected:
  // Reads a tiling parameter, taking `fallback` when it was never set.
  uint32_t param_or(uint32_t id, uint32_t fallback) const {
    const uint32_t v = get_param(id);
    return v == NPU_PARAM_UNSET ? fallback : v;
  }
  // Geometry every convolution needs: non-zero strides, kernel, extents and channels.
  bool layer_usable() const;
  // Bytes a value of `port` takes in memory: 2 for a configured 16-bit tensor, else 1.
  uint32_t memory_bpv(npu_data_type port) const;
  // get_pad_bottom of the input for `blocks` tiles of `out_slice` outputs of a kernel `k` wide
  // (or high); 0 for any other port or before input and weights are configured.
  int32_t input_pad_bottom(npu_data_type port, bool horizontal, uint64_t k, uint64_t blocks,
                           uint64_t out_slice) const;

  // CAL source of `port`'s tensor placed in TCM as `d` says, with its loops (outermost first),
  // iteration count, rollover, sync mode and the loop whose iteration-reset bit is set.
  npu_cal_data_source cal_source(npu_cal_source_type id, const npu_data_descriptor_i& d,
                                 npu_data_type port, std::initializer_list<npu_cal_loop> loops,
                                 uint64_t iterations, uint8_t rollover, uint8_t sync_mode,
                                 int32_t reset_loop) const;
  uint32_t m_loop_type = NPU_CONV_LOOP_UNKNOWN;
};

#endif
