#ifndef ZOR_NN_TARGET_DEPTHWISE_CONV_H
#define ZOR_NN_TARGET_DEPTHWISE_CONV_H

#include "npu_export.h"
#include "zor_nn_target_conv2d.h"

class zor_nn_node;

class npu_kernel;

// Lowering of DEPTHWISE_CONV2D nodes onto the tiled depthwise kernel; weights and bias are
// placed and converted as for a convolution, the bias then scaled for the kernel's MAC mode.
class NPU_EXPORT zor_nn_target_depthwise_conv : public zor_nn_target_conv2d {
 public:
  zor_nn_target_depthwise_conv(npu_perf_model& perf, zor_nn_node_base& node,
                               zor_nn_compiler_internal& compiler);

  unsigned int do_process() override;
  unsigned int generate_data() override;
  // Tensors, stride, dilation, padding and activation; ZOR_NN_ERR_INVALID for an accumulator
  // other than 32 bits.
  unsigned int config_kernel(npu_kernel* kernel);

  // Weights (input 1) of four dimensions whose last dimension is 1.
  static bool is_supported_depthwise_conv(zor_nn_node& node);
};

#endif
