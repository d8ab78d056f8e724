#include "zor_nn_graph_resize_base.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <new>

#include "zor_nn_graph_resize_util.h"
#include "zor_nn_graph_traverser_top.h"
#include "zor_nn_helper.h"
#include "zor_nn_logging.h"
#include "zor_nn_node_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"

namespace {

constexpr int64_t kMaxExtent = std::numeric_limits<int32_t>::max();

// Kinds whose rule needs the node's input shape from before the resize.
enum recorded_kind { SCALING, RESHAPE, PIXEL_SHUFFLE, SPACE_TO_DEPTH, RECORDED_KINDS };

int recorded_kind_of(zor_nn_op_type op) {
  switch (op) {
    case ZOR_NN_OP_RESIZE_BILINEAR:
    case ZOR_NN_OP_RESIZE_NEAREST_NEIGHBOR:
      return SCALING;
    case ZOR_NN_OP_RESHAPE:
      return RESHAPE;
    case ZOR_NN_OP_DEPTH2SPACE:
      return PIXEL_SHUFFLE;
    case ZOR_NN_OP_SPACE2DEPTH:
      return SPACE_TO_DEPTH;
    default:
      return -1;
  }
}

// The k-th node of a kind in the order takes the k-th recorded shape of that kind.
typedef std::deque<zor_nn_tensor_shape> recorded_shapes[RECORDED_KINDS];

zor_nn_tensor* four_entry_tensor(zor_nn_node_base& node, zor_nn_port_type type, int index) {
  zor_nn_tensor* t = zor_nn_helper::get_tensor(node, type, index);
  return t != nullptr && t->shape().size() == 4 ? t : nullptr;
}

bool valid_extent(int64_t v) { return v >= 1 && v <= kMaxExtent; }

// v truncated towards zero; false unless that is a valid extent (also for NaN), checked before
// the cast could be undefined.
bool float_extent(float v, int& out) {
  if (!(v >= 1.0f && v < 2147483648.0f)) return false;
  out = static_cast<int>(v);
  return true;
}

unsigned int not_supported(zor_nn_node_base& node) {
  zor_nn_logging::error("node %s: not supported", node.name());
  return ZOR_NN_ERR_NOT_SUPPORTED;
}

// Custom padding pairs hold signed values in unsigned words.
int64_t pad_value(uint32_t word) { return static_cast<int32_t>(word); }

}  // namespace

zor_nn_graph_resize_base::zor_nn_graph_resize_base() {}

zor_nn_graph_resize_base::~zor_nn_graph_resize_base() {}

