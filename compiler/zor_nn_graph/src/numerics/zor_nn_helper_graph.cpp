/*
 * Helpers that query and modify a graph, its nodes and their tensors. Lookups go from a node
 * through a bounds-checked port to its tensor or to the node at the other end. Tensor copies
 * allocate storage from a shape and layout, then either convert the data or copy the bytes.
 * Requantization by name or id resolves the nodes and hands them to requant_node(), while
 * update_graph_signedness() walks the graph itself. Most failures come back as a status, false or
 * null, and the operations that modify a graph do not roll back what they have already changed.
 */
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>

#include "zor_nn_factory.h"
#include "zor_nn_graph.h"
#include "zor_nn_graph_traverser_dftop.h"
#include "zor_nn_helper.h"
#include "zor_nn_logging.h"
#include "zor_nn_node.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"
#include "zor_nn_tensor_base.h"
#include "zor_nn_tensor_copy.h"
#include "zor_nn_tensor_util.h"
#include "zor_nn_tensor_util_data.h"

namespace {

// Gives null for an index outside the node's ports, so callers can pass an index unchecked and
// test only the result.
zor_nn_port_base* port_of(zor_nn_node& node, zor_nn_port_type type, int index) {
  if (index < 0 || index >= node.port_count(type)) return nullptr;
  return node.port(type, index);
}

// Channels appear twice in this order: once for the 32 channels within a block and once for the
// count of blocks. alloc_tensor() lays such tensors out differently from all other orders.
bool is_blocked_order(const zor_nn_tensor_layout& l) {
  return l.size() == 4 && l[0] == ZOR_NN_DIM_C && l[1] == ZOR_NN_DIM_W && l[2] == ZOR_NN_DIM_C &&
         l[3] == ZOR_NN_DIM_H;
}

}  // namespace

zor_nn_tensor* zor_nn_helper::get_tensor(zor_nn_node& node, zor_nn_port_type type, int index) {
  zor_nn_port_base* port = port_of(node, type, index);
  return port == nullptr ? nullptr : port->tensor();
}

zor_nn_node* zor_nn_helper::get_connected_node(zor_nn_node& node, zor_nn_port_type type,
                                               int index) {
  zor_nn_port_base* port = port_of(node, type, index);
  // Only an unambiguous link counts: a port with no peer, or an output feeding several nodes,
  // gives null.
  if (port == nullptr || port->pair_count() != 1) return nullptr;
  zor_nn_port_base* peer = port->pair_port(0);
  return peer == nullptr ? nullptr : peer->owner();
}

// For an operation the answer comes from the node on the other end of the port; for a constant
// node only output 0 is a valid question. Other node types, and ports without exactly one peer,
// succeed with is_constant false, so the status has to be checked separately from the flag.
unsigned int zor_nn_helper::is_constant_tensor(zor_nn_node& node, zor_nn_port_type type, int index,
                                               bool& is_constant) {
  is_constant = false;
  if (node.type() == ZOR_NN_NODE_OP) {
    zor_nn_port_base* port = port_of(node, type, index);
    if (port == nullptr || port->tensor() == nullptr) return ZOR_NN_ERR_INVALID;
    if (port->pair_count() != 1) return ZOR_NN_OK;
    zor_nn_port_base* peer = port->pair_port(0);
    if (peer == nullptr || peer->owner() == nullptr) return ZOR_NN_ERR_INVALID;
    is_constant = peer->owner()->type() == ZOR_NN_NODE_CONSTANT_DATA;
    return ZOR_NN_OK;
  }
  if (node.type() == ZOR_NN_NODE_CONSTANT_DATA) {
    if (type != ZOR_NN_PORT_OUTPUT || index != 0) return ZOR_NN_ERR_INVALID;
    is_constant = true;
  }
  return ZOR_NN_OK;
}

// Shapes are ordered batch, height, width, channels. Any rank other than 4 is refused and leaves
// the four outputs unset.
unsigned int zor_nn_helper::get_tensor_dims(const zor_nn_tensor& tensor, int& width, int& height,
                                            int& channels, int& batch) {
  const zor_nn_tensor_shape& s = tensor.shape();
  if (s.size() != 4) return ZOR_NN_ERR_INVALID;
  width = s[2];
  height = s[1];
  channels = s[3];
  batch = s[0];
  return ZOR_NN_OK;
}

