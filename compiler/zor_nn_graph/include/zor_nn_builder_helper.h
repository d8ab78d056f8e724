#ifndef ZOR_NN_BUILDER_HELPER_H
#define ZOR_NN_BUILDER_HELPER_H

#include "npu_export.h"
#include "zor_nn_prop_types.h"
#include "zor_nn_tensor_layout.h"

// Convolution geometry for graph builders and lowering: explicit pads from a padding kind, and the
// output shape that explicit pads give. Vectors are [N, H, W, C]; kernels are [output channels,
// height, width, input channels]. Statuses: ZOR_NN_OK success, ZOR_NN_ERR_NOT_SUPPORTED not
// supported, ZOR_NN_ERR_INVALID invalid argument.
class NPU_EXPORT zor_nn_builder_helper {
 public:
  zor_nn_builder_helper() = delete;

  // Fills the padding's four (before, after) pairs from its kind; a custom padding is checked.
  static unsigned int compute_conv_padding(const zor_nn_tensor_shape& input,
                                           const zor_nn_tensor_shape& kernel,
                                           const zor_nn_dims_info& stride,
                                           const zor_nn_dims_info& dilation,
                                           zor_nn_padding& padding);
  // The same for a transposed convolution with a known output shape.
  static unsigned int compute_deconv_padding(const zor_nn_tensor_shape& input,
                                             const zor_nn_tensor_shape& kernel,
                                             const zor_nn_dims_info& stride,
                                             const zor_nn_dims_info& dilation,
                                             const zor_nn_tensor_shape& output,
                                             zor_nn_padding& padding);
  // [1, out_h, out_w, kernel[0]] from explicit pads.
  static unsigned int compute_conv_output_shape(const zor_nn_tensor_shape& input,
                                                const zor_nn_tensor_shape& kernel,
                                                const zor_nn_dims_info& stride,
                                                const zor_nn_dims_info& dilation,
                                                const zor_nn_padding& padding,
                                                zor_nn_tensor_shape& output);
};

#endif