unsigned int zor_nn_graph_resize_base::graph_resize(const zor_nn_graph* graph,
                                                    zor_nn_resize_param* param) {
  if (graph == nullptr || param == nullptr) return ZOR_NN_ERR_INVALID;
  try {
    zor_nn_graph_traverser_top order(*graph, TRAVERSE_OP | TRAVERSE_INPUT | TRAVERSE_OUTPUT);
    // A cyclic graph has no order; walking the empty one would report an unresized success.
    if (order.init() != 0) return ZOR_NN_ERR_INVALID;

    recorded_shapes recorded;
    for (zor_nn_node_base* node : order) {
      if (node == nullptr) continue;
      const int kind = recorded_kind_of(node->op_type());
      zor_nn_tensor* in = kind < 0 ? nullptr : four_entry_tensor(*node, ZOR_NN_PORT_INPUT, 0);
      if (in != nullptr) recorded[kind].push_back(in->shape());
    }

    unsigned int status = 0;
    for (auto it = order.begin(); status == 0 && it != order.end(); ++it) {
      zor_nn_node_base* node = *it;
      if (node == nullptr) return ZOR_NN_ERR_INVALID;
      const zor_nn_op_type op = node->op_type();
      const int kind = recorded_kind_of(op);
      zor_nn_tensor_shape R;
      if (kind >= 0) {
        if (recorded[kind].empty()) return ZOR_NN_ERR_INVALID;
        R = recorded[kind].front();
        recorded[kind].pop_front();
      }
      switch (op) {
        case ZOR_NN_OP_NOP:
          status = handle_nop(*node, param->shape);
          break;
        case ZOR_NN_OP_CONV2D:
        case ZOR_NN_OP_DEPTHWISE_CONV2D:
          status = zor_nn_graph_resize_util::handle_conv(*node);
          break;
        case ZOR_NN_OP_DECONV:
        case ZOR_NN_OP_DEPTHWISE_DECONV:
          status = handle_deconvolution(*node);
          break;
        case ZOR_NN_OP_AVGPOOL:
        case ZOR_NN_OP_MAXPOOL:
          status = zor_nn_graph_resize_util::handle_pooling(*node);
          break;
        case ZOR_NN_OP_CONCAT:
          status = zor_nn_graph_resize_util::handle_concat(*node);
          break;
        case ZOR_NN_OP_ELEMENTWISE_ADD:
        case ZOR_NN_OP_ELEMENTWISE_SUB:
        case ZOR_NN_OP_ELEMENTWISE_MUL:
          status = zor_nn_graph_resize_util::handle_elewise(*node);
          break;
        case ZOR_NN_OP_RESIZE_BILINEAR:
        case ZOR_NN_OP_RESIZE_NEAREST_NEIGHBOR:
          status = handle_scaling(*node, R);
          break;
        case ZOR_NN_OP_RESHAPE:
          status = handle_reshape(*node, R);
          break;
        case ZOR_NN_OP_DEPTH2SPACE:
          status = handle_pixel_shuffle(*node, R);
          break;
        case ZOR_NN_OP_SPACE2DEPTH:
          status = handle_space2depth(*node, R);
          break;
        case ZOR_NN_OP_PAD:
          status = handle_pad(*node);
          break;
        case ZOR_NN_OP_BATCHNORM:
          status = handle_batchnorm(*node);
          break;
        case ZOR_NN_OP_PERMUTE:
          status = handle_permute(*node);
          break;
        case ZOR_NN_OP_ARGMAX:
        case ZOR_NN_OP_ARGMIN:
          status = handle_argmax(*node);
          break;
        case ZOR_NN_OP_RELU:
        case ZOR_NN_OP_PRELU:
        case ZOR_NN_OP_SOFTMAX:
        case ZOR_NN_OP_QUANTIZE:
        case ZOR_NN_OP_REQUANTIZE:
        case ZOR_NN_OP_DEQUANTIZE:
        case ZOR_NN_OP_BIAS_ADD:
        case ZOR_NN_OP_CLAMP:
        case ZOR_NN_OP_RELUX:
        case ZOR_NN_OP_SIGMOID:
        case ZOR_NN_OP_TANH:
        case ZOR_NN_OP_SWISH:
        case ZOR_NN_OP_HSWISH:
        case ZOR_NN_OP_LEAKYRELU:
          status = zor_nn_graph_resize_util::prop_input(*node);
          break;
        default:
          status = ZOR_NN_ERR_NOT_SUPPORTED;
          break;
      }
    }
    return status;
  } catch (const std::bad_alloc&) {
    return ZOR_NN_ERR_ALLOC;
  }
}

unsigned int zor_nn_graph_resize_base::handle_nop(zor_nn_node_base& node,
                                                  const zor_nn_tensor_shape& shape) {
  if (shape.size() != 4) return ZOR_NN_ERR_INVALID;
  if (node.type() == ZOR_NN_NODE_OUTPUT) return ZOR_NN_OK;
  if (node.type() != ZOR_NN_NODE_INPUT) return not_supported(node);
  zor_nn_tensor* out = four_entry_tensor(node, ZOR_NN_PORT_OUTPUT, 0);
  if (out == nullptr) {
    not_supported(node);
    return ZOR_NN_ERR_INVALID;
  }
  zor_nn_tensor_shape& O = out->shape();
  if (O[ZOR_NN_DIM_N] != shape[ZOR_NN_DIM_N] || O[ZOR_NN_DIM_C] != shape[ZOR_NN_DIM_C]) {
    zor_nn_logging::error("node %s: B or C dimemsion resize is not supported", node.name());
    return ZOR_NN_ERR_NOT_SUPPORTED;
  }
  if (shape[ZOR_NN_DIM_H] < 1 || shape[ZOR_NN_DIM_W] < 1) return ZOR_NN_ERR_INVALID;
  if (O[ZOR_NN_DIM_H] == shape[ZOR_NN_DIM_H] && O[ZOR_NN_DIM_W] == shape[ZOR_NN_DIM_W]) {
    zor_nn_logging::info("node %s: no change in X and Y dimension, no need to do resize",
                         node.name());
    return ZOR_NN_OK;
  }
  O[ZOR_NN_DIM_W] = shape[ZOR_NN_DIM_W];
  O[ZOR_NN_DIM_H] = shape[ZOR_NN_DIM_H];
  return ZOR_NN_OK;
}