unsigned int zor_nn_helper::get_tensor_elems(const zor_nn_tensor& tensor, int& count) {
  const zor_nn_tensor_shape& s = tensor.shape();
  if (s.size() != 4) return ZOR_NN_ERR_INVALID;
  // Shapes come from model files: a product beyond int is refused rather than overflowed.
  int64_t n = 1;
  for (int d : s) {
    n *= d;
    // Checking after each factor keeps the next 64-bit product from overflowing. It also means
    // that 65536 x 65536 x 0 x 1 is refused, although its full product is 0.
    if (n > INT32_MAX || n < INT32_MIN) return ZOR_NN_ERR_INVALID;
  }
  count = static_cast<int>(n);
  return ZOR_NN_OK;
}

bool zor_nn_helper::is_same_shape(const zor_nn_tensor& a, const zor_nn_tensor& b) {
  return a.shape() == b.shape();
}

// Rounds up to a multiple of k: for n = 10 and k = 4 the sum 14 loses its remainder 2 and gives
// 12, while n = 8 is returned unchanged. The sum is formed in int, so n + k has to fit.
int zor_nn_helper::ge_num_divisible_by_k(int n, int k) {
  if (k == 0) return n;  // no multiple to round to
  const int sum = n + k;
  return sum % k == 0 ? n : sum - sum % k;
}

bool zor_nn_helper::is_activation_op(zor_nn_op_type op) {
  switch (op) {
    case ZOR_NN_OP_RELU:
    case ZOR_NN_OP_PRELU:
    case ZOR_NN_OP_CLAMP:
    case ZOR_NN_OP_RELUX:
      return true;
    default:
      // The cubic operations are listed only in is_cubic_activation_op(), so one added there
      // counts as an activation here too.
      return is_cubic_activation_op(op);
  }
}

bool zor_nn_helper::is_cubic_activation_op(zor_nn_op_type op) {
  return op == ZOR_NN_OP_SIGMOID || op == ZOR_NN_OP_TANH || op == ZOR_NN_OP_SWISH ||
         op == ZOR_NN_OP_HSWISH || op == ZOR_NN_OP_LEAKYRELU;
}

// Covers the same five functions as is_cubic_activation_op(), but for activations fused into
// another operation; the two lists use different enums and have to be kept in step by hand.
bool zor_nn_helper::is_cubic_activation_fused(zor_nn_fused_activation act) {
  return act == ZOR_NN_ACTIVATION_TANH || act == ZOR_NN_ACTIVATION_SIGMOID ||
         act == ZOR_NN_ACTIVATION_SWISH || act == ZOR_NN_ACTIVATION_HSWISH ||
         act == ZOR_NN_ACTIVATION_LEAKYRELU;
}

bool zor_nn_helper::is_convolution_family(zor_nn_op_type op) {
  return op == ZOR_NN_OP_CONV2D || op == ZOR_NN_OP_DEPTHWISE_CONV2D || op == ZOR_NN_OP_DECONV ||
         op == ZOR_NN_OP_DEPTHWISE_DECONV || op == ZOR_NN_OP_FULLY_CONNECTED;
}

bool zor_nn_helper::if_support_requant(zor_nn_node& node) {
  switch (node.op_type()) {
    case ZOR_NN_OP_AVGPOOL:
    case ZOR_NN_OP_MAXPOOL:
    case ZOR_NN_OP_ELEMENTWISE_ADD:
    case ZOR_NN_OP_ELEMENTWISE_SUB:
    case ZOR_NN_OP_ELEMENTWISE_MUL:
    case ZOR_NN_OP_RESIZE_BILINEAR:
    case ZOR_NN_OP_RELU:
    case ZOR_NN_OP_PRELU:
      return true;
    case ZOR_NN_OP_FULLY_CONNECTED:
      return true;
    default:
      return is_convolution_family(node.op_type());
  }
}

// True when the pooling window spans the whole height and width of input 0. Window and shape share
// their indices, 1 for height and 2 for width; a missing tensor or a window without four entries
// gives false.
bool zor_nn_helper::is_global_pooling(zor_nn_node& node) {
  if (node.op_type() != ZOR_NN_OP_AVGPOOL && node.op_type() != ZOR_NN_OP_MAXPOOL) return false;
  const zor_nn_tensor* t = get_tensor(node, ZOR_NN_PORT_INPUT, 0);
  if (t == nullptr || t->shape().size() < 3) return false;
  const zor_nn_dims_info& window = node.prop_container().pooling();
  return window.size() == 4 && window[2] == t->shape()[2] && window[1] == t->shape()[1];
}

