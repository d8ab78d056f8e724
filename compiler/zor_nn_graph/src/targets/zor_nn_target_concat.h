#ifndef ZOR_NN_TARGET_CONCAT_H
#define ZOR_NN_TARGET_CONCAT_H

#include "npu_export.h"
#include "zor_nn_target_base.h"

class zor_nn_node;

// Lowering of channel concatenations: the inputs are written into slices of the output.
class NPU_EXPORT zor_nn_target_concat : public zor_nn_target_base {
 public:
  // Channel axis; every input connected, four-dimensional and, from a constant, of batch 1;
  // beyond 4096 channels in total every input but the last a whole number of 32-channel blocks.
  static bool is_supported_concat(zor_nn_node& node);
};

#endif
