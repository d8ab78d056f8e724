#include "zor_nn_target_resize_bilinear.h"

#include <cmath>
#include <cstdint>

#include "zor_nn_helper.h"
#include "zor_nn_node.h"
#include "zor_nn_node_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_tensor.h"

namespace {

// (n - 1) * s < out < n * s with s the rounded ratio out / n.
bool fits_rounded_scale(int n, int out) {
  const int64_t s =
      static_cast<int64_t>(std::roundf(static_cast<float>(out) / static_cast<float>(n)));
  return (int64_t{n} - 1) * s < out && out < int64_t{n} * s;
}

}  // namespace

bool zor_nn_target_resize_bilinear::is_supported_bilinear_resize(zor_nn_node& node) {
  const bool edge_aligned = node.prop_container().resize().align_corners;
  zor_nn_tensor* input = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* output = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_OUTPUT, 0);
  if (input == nullptr || output == nullptr) return false;
  const zor_nn_tensor_shape& in = input->shape();
  const zor_nn_tensor_shape& out = output->shape();
  if (in.size() != 4 || out.size() != 4) return false;
  const int h = in[1], w = in[2], oh = out[1], ow = out[2];
  if (h < 1 || w < 1) return false;
  if (oh % h == 0 && ow % w == 0) return true;
  if (!edge_aligned) return false;
  return fits_rounded_scale(h, oh) && fits_rounded_scale(w, ow);
}

unsigned int zor_nn_target_resize_bilinear::is_cropping_required(zor_nn_node_base& node,
                                                                 bool& required) {
  required = false;
  zor_nn_tensor* input = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* output = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_OUTPUT, 0);
  if (input == nullptr || output == nullptr) return 5;
  int w = 0, h = 0, ow = 0, oh = 0, c = 0, n = 0;
  const unsigned int dims = zor_nn_helper::get_tensor_dims(*input, w, h, c, n) |
                            zor_nn_helper::get_tensor_dims(*output, ow, oh, c, n);
  if (!node.prop_container().resize().align_corners) return dims;
  // The ratio divides by the input extents.
  if (w < 1 || h < 1) return 5;
  const int64_t wr = int64_t{w} * static_cast<int64_t>(std::roundf(static_cast<float>(ow) / w));
  const int64_t hr = int64_t{h} * static_cast<int64_t>(std::roundf(static_cast<float>(oh) / h));
  if (wr > ow || hr > oh) {
    required = true;
    return dims;
  }
  return wr != ow || hr != oh ? 5 : dims;
}