zor_nn_quant_type zor_nn_helper::get_quant_type(const zor_nn_data_type& type) {
  if (type == ZOR_NN_DATA_UINT16) return ZOR_NN_QUANT_TF16;
  if (type == ZOR_NN_DATA_UINT8) return ZOR_NN_QUANT_TF8;
  return ZOR_NN_QUANT_NONE;
}

// Replaces the tensor's storage with a zeroed buffer sized for the given layout. The old buffer is
// released before the shape and layout are checked, so a later failure leaves the tensor without
// data.
unsigned int zor_nn_helper::alloc_tensor(zor_nn_tensor& tensor,
                                         const zor_nn_tensor_layout& layout) {
  zor_nn_data_storage& st = tensor.storage();
  if (st.data != nullptr) {
    // A buffer the tensor does not own cannot be deleted here, and replacing it is refused.
    if (!tensor.data_ownership()) return ZOR_NN_ERR_INVALID;
    delete[] st.data;
    // Clearing the pointer keeps the early returns below from leaving a freed buffer in the
    // storage.
    st.data = nullptr;
  }
  const zor_nn_tensor_shape& shape = tensor.shape();
  if (shape.size() != 4) return ZOR_NN_ERR_INVALID;
  const int elem = tensor.element_size();
  if (elem <= 0) return ZOR_NN_ERR_INVALID;
  zor_nn_data_layout records;
  if (is_blocked_order(layout)) {
    const uint32_t W = static_cast<uint32_t>(shape[2]), H = static_cast<uint32_t>(shape[1]);
    // Rounds the channel count up to whole blocks of 32, so 33 channels take 2 blocks. The
    // addition is done in 64 bits because shape[3] + 31 could overflow an int.
    const uint32_t B = static_cast<uint32_t>((static_cast<int64_t>(shape[3]) + 31) / 32);
    records = {{ZOR_NN_DIM_C, 0, 32, 32},
               {ZOR_NN_DIM_W, 0, W, W},
               {ZOR_NN_DIM_C, 0, B, B},
               {ZOR_NN_DIM_H, 0, H, H}};
  } else {
    for (zor_nn_tensor_shape_dim d : layout) {
      // Keeps shape[d] within the four entries checked above.
      if (d > ZOR_NN_DIM_C) return ZOR_NN_ERR_INVALID;
      const uint32_t n = static_cast<uint32_t>(shape[d]);
      records.push_back({d, 0, n, n});
    }
  }
  // A negative size has already wrapped to a large unsigned value in the records; it is rejected
  // here, before they are used for the byte count or stored.
  for (int v : shape) {
    if (v < 0) return ZOR_NN_ERR_INVALID;
  }
  // The byte count is the element size times every stride, so a blocked layout includes its
  // padding. With one-byte elements, H = 2, W = 3 and C = 33 need 32 * 3 * 2 * 2 = 384 bytes
  // rather than 198.
  uint64_t bytes = static_cast<uint64_t>(elem);
  for (const zor_nn_layout_per_dim& r : records)
    bytes = zor_nn_tensor_data::sat_mul(bytes, r.stride);
  if (bytes > 0xFFFFFFFFu) return ZOR_NN_ERR_ALLOC;  // beyond what a storage size can describe
  st.kind = 0;
  st.offset = 0;
  st.layout = records;
  // The size stays 0 until the buffer exists, so a failed allocation leaves a null pointer
  // together with a zero size.
  st.size = 0;
  // An empty tensor still gets one byte, so its data pointer is not null and cannot be mistaken
  // for unallocated storage.
  uint8_t* buffer = new (std::nothrow) uint8_t[bytes == 0 ? 1 : bytes];
  if (buffer == nullptr) return ZOR_NN_ERR_ALLOC;
  std::memset(buffer, 0, bytes);
  st.data = buffer;
  st.size = static_cast<uint32_t>(bytes);
  tensor.set_data_ownership(true);
  return ZOR_NN_OK;
}

