/*
 * Works out the shape of a node's output 0 from its input shapes and properties, with one rule per
 * family of operations. Shapes are indexed batch, height, width, channels, and apart from reshape
 * the rules reach them through shape_of, which hands out pointers into the tensors, so results are
 * written in place. Pooling and convolution share windowed for VALID and CUSTOM padding and part
 * ways under SAME. A rule uses whatever the input shapes hold when it is called, so these must be
 * settled first.
 */
#include "zor_nn_graph_resize_util.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"

namespace {

// The pointer leads into the tensor itself, so writing through it changes the tensor's shape.
zor_nn_tensor_shape* shape_of(zor_nn_node_base& node, zor_nn_port_type type, int index) {
  zor_nn_tensor* t = zor_nn_helper::get_tensor(node, type, index);
  if (t == nullptr || t->shape().size() != 4) return nullptr;
  return &t->shape();
}

// Entries 1 and 2 are the vertical and horizontal ones; entry 0 is ignored. Strides and pooling
// windows become divisors later, so 0 must not get through.
bool window_ok(const zor_nn_dims_info& v) { return v.size() >= 3 && v[1] >= 1 && v[2] >= 1; }

// ceil(numerator / divisor) as a dimension; false outside 1..INT_MAX.
bool ceil_dim(int64_t numerator, int divisor, int& out) {
  // 7 over 2 gives 3.5 and so 4; a numerator of 0 or less never reaches 1 and is refused below.
  const double q = std::ceil(static_cast<double>(numerator) / static_cast<double>(divisor));
  // The range is tested while the value is still a double, because converting one that int cannot
  // hold is undefined.
  if (!(q >= 1.0) || q > static_cast<double>(INT_MAX)) return false;
  out = static_cast<int>(q);
  return true;
}

// (before, after) pads of one dimension of a custom padding.
bool custom_pads(const zor_nn_padding& padding, int dim, int64_t& before, int64_t& after) {
  // Pads are stored by shape dimension, height at 1 and width at 2, so a list of two entries fails
  // for the width.
  if (padding.custom.pads.size() <= static_cast<size_t>(dim)) return false;
  before = static_cast<int32_t>(padding.custom.pads[dim].first);
  after = static_cast<int32_t>(padding.custom.pads[dim].second);
  return true;
}

// Output height and width of a window of extent (kh, kw) spaced by (dh, dw), under VALID or
// CUSTOM padding with strides (sh, sw).
unsigned int windowed(const zor_nn_padding& padding, const zor_nn_tensor_shape& in, int64_t kh,
                      int64_t kw, int sh, int sw, int& oh, int& ow) {
  // Under VALID the pads stay 0, so both padding types share the formula below.
  int64_t bh = 0, ah = 0, bw = 0, aw = 0;
  if (padding.type == ZOR_NN_PADDING_CUSTOM &&
      (!custom_pads(padding, 1, bh, ah) || !custom_pads(padding, 2, bw, aw))) {
    return ZOR_NN_ERR_INVALID;
  }
  // Width 7 without pads, window 3 and stride 2 give ceil((7 - 2) / 2) = 3. A window larger than
  // the padded input leaves 0 or less and fails.
  if (!ceil_dim(bw + in[2] + aw - (kw - 1), sw, ow)) return ZOR_NN_ERR_INVALID;
  if (!ceil_dim(bh + in[1] + ah - (kh - 1), sh, oh)) return ZOR_NN_ERR_INVALID;
  return ZOR_NN_OK;
}

}  // namespace

