#ifndef ZOR_NN_TARGET_DEPTHWISE_CONV_H
#define ZOR_NN_TARGET_DEPTHWISE_CONV_H

#include "npu_export.h"
#include "zor_nn_target_conv2d.h"

class zor_nn_node;

// Lowering of DEPTHWISE_CONV2D nodes onto the tiled depthwise kernel.
class NPU_EXPORT zor_nn_target_depthwise_conv : public zor_nn_target_conv2d {
 public:
  // Weights (input 1) of four dimensions whose last dimension is 1.
  static bool is_supported_depthwise_conv(zor_nn_node& node);
};

#endif
