/*
 * Stateless helpers for the rewrite passes: creating nodes, setting up pools, listing consumers,
 * carrying an activation over to another node, decoding a constant and testing node kinds.
 * Functions that set several properties OR the statuses, so a non-zero result means that something
 * failed but need not be one single error code. The kind tests accept null and answer false, which
 * lets a lookup result be passed in directly.
 */
#include "zor_nn_graph_pass_util.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "zor_nn_factory.h"
#include "zor_nn_graph_base.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"

namespace zor_nn_pass {

zor_nn_node_base* create_op(zor_nn_factory& factory, zor_nn_graph_base& graph, zor_nn_op_type op) {
  zor_nn_node* node = factory.create_node(ZOR_NN_NODE_OP, op);
  if (node == nullptr) return nullptr;
  // Held until the graph owns it, so that unwinding frees it too.
  std::unique_ptr<zor_nn_node_base> held(static_cast<zor_nn_node_base*>(node));
  // If the graph refuses the node, held destroys it on return. On success the graph is the owner
  // and the caller gets a plain pointer it must not delete.
  if (graph.add_node(node) != 0) return nullptr;
  return held.release();
}

unsigned int set_pass_through_pool(zor_nn_prop_container& props) {
  zor_nn_padding same;
  same.type = ZOR_NN_PADDING_SAME;
  // A 1x1 window with stride 1 takes the maximum of one element, so values and size pass
  // unchanged. The operator | runs all three setters even when one fails, in no guaranteed order.
  return props.set_padding(same) | props.set_stride({1, 1, 1, 1}) | props.set_pooling({1, 1, 1, 1});
}

int output_consumers(zor_nn_node_base& node, std::vector<zor_nn_port_base*>& consumers) {
  zor_nn_port_base* out = node.get_port(ZOR_NN_PORT_OUTPUT, 0);
  if (out == nullptr) return ZOR_NN_ERR_INVALID;
  // Ports are appended without clearing the vector, and those found before a null pair port stay
  // in it. The result is a snapshot that does not follow later relinking.
  for (int i = 0; i < out->pair_count(); ++i) {
    zor_nn_port_base* p = out->pair_port(i);
    if (p == nullptr) return ZOR_NN_ERR_INVALID;
    consumers.push_back(p);
  }
  return ZOR_NN_OK;
}

zor_nn_fused_activation cubic_activation_of(zor_nn_op_type op) {
  switch (op) {
    case ZOR_NN_OP_SIGMOID:
      return ZOR_NN_ACTIVATION_SIGMOID;
    case ZOR_NN_OP_TANH:
      return ZOR_NN_ACTIVATION_TANH;
    case ZOR_NN_OP_SWISH:
      return ZOR_NN_ACTIVATION_SWISH;
    case ZOR_NN_OP_HSWISH:
      return ZOR_NN_ACTIVATION_HSWISH;
    case ZOR_NN_OP_LEAKYRELU:
      return ZOR_NN_ACTIVATION_LEAKYRELU;
    default:
      return ZOR_NN_ACTIVATION_NONE;
  }
}

unsigned int carry_cubic_activation(zor_nn_node_base& activation, zor_nn_prop_container& target,
                                    float min, float max) {
  // An op outside the mapping, such as RELU, sets the target's fused activation to NONE.
  unsigned int st = target.set_fused_activation(cubic_activation_of(activation.op_type()));
  if (activation.op_type() == ZOR_NN_OP_LEAKYRELU) {
    st |= target.set_leakyrelu_alpha(activation.prop_container().leakyrelu_alpha());
  }
  zor_nn_float_range range;
  range.min = min;
  range.max = max;
  return st | target.set_cubic_input_range(range);
}

namespace {

template <typename T>
T load(const uint8_t* p) {
  // The storage offset may leave p unaligned for T, so the bytes are copied rather than read
  // through a cast pointer.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

int first_value(const zor_nn_tensor& tensor, float& value) {
  const zor_nn_data_storage& s = tensor.storage();
  if (s.data == nullptr) return ZOR_NN_ERR_INVALID;
  // The data pointer addresses bytes, so the offset counts bytes, not elements.
  const uint8_t* p = s.data + s.offset;
  const zor_nn_quant& q = tensor.quantization();
  const bool is_signed = tensor.data_type() == ZOR_NN_DATA_INT8 ||
                         tensor.data_type() == ZOR_NN_DATA_INT16 ||
                         tensor.data_type() == ZOR_NN_DATA_INT32;
  // 64 bits hold each signed and unsigned 32-bit code without wrapping. Each case below checks the
  // size before loading, and an error return leaves value untouched.
  int64_t code;
  switch (q.type) {
    case ZOR_NN_QUANT_NONE:
      if (s.size < 4) return ZOR_NN_ERR_INVALID;
      value = load<float>(p);
      return ZOR_NN_OK;
    case ZOR_NN_QUANT_TF8:
      if (s.size < 1) return ZOR_NN_ERR_INVALID;
      // Signedness changes the result: the byte 0xFE is -2 when signed and 254 when unsigned.
      code = is_signed ? int64_t{load<int8_t>(p)} : int64_t{load<uint8_t>(p)};
      break;
    case ZOR_NN_QUANT_TF16:
      if (s.size < 2) return ZOR_NN_ERR_INVALID;
      code = is_signed ? int64_t{load<int16_t>(p)} : int64_t{load<uint16_t>(p)};
      break;
    case ZOR_NN_QUANT_TF32:
      if (s.size < 4) return ZOR_NN_ERR_INVALID;
      code = is_signed ? int64_t{load<int32_t>(p)} : int64_t{load<uint32_t>(p)};
      break;
    default:
      return ZOR_NN_ERR_INVALID;
  }
  // The offset is added, so it is the negated zero point: scale 0.5, offset -128 and code 130 give
  // 0.5 * (130 - 128) = 1.0.
  value = q.tf.scale * static_cast<float>(code + q.tf.offset);
  return ZOR_NN_OK;
}

bool same_shape(const zor_nn_tensor& a, const zor_nn_tensor& b) { return a.shape() == b.shape(); }

bool is_op(const zor_nn_node_base* node, zor_nn_op_type op) {
  return node != nullptr && node->type() == ZOR_NN_NODE_OP && node->op_type() == op;
}

bool is_eltwise_add_sub(const zor_nn_node_base* node) {
  return is_op(node, ZOR_NN_OP_ELEMENTWISE_ADD) || is_op(node, ZOR_NN_OP_ELEMENTWISE_SUB);
}

bool is_eltwise(const zor_nn_node_base* node) {
  return is_eltwise_add_sub(node) || is_op(node, ZOR_NN_OP_ELEMENTWISE_MUL);
}

bool is_graph_input(const zor_nn_node_base* node) {
  return node != nullptr && node->type() == ZOR_NN_NODE_INPUT;
}

bool is_constant(const zor_nn_node_base* node) {
  return node != nullptr && node->type() == ZOR_NN_NODE_CONSTANT_DATA;
}

}  // namespace zor_nn_pass