// Creates a tensor with the source's name, shape and layout; the caller owns the result, and null
// means failure. When the types differ, the data is converted under the given quant. When they
// match, the bytes are copied and the source's quantization replaces quant.
zor_nn_tensor* zor_nn_copy_tensor_as(const zor_nn_tensor& source, zor_nn_data_type type,
                                     const zor_nn_quant& quant) {
  // Held until returned, so that unwinding frees it.
  std::unique_ptr<zor_nn_tensor> made(
      zor_nn_factory::get()->create_tensor(source.name(), type, source.shape(), quant));
  if (made == nullptr) return nullptr;
  if (zor_nn_helper::alloc_tensor(*made, source.layout()) != 0) return nullptr;
  if (type != source.data_type()) {
    if (zor_nn_tensor_util::convert(source, *made) != 0) return nullptr;
    return made.release();
  }
  const zor_nn_data_storage& from = source.storage();
  // A raw copy is valid only if the fresh allocation has exactly the source's byte size; a source
  // whose storage size differs from that of its layout is refused.
  if (from.size != made->storage().size || from.data == nullptr) return nullptr;
  // The source may start at an offset inside its buffer, whereas the new storage always starts at
  // 0.
  std::memcpy(made->storage().data, from.data + from.offset, from.size);
  made->set_quantization(source.quantization());
  return made.release();
}

zor_nn_tensor* zor_nn_helper::copy_tensor(const zor_nn_tensor& source,
                                          const zor_nn_data_type& type) {
  zor_nn_quant placeholder;
  placeholder.type = get_quant_type(type);
  placeholder.is_signed = type != ZOR_NN_DATA_FLOAT32;
  placeholder.tf.offset = 0;
  placeholder.tf.scale = 0.0f;
  set_quantized_range(placeholder.tf, placeholder.type, placeholder.is_signed, false);
  return zor_nn_copy_tensor_as(source, type, placeholder);
}

// Returns the total padding for both sides of one dimension. Kernel 3, input 224, output 112,
// stride 2 and dilation 1 give 111 * 2 + 2 * 1 + 1 - 224 = 1. A negative total, where the input
// already covers the windows, becomes 0.
int zor_nn_helper::calculate_same_padding(int kernel, int input, int output, int stride,
                                          int dilation) {
  const int64_t total = static_cast<int64_t>(output - 1) * stride +
                        static_cast<int64_t>(kernel - 1) * dilation + 1 - input;
  return total > 0 ? static_cast<int>(total) : 0;
}

// Judges the whole model by output 0 of its first input node; further inputs are not looked at.
bool zor_nn_helper::is_fixed_model(zor_nn_graph& graph) {
  std::vector<zor_nn_node*> inputs;
  if (graph.get_input_nodes(inputs) != 0 || inputs.empty() || inputs[0] == nullptr) return false;
  const zor_nn_tensor* t = get_tensor(*inputs[0], ZOR_NN_PORT_OUTPUT, 0);
  return t != nullptr && t->quantization().type != ZOR_NN_QUANT_NONE;
}

namespace {

// The data type of a per-tensor kind under a signedness; INVALID for other kinds.
zor_nn_data_type signed_type(zor_nn_quant_type type, bool is_signed) {
  switch (type) {
    case ZOR_NN_QUANT_TF8:
      return is_signed ? ZOR_NN_DATA_INT8 : ZOR_NN_DATA_UINT8;
    case ZOR_NN_QUANT_TF16:
      return is_signed ? ZOR_NN_DATA_INT16 : ZOR_NN_DATA_UINT16;
    case ZOR_NN_QUANT_TF32:
      return is_signed ? ZOR_NN_DATA_INT32 : ZOR_NN_DATA_UINT32;
    default:
      return ZOR_NN_DATA_INVALID;
  }
}

}  // namespace

// Switches the output tensors of the visited nodes to the requested signedness. It stops at the
// first error, and tensors handled before that keep their new settings.
unsigned int zor_nn_helper::update_graph_signedness(zor_nn_graph& graph, bool is_signed) {
  zor_nn_graph_traverser_dftop walk(graph, 1 + 2 + 8);
  const unsigned int st = walk.init();
  if (st != 0) return st;
  for (int i = 0; i < walk.count(); ++i) {
    zor_nn_node_base* node = walk[i];
    zor_nn_tensor* t = node == nullptr ? nullptr : get_tensor(*node, ZOR_NN_PORT_OUTPUT, 0);
    if (t == nullptr) return ZOR_NN_ERR_INVALID;
    zor_nn_quant& q = t->quantization();
    if (q.is_signed == is_signed) continue;
    const zor_nn_data_type dt = signed_type(q.type, is_signed);
    if (dt != ZOR_NN_DATA_INVALID) {
      // The flag is set before re_quantization() so that the parameters are worked out from the
      // existing min and max under the new signedness. The data type follows only once that has
      // succeeded.
      q.is_signed = is_signed;
      const unsigned int rq = re_quantization(q, q.min, q.max, false);
      if (rq != 0) return rq;
      t->set_data_type(dt);
    } else if (q.is_per_channel_quant()) {
      // Per-channel quantization is never switched. Signed symmetric tensors are left as they are
      // even when unsigned was asked for; other per-channel tensors make the call fail.
      if (!q.is_signed || !q.is_symmetric_quant()) return ZOR_NN_ERR_NOT_SUPPORTED;
    }
  }
  return ZOR_NN_OK;
}