unsigned int zor_nn_graph_resize_base::handle_batchnorm(zor_nn_node_base& node) {
  zor_nn_tensor* in = four_entry_tensor(node, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* out = four_entry_tensor(node, ZOR_NN_PORT_OUTPUT, 0);
  if (in == nullptr || out == nullptr) return ZOR_NN_ERR_INVALID;
  const zor_nn_tensor_shape& I = in->shape();
  zor_nn_tensor_shape& O = out->shape();
  if (O[ZOR_NN_DIM_C] != I[ZOR_NN_DIM_C]) return ZOR_NN_ERR_INVALID;
  O[ZOR_NN_DIM_W] = I[ZOR_NN_DIM_W];
  O[ZOR_NN_DIM_H] = I[ZOR_NN_DIM_H];
  return ZOR_NN_OK;
}

unsigned int zor_nn_graph_resize_base::handle_deconvolution(zor_nn_node_base& node) {
  zor_nn_tensor* in = four_entry_tensor(node, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* out = four_entry_tensor(node, ZOR_NN_PORT_OUTPUT, 0);
  zor_nn_tensor* weights = four_entry_tensor(node, ZOR_NN_PORT_INPUT, 1);
  if (in == nullptr || out == nullptr || weights == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_prop_container& props = node.prop_container();
  const zor_nn_dims_info& stride = props.stride();
  if (stride.size() < 3) return ZOR_NN_ERR_INVALID;
  int64_t dH = 1, dW = 1;
  if (props.is_supported(ZOR_NN_PROP_DILATION)) {
    const zor_nn_dims_info& dilation = props.dilation();
    if (dilation.size() < 3) return ZOR_NN_ERR_INVALID;
    dH = dilation[1];
    dW = dilation[2];
  }
  const zor_nn_tensor_shape& I = in->shape();
  const zor_nn_tensor_shape& K = weights->shape();
  zor_nn_tensor_shape& O = out->shape();
  const int64_t sH = stride[1], sW = stride[2];
  const int64_t kH = K[ZOR_NN_DIM_H], kW = K[ZOR_NN_DIM_W];
  const int64_t iH = I[ZOR_NN_DIM_H], iW = I[ZOR_NN_DIM_W];
  const zor_nn_padding& padding = props.padding();
  int64_t h = 0, w = 0;
  switch (padding.type) {
    case ZOR_NN_PADDING_VALID:
      w = sW * iW + std::max<int64_t>(kW - sW, 0);
      h = sH * iH + std::max<int64_t>(kH - sH, 0);
      break;
    case ZOR_NN_PADDING_SAME:
      w = sW * iW;
      h = sH * iH;
      break;
    case ZOR_NN_PADDING_CUSTOM: {
      if (padding.custom.pads.size() < 3) return ZOR_NN_ERR_INVALID;
      const int64_t left = pad_value(padding.custom.pads[2].first);
      const int64_t top = pad_value(padding.custom.pads[1].first);
      w = sW * (iW - 1) + kW * dW - 2 * left;
      h = sH * (iH - 1) + kH * dH - 2 * top;
      break;
    }
    default:
      return not_supported(node);
  }
  if (!valid_extent(w) || !valid_extent(h)) return ZOR_NN_ERR_INVALID;
  if (padding.type != ZOR_NN_PADDING_SAME) {
    O[ZOR_NN_DIM_W] = static_cast<int>(w);
    O[ZOR_NN_DIM_H] = static_cast<int>(h);
    return ZOR_NN_OK;
  }
  // The padding that makes the stride-dilated input give exactly the new output.
  const int64_t pW = ((w - 1) * sW + kW - iW) / 2;
  const int64_t pH = ((h - 1) * sH + kH - iH) / 2;
  if (pW < 0 || pW > kMaxExtent || pH < 0 || pH > kMaxExtent) return ZOR_NN_ERR_INVALID;
  zor_nn_padding same;
  same.type = ZOR_NN_PADDING_SAME;
  same.custom.value = 0.0f;
  same.custom.mode = padding.custom.mode;
  const uint32_t ph = static_cast<uint32_t>(pH), pw = static_cast<uint32_t>(pW);
  same.custom.pads = {{0, 0}, {ph, ph}, {pw, pw}, {0, 0}};
  O[ZOR_NN_DIM_W] = static_cast<int>(w);
  O[ZOR_NN_DIM_H] = static_cast<int>(h);
  return props.set_padding(same);
}

unsigned int zor_nn_graph_resize_base::handle_reshape(zor_nn_node_base& node,
                                                      const zor_nn_tensor_shape& R) {
  zor_nn_tensor* in = four_entry_tensor(node, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* out = four_entry_tensor(node, ZOR_NN_PORT_OUTPUT, 0);
  if (in == nullptr || out == nullptr || R.size() != 4) return ZOR_NN_ERR_INVALID;
  const zor_nn_tensor_shape& I = in->shape();
  zor_nn_tensor_shape& O = out->shape();
  // Dimensions the input changed in that the output carried at the same index.
  int carried = -1, count = 0;
  for (int d = 0; d < 4; ++d) {
    if (I[d] != R[d] && O[d] == R[d]) {
      carried = d;
      ++count;
    }
  }
  if (count == 0) return ZOR_NN_OK;
  if (count > 1 || (carried != ZOR_NN_DIM_H && carried != ZOR_NN_DIM_W)) {
    return not_supported(node);
  }
  O[carried] = I[carried];
  return ZOR_NN_OK;
}

unsigned int zor_nn_graph_resize_base::handle_scaling(zor_nn_node_base& node,
                                                      const zor_nn_tensor_shape& R) {
  zor_nn_tensor* in = four_entry_tensor(node, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* out = four_entry_tensor(node, ZOR_NN_PORT_OUTPUT, 0);
  if (in == nullptr || out == nullptr || R.size() != 4) return ZOR_NN_ERR_INVALID;
  if (R[ZOR_NN_DIM_W] < 1 || R[ZOR_NN_DIM_H] < 1) return ZOR_NN_ERR_INVALID;
  const zor_nn_tensor_shape& I = in->shape();
  zor_nn_tensor_shape& O = out->shape();
  // The ratio first, from the old output and the recorded input, then the new input.
  const float rW = static_cast<float>(O[ZOR_NN_DIM_W]) / static_cast<float>(R[ZOR_NN_DIM_W]);
  const float rH = static_cast<float>(O[ZOR_NN_DIM_H]) / static_cast<float>(R[ZOR_NN_DIM_H]);
  int w = 0, h = 0;
  if (!float_extent(rW * static_cast<float>(I[ZOR_NN_DIM_W]), w) ||
      !float_extent(rH * static_cast<float>(I[ZOR_NN_DIM_H]), h)) {
    return ZOR_NN_ERR_INVALID;
  }
  O[ZOR_NN_DIM_W] = w;
  O[ZOR_NN_DIM_H] = h;
  return ZOR_NN_OK;
}

unsigned int zor_nn_graph_resize_base::handle_argmax(zor_nn_node_base& node) {
  if (four_entry_tensor(node, ZOR_NN_PORT_OUTPUT, 0) == nullptr) return ZOR_NN_ERR_INVALID;
  const int axis = node.prop_container().axis();
  if (axis < 0 || axis > 3) return ZOR_NN_ERR_INVALID;
  const unsigned int status = zor_nn_graph_resize_util::prop_input(node);
  if (status != 0) return status;
  zor_nn_helper::get_tensor(node, ZOR_NN_PORT_OUTPUT, 0)->shape()[axis] = 1;
  return ZOR_NN_OK;
}

unsigned int zor_nn_graph_resize_base::handle_pad(zor_nn_node_base& node) {
  zor_nn_tensor* in = four_entry_tensor(node, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* out = four_entry_tensor(node, ZOR_NN_PORT_OUTPUT, 0);
  if (in == nullptr || out == nullptr) return ZOR_NN_ERR_INVALID;
  const zor_nn_padding& padding = node.prop_container().padding();
  if (padding.type != ZOR_NN_PADDING_CUSTOM) return not_supported(node);
  const auto& pads = padding.custom.pads;
  if (pads.size() < 3) return ZOR_NN_ERR_INVALID;
  const zor_nn_tensor_shape& I = in->shape();
  zor_nn_tensor_shape& O = out->shape();
  const int64_t w = I[ZOR_NN_DIM_W] + pad_value(pads[2].first) + pad_value(pads[2].second);
  const int64_t h = I[ZOR_NN_DIM_H] + pad_value(pads[1].first) + pad_value(pads[1].second);
  if (!valid_extent(w) || !valid_extent(h)) return ZOR_NN_ERR_INVALID;
  O[ZOR_NN_DIM_W] = static_cast<int>(w);
  O[ZOR_NN_DIM_H] = static_cast<int>(h);
  return ZOR_NN_OK;
}

unsigned int zor_nn_graph_resize_base::handle_pixel_shuffle(zor_nn_node_base& node,
                                                            const zor_nn_tensor_shape& R) {
  zor_nn_tensor* in = four_entry_tensor(node, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* out = four_entry_tensor(node, ZOR_NN_PORT_OUTPUT, 0);
  if (in == nullptr || out == nullptr || R.size() != 4) return ZOR_NN_ERR_INVALID;
  if (R[ZOR_NN_DIM_W] < 1) return ZOR_NN_ERR_INVALID;
  const zor_nn_tensor_shape& I = in->shape();
  zor_nn_tensor_shape& O = out->shape();
  const float r = static_cast<float>(O[ZOR_NN_DIM_W]) / static_cast<float>(R[ZOR_NN_DIM_W]);
  const float area = r * r;
  if (area == 0.0f) return ZOR_NN_ERR_INVALID;
  int w = 0, h = 0, c = 0;
  if (!float_extent(r * static_cast<float>(I[ZOR_NN_DIM_W]), w) ||
      !float_extent(r * static_cast<float>(I[ZOR_NN_DIM_H]), h) ||
      !float_extent(static_cast<float>(I[ZOR_NN_DIM_C]) / area, c)) {
    return ZOR_NN_ERR_INVALID;
  }
  O[ZOR_NN_DIM_W] = w;
  O[ZOR_NN_DIM_H] = h;
  O[ZOR_NN_DIM_C] = c;
  return ZOR_NN_OK;
}

unsigned int zor_nn_graph_resize_base::handle_space2depth(zor_nn_node_base& node,
                                                          const zor_nn_tensor_shape& R) {
  return handle_pixel_shuffle(node, R);
}

unsigned int zor_nn_graph_resize_base::handle_permute(zor_nn_node_base& node) {
  zor_nn_tensor* in = four_entry_tensor(node, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* out = four_entry_tensor(node, ZOR_NN_PORT_OUTPUT, 0);
  if (in == nullptr || out == nullptr) return ZOR_NN_ERR_INVALID;
  const zor_nn_permute_order& order = node.prop_container().permute_order();
  if (order.size() != 4) return ZOR_NN_ERR_INVALID;
  for (uint32_t k : order) {
    if (k > 3) return ZOR_NN_ERR_INVALID;
  }
  const zor_nn_tensor_shape I = in->shape();
  zor_nn_tensor_shape& O = out->shape();
  for (size_t k = 0; k < 4; ++k) O[k] = I[order[k]];
  return ZOR_NN_OK;
}
