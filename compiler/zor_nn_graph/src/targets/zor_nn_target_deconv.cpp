#include "zor_nn_target_deconv.h"

#include <cmath>

#include "zor_nn_helper.h"
#include "zor_nn_node.h"
#include "zor_nn_node_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_tensor.h"

bool zor_nn_target_deconv::is_supported_deconv(zor_nn_node& node) {
  return node.prop_container().group() < 2;
}

unsigned int zor_nn_target_deconv::is_cropping_required(zor_nn_node_base& node, bool& required) {
  required = false;
  zor_nn_tensor* input = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* weights = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, 1);
  zor_nn_tensor* output = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_OUTPUT, 0);
  if (input == nullptr || weights == nullptr || output == nullptr) return 5;
  const zor_nn_prop_container& props = node.prop_container();
  const zor_nn_dims_info& stride = props.stride();
  if (stride.size() < 3 || stride[1] < 1 || stride[2] < 1) return 5;
  const int sx = stride[2];
  const int sy = stride[1];

  int in_x = 0, in_y = 0, in_c = 0, in_n = 0;
  int kx = 0, ky = 0, k_c = 0, k_n = 0;
  int out_x = 0, out_y = 0, out_c = 0, out_n = 0;
  const unsigned int dims = zor_nn_helper::get_tensor_dims(*input, in_x, in_y, in_c, in_n) |
                            zor_nn_helper::get_tensor_dims(*weights, kx, ky, k_c, k_n) |
                            zor_nn_helper::get_tensor_dims(*output, out_x, out_y, out_c, out_n);
  if (dims != 0) return dims;

  // A deconvolution is the convolution relation read backwards: output and input swap places.
  int pad_x = 0, pad_y = 0, padding_type = 0;
  const unsigned int r = get_npu_padding(output->shape(), weights->shape(), input->shape(), props,
                                         sx, sy, pad_x, pad_y, padding_type);
  if (r != 0) return r;

  const bool single_pixel = in_x == 1 && in_y == 1 && kx == 1 && ky == 1;
  const int ex = kx - 1 - pad_x;
  const int ey = ky - 1 - pad_y;
  const int ax = single_pixel ? 0 : sx - 1 - (ex % sx);
  const int ay = single_pixel ? 0 : sy - 1 - (ey % sy);
  const float cx = std::ceil(static_cast<float>(out_x + ax) / static_cast<float>(sx));
  const float cy = std::ceil(static_cast<float>(out_y + ay) / static_cast<float>(sy));
  const double expected_x = static_cast<double>(sx) * cx;
  const double expected_y = static_cast<double>(sy) * cy;
  if (expected_x > out_x || expected_y > out_y) {
    required = true;
    return 0;
  }
  if (expected_x == out_x && expected_y == out_y) return 0;
  return 5;
}
