#ifndef ZOR_NN_TARGET_ELEMENTWISE_OP_H
#define ZOR_NN_TARGET_ELEMENTWISE_OP_H

#include "npu_export.h"
#include "zor_nn_target_base.h"

class zor_nn_node;

// Lowering of element-wise addition and subtraction.
class NPU_EXPORT zor_nn_target_elementwise_op : public zor_nn_target_base {
 public:
  // Inputs 0 and 1 present with identical shapes.
  static bool is_supported_elementwise_op(zor_nn_node& node);
};

#endif
