#ifndef ZOR_NN_TARGET_DECONV_H
#define ZOR_NN_TARGET_DECONV_H

#include "npu_export.h"
#include "zor_nn_target_base.h"

class zor_nn_node;

// Lowering of DECONV and DEPTHWISE_DECONV nodes through per-phase sub-kernels.
class NPU_EXPORT zor_nn_target_deconv : public zor_nn_target_base {
 public:
  // A group count below 2.
  static bool is_supported_deconv(zor_nn_node& node);
};

#endif