// Converts each listed node and, for the two conversions that change weight width, also the
// constant and variable data nodes feeding it. It stops at the first failure, leaving earlier
// nodes converted.
unsigned int zor_nn_helper::requant_node(std::vector<zor_nn_node*>& nodes,
                                         zor_nn_convert_quantization conversion) {
  if (nodes.empty()) return ZOR_NN_ERR_INVALID;
  for (zor_nn_node* listed : nodes) {
    if (listed == nullptr) return ZOR_NN_ERR_INVALID;
    zor_nn_node_base* node = static_cast<zor_nn_node_base*>(listed);
    unsigned int st = node->convert(conversion);
    if (st == 0 && (conversion == ZOR_NN_CONVERT_W8A8_TO_W16A16 ||
                    conversion == ZOR_NN_CONVERT_W16A16_TO_W8A8)) {
      for (int i = 0; st == 0 && i < node->port_count(ZOR_NN_PORT_INPUT); ++i) {
        zor_nn_port_base* port = node->port(ZOR_NN_PORT_INPUT, i);
        // Unconnected inputs are skipped, not treated as errors.
        if (port == nullptr || port->pair_count() != 1 || port->pair_port(0) == nullptr) continue;
        zor_nn_node_base* owner = port->pair_port(0)->owner();
        if (owner == nullptr || (owner->type() != ZOR_NN_NODE_CONSTANT_DATA &&
                                 owner->type() != ZOR_NN_NODE_VARIABLE_DATA)) {
          continue;
        }
        if (conversion == ZOR_NN_CONVERT_W8A8_TO_W16A16) {
          zor_nn_logging::warn("Warn: node %s: potential saturation loss on 16-bit weight\n",
                               node->name());
        }
        st = owner->convert(conversion);
      }
    }
    if (st != 0) return st;
  }
  return ZOR_NN_OK;
}

unsigned int zor_nn_helper::requant_node_by_name(zor_nn_graph& graph,
                                                 std::vector<std::string>& names,
                                                 zor_nn_convert_quantization conversion) {
  if (names.empty()) return ZOR_NN_ERR_INVALID;
  // All names are resolved before anything is converted, so one unknown name leaves the graph
  // unchanged.
  std::vector<zor_nn_node*> nodes;
  for (const std::string& name : names) {
    zor_nn_node* node = graph.get_node_by_name(name);
    if (node == nullptr) {
      zor_nn_logging::error("Error: Invalid node name: %s\n", name);
      return ZOR_NN_ERR_INVALID;
    }
    nodes.push_back(node);
  }
  return requant_node(nodes, conversion);
}

unsigned int zor_nn_helper::requant_node_by_id(zor_nn_graph& graph, std::vector<unsigned int>& ids,
                                               zor_nn_convert_quantization conversion) {
  if (ids.empty()) return ZOR_NN_ERR_INVALID;
  // As with names, one unknown id ends the call before any node is converted.
  std::vector<zor_nn_node*> nodes;
  for (unsigned int id : ids) {
    zor_nn_node* node = graph.get_node_by_id(id);
    if (node == nullptr) {
      zor_nn_logging::error("Error: Invalid node id: %d\n", static_cast<int>(id));
      return ZOR_NN_ERR_INVALID;
    }
    nodes.push_back(node);
  }
  return requant_node(nodes, conversion);
}

bool zor_nn_helper::save(zor_nn_graph& graph, const std::string& path) {
  // Opening truncates an existing file, so its old contents are gone even if serialization then
  // fails.
  std::ofstream os(path.c_str(), std::ios::binary);
  if (!os.is_open()) return false;
  const unsigned int st = graph.serialize(os, true);
  os.close();
  return st == 0;
}

bool zor_nn_helper::restore(zor_nn_graph& graph, const std::string& path) {
  std::ifstream is(path.c_str(), std::ios::binary);
  // A file that cannot be opened leaves the graph untouched.
  if (!is.is_open()) return false;
  const unsigned int st = graph.deserialize(is);
  is.close();
  return st == 0;
}
