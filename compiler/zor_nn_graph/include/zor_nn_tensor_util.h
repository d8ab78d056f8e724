#ifndef ZOR_NN_TENSOR_UTIL_H
#define ZOR_NN_TENSOR_UTIL_H

#include <cstdint>

#include "npu_export.h"
#include "zor_nn_enums.h"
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

  // ---- Data conversion (zor_nn_tensor_util_convert*.cpp) ----
  // Statuses: ZOR_NN_OK success or nothing to write, ZOR_NN_ERR_ALLOC storage size or data pointer
  // that does not hold the elements, ZOR_NN_ERR_NOT_SUPPORTED combination of types, quantisations
  // and layouts not served, ZOR_NN_ERR_INVALID missing data or a per-channel count that does not
  // match. Every check runs before the first write.

  // Writes the source's data into the destination's allocated storage, changing element type,
  // quantisation and layout. May complete the destination's quantisation record.
  static int convert(const zor_nn_tensor& src, zor_nn_tensor& dst);
  // Element by element through the accessors; ZOR_NN_ERR_INVALID for a pair of data types it does
  // not serve.
  static int convert_4d_slow(const zor_nn_tensor& src, zor_nn_tensor& dst);

  // ---- Tensor arithmetic and statistics (zor_nn_tensor_util_math.cpp) ----

  static int32_t saturate(int64_t value, int32_t lower, int32_t upper);
  // a = a * b and a = a + b on float tensors; b equal in shape or one vector along a's innermost
  // record.
  static int inplace_multiply(zor_nn_tensor& a, const zor_nn_tensor& b);
  static int inplace_add(zor_nn_tensor& a, const zor_nn_tensor& b);
  // Re-stores a float tensor as TF8, TF16 or TF32 data.
  static int quantize_tensor(zor_nn_tensor& tensor, zor_nn_quant_type type);
  // Of the stored 8- and 16-bit integers, padding included.
  static int get_min_max(const zor_nn_tensor& tensor, int32_t& min, int32_t& max);
  // Repeats the source along the destination's dimensions where the source has 1.
  static int broadcast(const zor_nn_tensor& src, zor_nn_tensor& dst);
  static bool can_broadcast(const zor_nn_tensor& src, const zor_nn_tensor& dst);
  // ZOR_NN_OK when every element holds value, else ZOR_NN_ERR_INVALID.
  static int is_tensor_single_value(const zor_nn_tensor& tensor, float value);
};

// The element-wise walk behind inplace_multiply and inplace_add.
NPU_EXPORT int elementwise_apply(zor_nn_tensor& a, const zor_nn_tensor& b,
                                 double (*f)(float, float));
NPU_EXPORT double mul_func(float a, float b);
NPU_EXPORT double add_func(float a, float b);

// The generic converter for source element type S and destination element type D.
template <typename S, typename D>
NPU_EXPORT int convert_generic_4d_random(const zor_nn_tensor& src, zor_nn_tensor& dst);

#endif
