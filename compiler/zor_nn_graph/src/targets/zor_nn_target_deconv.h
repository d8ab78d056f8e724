#ifndef ZOR_NN_TARGET_DECONV_H
#define ZOR_NN_TARGET_DECONV_H

#include "npu_export.h"
#include "zor_nn_target_base.h"

class zor_nn_node;

// Lowering of DECONV and DEPTHWISE_DECONV nodes through per-phase sub-kernels: one stride-1
// convolution per stride phase.
class NPU_EXPORT zor_nn_target_deconv : public zor_nn_target_base {
 public:
  // A group count below 2.
  static bool is_supported_deconv(zor_nn_node& node);
  // Whether the output the accelerator computes (a multiple of the strides) is larger than the
  // node's output and must be cropped. 5 for a missing input, weight or output tensor, a shape
  // that is not four-dimensional, strides of fewer than three entries or below 1, or an
  // accelerator output smaller than the node's; the padding's status when it fails.
  static unsigned int is_cropping_required(zor_nn_node_base& node, bool& required);
};

#endif