unsigned int zor_nn_graph_resize_util::prop_input(zor_nn_node_base& node) {
  zor_nn_tensor_shape* in = shape_of(node, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor_shape* out = shape_of(node, ZOR_NN_PORT_OUTPUT, 0);
  if (in == nullptr || out == nullptr) return ZOR_NN_ERR_INVALID;
  *out = *in;
  return ZOR_NN_OK;
}

unsigned int zor_nn_graph_resize_util::handle_elewise(zor_nn_node_base& node) {
  zor_nn_tensor_shape* a = shape_of(node, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor_shape* b = shape_of(node, ZOR_NN_PORT_INPUT, 1);
  zor_nn_tensor_shape* out = shape_of(node, ZOR_NN_PORT_OUTPUT, 0);
  if (a == nullptr || b == nullptr || out == nullptr) return ZOR_NN_ERR_INVALID;
  // The larger extent wins, which covers broadcasting: {1, 8, 8, 16} with {1, 1, 1, 16} gives {1,
  // 8, 8, 16}. The inputs must already be compatible, as unequal extents are not compared.
  for (size_t d = 0; d < 4; ++d) (*out)[d] = std::max((*a)[d], (*b)[d]);
  return ZOR_NN_OK;
}

unsigned int zor_nn_graph_resize_util::handle_concat(zor_nn_node_base& node) {
  const int inputs = node.port_count(ZOR_NN_PORT_INPUT);
  if (inputs < 1) return ZOR_NN_ERR_INVALID;
  const int axis = node.prop_container().axis();
  if (axis < 0 || axis > 3) return ZOR_NN_ERR_INVALID;
  zor_nn_tensor_shape* first = shape_of(node, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor_shape* out = shape_of(node, ZOR_NN_PORT_OUTPUT, 0);
  if (first == nullptr || out == nullptr) return ZOR_NN_ERR_INVALID;
  // Summed in 64 bits, so that the range test below sees the true total. Channels of 16, 32 and 8
  // on axis 3 give 56; the other extents come from input 0.
  int64_t sum = (*first)[axis];
  for (int k = 1; k < inputs; ++k) {
    zor_nn_tensor_shape* in = shape_of(node, ZOR_NN_PORT_INPUT, k);
    if (in == nullptr) return ZOR_NN_ERR_INVALID;
    sum += (*in)[axis];
  }
  if (sum > INT_MAX || sum < 1) return ZOR_NN_ERR_INVALID;
  *out = *first;
  (*out)[axis] = static_cast<int>(sum);
  return ZOR_NN_OK;
}

unsigned int zor_nn_graph_resize_util::handle_reshape(zor_nn_node_base& node) {
  // The tensor is fetched without shape_of, so its present shape need not have four entries.
  zor_nn_tensor* out = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_OUTPUT, 0);
  if (out == nullptr) return ZOR_NN_ERR_INVALID;
  const zor_nn_dims_info& reshape = node.prop_container().reshape();
  // An empty property leaves the output's shape as it is.
  if (!reshape.empty()) out->shape() = reshape;
  return ZOR_NN_OK;
}

unsigned int zor_nn_graph_resize_util::handle_pooling(zor_nn_node_base& node) {
  zor_nn_tensor_shape* in = shape_of(node, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor_shape* out = shape_of(node, ZOR_NN_PORT_OUTPUT, 0);
  if (in == nullptr || out == nullptr) return ZOR_NN_ERR_INVALID;
  const zor_nn_prop_container& props = node.prop_container();
  const zor_nn_dims_info& pool = props.pooling();
  if (!window_ok(pool)) return ZOR_NN_ERR_INVALID;
  // From here on the output is written piecewise: an error return leaves new batch and channel
  // extents beside the old height and width.
  const zor_nn_padding& padding = props.padding();
  (*out)[0] = (*in)[0];
  (*out)[3] = (*in)[3];
  int oh = 0, ow = 0;
  if (padding.type == ZOR_NN_PADDING_SAME) {
    // The divisor is the window, not the stride.
    if (!ceil_dim((*in)[2], pool[2], ow) || !ceil_dim((*in)[1], pool[1], oh))
      return ZOR_NN_ERR_INVALID;
  } else if (padding.type == ZOR_NN_PADDING_VALID || padding.type == ZOR_NN_PADDING_CUSTOM) {
    // The stride is read and tested on this branch only, so a SAME pooling gets its shape without
    // one.
    const zor_nn_dims_info& stride = props.stride();
    if (!window_ok(stride)) return ZOR_NN_ERR_INVALID;
    const unsigned int r = windowed(padding, *in, pool[1], pool[2], stride[1], stride[2], oh, ow);
    if (r != 0) return r;
  } else {
    return ZOR_NN_ERR_NOT_SUPPORTED;
  }
  (*out)[1] = oh;
  (*out)[2] = ow;
  return ZOR_NN_OK;
}

unsigned int zor_nn_graph_resize_util::handle_conv(zor_nn_node_base& node) {
  zor_nn_tensor_shape* in = shape_of(node, ZOR_NN_PORT_INPUT, 0);
  // Kernel entry 0 becomes the output's channel count; entries 1 and 2 are its height and width.
  zor_nn_tensor_shape* kernel = shape_of(node, ZOR_NN_PORT_INPUT, 1);
  zor_nn_tensor_shape* out = shape_of(node, ZOR_NN_PORT_OUTPUT, 0);
  if (in == nullptr || kernel == nullptr || out == nullptr) return ZOR_NN_ERR_INVALID;
  const zor_nn_prop_container& props = node.prop_container();
  const zor_nn_dims_info& stride = props.stride();
  if (!window_ok(stride)) return ZOR_NN_ERR_INVALID;
  const zor_nn_padding& padding = props.padding();
  (*out)[3] = (*kernel)[0];
  (*out)[0] = (*in)[0];
  int oh = 0, ow = 0;
  // Kernel size and dilation play no part under SAME: width 225 with stride 2 gives 113.
  if (padding.type == ZOR_NN_PADDING_SAME) {
    if (!ceil_dim((*in)[2], stride[2], ow) || !ceil_dim((*in)[1], stride[1], oh))
      return ZOR_NN_ERR_INVALID;
  } else if (padding.type == ZOR_NN_PADDING_VALID || padding.type == ZOR_NN_PADDING_CUSTOM) {
    // A kernel of 3 with dilation 2 spans (3 - 1) x 2 + 1 = 5 pixels, and that span is what
    // windowed receives.
    const zor_nn_dims_info& dilation = props.dilation();
    if (!window_ok(dilation)) return ZOR_NN_ERR_INVALID;
    // The dilated extent: (k - 1) x d + 1.
    const int64_t kh = (int64_t{(*kernel)[1]} - 1) * dilation[1] + 1;
    const int64_t kw = (int64_t{(*kernel)[2]} - 1) * dilation[2] + 1;
    const unsigned int r = windowed(padding, *in, kh, kw, stride[1], stride[2], oh, ow);
    if (r != 0) return r;
  } else {
    return ZOR_NN_ERR_NOT_SUPPORTED;
  }
  (*out)[1] = oh;
  (*out)[2] = ow;
  return ZOR_NN_OK;
}
