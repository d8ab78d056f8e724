#ifndef ZOR_NN_TENSOR_UTIL_H
#define ZOR_NN_TENSOR_UTIL_H

#include "npu_export.h"
#include "zor_nn_tensor_layout.h"

class zor_nn_tensor;

// Static functions on tensors, grouped by topic; each group lives in its own source file.
class NPU_EXPORT zor_nn_tensor_util {
 public:
  zor_nn_tensor_util() = delete;

  // ---- Layout types (zor_nn_tensor_util_layout.cpp) ----

  // The dimension order of a fixed layout, innermost first; empty for any other value.
  static zor_nn_tensor_layout get_tensor_layout(const zor_nn_tensor_layout_type& type);
  // The fixed layout whose order the tensor's storage records follow; NONE for any other order.
  static zor_nn_tensor_layout_type get_layout_type(const zor_nn_tensor& tensor);
};

#endif
