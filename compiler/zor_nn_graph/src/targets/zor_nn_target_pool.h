#ifndef ZOR_NN_TARGET_POOL_H
#define ZOR_NN_TARGET_POOL_H

#include "npu_export.h"
#include "zor_nn_target_base.h"

// Lowering of MAXPOOL nodes and of the AVGPOOL nodes the target stage sends here.
class NPU_EXPORT zor_nn_target_pool : public zor_nn_target_base {
 public:
  // Whether a pooling window of width by height fits TCM 1 in one tile (32 bytes an element).
  static bool supports_global_pool(int width, int height);
};

#endif
