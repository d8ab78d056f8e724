#ifndef ZOR_NN_TARGET_PRELU_H
#define ZOR_NN_TARGET_PRELU_H

#include "npu_export.h"
#include "zor_nn_target_base.h"

class zor_nn_node;

// Lowering of PRELU nodes on the pooling kernel.
class NPU_EXPORT zor_nn_target_prelu : public zor_nn_target_base {
 public:
  // Slopes (input 1) with stored data, four dimensions and batch 1.
  static bool is_supported_prelu(zor_nn_node& node);
};

#endif
