#ifndef ZOR_NN_TARGET_BASE_H
#define ZOR_NN_TARGET_BASE_H

#include "npu_data_layout_descriptor.h"
#include "npu_export.h"

class zor_nn_tensor;

// Base of the lowering targets.
class NPU_EXPORT zor_nn_target_base {
 public:
  // Rebuilds the tensor's storage records and size from an accelerator layout. 5 for a null
  // tensor, a data type without element size, a descriptor with more than twelve dimensions, or
  // an extent or size that does not fit 32 bits; the tensor is unchanged then.
  static unsigned int setup_tensor_storage(zor_nn_tensor* tensor,
                                           npu_data_layout_descriptor& descriptor);
  // Whether a four-dimensional tensor with a complete quantisation fits tightly coupled memory
  // `tcm`: for TCM 0, a 1024-byte row per unit of width (two for TF16); any other memory fits.
  static bool is_supported_data_size(zor_nn_tensor& tensor, int tcm);
};

#endif
