/*
 * Builds small value-copying nodes and wires them into a graph that is being transformed. Each
 * insertion follows the same path: a node is created and handed to the graph, its output port gets
 * a tensor modelled on the producer's, and edges are moved so that data runs from the producer
 * through the new node to the consumers. The convolution path also hangs constant nodes on inputs
 * 1 and 2 and then fills their storage. Its order is fixed: output tensor first, then each
 * constant, then that constant's data.
 */
#include "zor_nn_graph_transform_helper.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "zor_nn_factory.h"
#include "zor_nn_graph_base.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"

namespace {

// Each kind doubles as the index of the convolution input port that the constant is connected to,
// so the two values cannot be renumbered on their own.
constexpr int WEIGHTS = 1;
constexpr int BIAS = 2;

zor_nn_padding same_padding() {
  zor_nn_padding p;
  p.type = ZOR_NN_PADDING_SAME;
  return p;
}

// Serves as the stride of both node kinds and as the pool's window. With a 1x1 window moved one
// step at a time, SAME padding adds nothing and height and width carry over.
const zor_nn_dims_info UNIT_DIMS{1, 1, 1, 1};

// Ownership passes to the graph once add_node succeeds, so callers that fail later return without
// deleting the node. A node the graph refuses is freed here by the unique_ptr.
zor_nn_node_base* new_op_node(zor_nn_factory& factory, zor_nn_graph_base& graph,
                              zor_nn_op_type op) {
  zor_nn_node* made = factory.create_node(ZOR_NN_NODE_OP, op);
  if (made == nullptr) return nullptr;
  // Held until the graph owns it, so that unwinding frees it too.
  std::unique_ptr<zor_nn_node_base> held(static_cast<zor_nn_node_base*>(made));
  if (graph.add_node(made) != 0) return nullptr;
  made->set_id(0xFFFFFFFFu);
  return held.release();
}

// Record of a generated constant: a stored integer 1 stands for 1.0.
int const_quant(zor_nn_data_type type, zor_nn_quant& q) {
  q = zor_nn_quant();
  switch (type) {
    case ZOR_NN_DATA_FLOAT32:
      return ZOR_NN_OK;
    case ZOR_NN_DATA_UINT8:
    case ZOR_NN_DATA_INT8:
      q.type = ZOR_NN_QUANT_TF8;
      break;
    case ZOR_NN_DATA_UINT16:
    case ZOR_NN_DATA_INT16:
      q.type = ZOR_NN_QUANT_TF16;
      break;
    default:
      return ZOR_NN_ERR_NOT_SUPPORTED;
  }
  q.is_signed = type == ZOR_NN_DATA_INT8 || type == ZOR_NN_DATA_INT16;
  // A scale of 1 and an offset of 0 make the stored integer equal to the real value, which lets
  // generate_weights_data write a plain 1 for the integer types. FLOAT32 has already returned with
  // the default record.
  zor_nn_helper::re_quantization_delta_offset(q, 1.0f, 0, false);
  return ZOR_NN_OK;
}

// Bytes of a four-dimensional constant; 0 when a dimension is below 1 or the size passes 32 bits.
uint32_t const_bytes(const zor_nn_tensor_shape& shape, int element_size) {
  if (shape.size() != 4 || element_size <= 0) return 0;
  uint64_t bytes = static_cast<uint64_t>(element_size);
  for (int d : shape) {
    if (d < 1) return 0;
    bytes *= static_cast<uint64_t>(d);
    // Checking after each factor keeps the product from wrapping: it is below 2^32 before every
    // multiplication and a dimension is below 2^31, so 64 bits are enough. For example, 65536 x
    // 65536 one-byte elements give 4294967296, one more than the limit, and the result is 0.
    if (bytes > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(bytes);
}

zor_nn_layout_per_dim record(zor_nn_tensor_shape_dim dim, const zor_nn_tensor_shape& shape) {
  const uint32_t n = static_cast<uint32_t>(shape[dim]);
  return zor_nn_layout_per_dim{dim, 0, n, n};
}

// The constant on an input port of a convolution, reached through the port's first peer.
zor_nn_tensor* conv_constant(zor_nn_node_base& conv, int input) {
  // The lookup goes over the edge that create_const_node adds, so the two generate methods can
  // only find their tensor after that call.
  zor_nn_port_base* in = conv.get_port(ZOR_NN_PORT_INPUT, input);
  zor_nn_port_base* peer = in == nullptr ? nullptr : in->pair_port(0);
  return peer == nullptr ? nullptr : peer->tensor();
}

int zero_storage(zor_nn_tensor* t) {
  if (t == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_data_storage& st = t->storage();
  if (st.data == nullptr) return st.size == 0 ? ZOR_NN_OK : ZOR_NN_ERR_INVALID;
  // All-zero bytes read as 0 in each data type const_quant accepts, so one memset serves float and
  // integer bias alike.
  std::memset(st.data + st.offset, 0, st.size);
  return ZOR_NN_OK;
}

}  // namespace

zor_nn_graph_transform_helper::zor_nn_graph_transform_helper(zor_nn_factory& factory)
    : mFactory(factory) {}

zor_nn_graph_transform_helper::~zor_nn_graph_transform_helper() {}

// The maximum of a single element is that element, so values pass through unchanged as long as the
// output has the input's type, shape and quantization. pool_copying takes all three from the
// tensor being copied.
zor_nn_node_base* zor_nn_graph_transform_helper::create_pool_node(zor_nn_graph_base& graph,
                                                                  zor_nn_data_type type,
                                                                  const zor_nn_tensor_shape& shape,
                                                                  const zor_nn_quant& quant) {
  zor_nn_node_base* pool = new_op_node(mFactory, graph, ZOR_NN_OP_MAXPOOL);
  if (pool == nullptr) return nullptr;
  zor_nn_prop_container& props = pool->prop_container();
  if (props.set_padding(same_padding()) != 0 || props.set_stride(UNIT_DIMS) != 0 ||
      props.set_pooling(UNIT_DIMS) != 0)
    return nullptr;
  zor_nn_port_base* out = pool->get_port(ZOR_NN_PORT_OUTPUT, 0);
  if (out == nullptr) return nullptr;
  zor_nn_tensor* t = mFactory.create_tensor("MaxPool", type, shape, quant);
  if (t == nullptr) return nullptr;
  out->set_tensor(t);
  return pool;
}

// A null tensor is refused before any node is made. insert_1x1_maxpool relies on this when its
// port has no producer: it passes null and the graph stays as it was.
int zor_nn_graph_transform_helper::pool_copying(zor_nn_graph_base& graph, zor_nn_tensor* t,
                                                zor_nn_port_base*& in, zor_nn_port_base*& out) {
  if (t == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_node_base* pool = create_pool_node(graph, t->data_type(), t->shape(), t->quantization());
  if (pool == nullptr) return ZOR_NN_ERR_ALLOC;
  in = pool->get_port(ZOR_NN_PORT_INPUT, 0);
  out = pool->get_port(ZOR_NN_PORT_OUTPUT, 0);
  return in == nullptr || out == nullptr ? ZOR_NN_ERR_INVALID : ZOR_NN_OK;
}

int zor_nn_graph_transform_helper::insert_1x1_maxpool_after(zor_nn_graph_base& graph,
                                                            zor_nn_port_base& out) {
  zor_nn_port_base* pool_in = nullptr;
  zor_nn_port_base* pool_out = nullptr;
  const int made = pool_copying(graph, out.tensor(), pool_in, pool_out);
  if (made != 0) return made;
  // The count is read once because the loop relies on remove_edge taking the peer out of the list.
  // For the same reason the loop asks for index 0 each time: with three consumers, a rising index
  // would skip the second one and then run past the end.
  const int consumers = out.pair_count();
  for (int i = 0; i < consumers; ++i) {
    zor_nn_port_base* c = out.pair_port(0);
    if (c == nullptr) return ZOR_NN_ERR_INVALID;
    const int st = static_cast<int>(graph.remove_edge(&out, c) | graph.add_edge(pool_out, c));
    if (st != 0) return st;
  }
  // Connected last, so that the pool's own input is not among the peers the loop moves. Otherwise
  // the pool could end up feeding itself.
  return static_cast<int>(graph.add_edge(&out, pool_in));
}

int zor_nn_graph_transform_helper::insert_1x1_maxpool(zor_nn_graph_base& graph,
                                                      zor_nn_port_base& in) {
  zor_nn_port_base* source = in.pair_port(0);
  zor_nn_port_base* pool_in = nullptr;
  zor_nn_port_base* pool_out = nullptr;
  const int made =
      pool_copying(graph, source == nullptr ? nullptr : source->tensor(), pool_in, pool_out);
  if (made != 0) return made;
  // source cannot be null here, since pool_copying has already refused the null tensor passed in
  // its place. Only this one input port moves; other readers of source keep their edges.
  return static_cast<int>(graph.remove_edge(source, &in) | graph.add_edge(source, pool_in) |
                          graph.add_edge(pool_out, &in));
}

// The constant takes its data type from the target's output tensor, so that tensor must be set
// before the call.
int zor_nn_graph_transform_helper::create_const_node(zor_nn_graph_base& graph,
                                                     zor_nn_node_base& target,
                                                     zor_nn_tensor_shape& shape, int kind) {
  if (kind != WEIGHTS && kind != BIAS) return ZOR_NN_ERR_INVALID;
  zor_nn_node* made = mFactory.create_node(ZOR_NN_NODE_CONSTANT_DATA, ZOR_NN_OP_NOP);
  if (made == nullptr) return ZOR_NN_ERR_ALLOC;
  // Held until the graph owns it, so that unwinding frees it too.
  std::unique_ptr<zor_nn_node_base> held(static_cast<zor_nn_node_base*>(made));
  if (graph.add_node(made) != 0) return ZOR_NN_ERR_ALLOC;
  zor_nn_node_base* node = held.release();
  made->set_id(0xFFFFFFFFu);
  zor_nn_tensor* target_out = zor_nn_helper::get_tensor(target, ZOR_NN_PORT_OUTPUT, 0);
  if (target_out == nullptr) return ZOR_NN_ERR_INVALID;
  const zor_nn_data_type type = target_out->data_type();
  zor_nn_quant q;
  if (const_quant(type, q) != 0) return ZOR_NN_ERR_NOT_SUPPORTED;
  zor_nn_tensor* t = mFactory.create_tensor(kind == WEIGHTS ? "Weights" : "Bias", type, shape, q);
  if (t == nullptr) return ZOR_NN_ERR_ALLOC;
  zor_nn_port_base* out = node->get_port(ZOR_NN_PORT_OUTPUT, 0);
  zor_nn_port_base* in = target.get_port(ZOR_NN_PORT_INPUT, kind);
  // The size is worked out in 64 bits before anything is allocated: a shape that does not give
  // four dimensions of at least 1 within 32 bits of bytes is refused like an empty one.
  const uint32_t bytes = const_bytes(shape, t->element_size());
  if (out == nullptr || in == nullptr || shape.empty() || bytes == 0) {
    delete t;
    return ZOR_NN_ERR_INVALID;
  }
  uint8_t* data = new (std::nothrow) uint8_t[bytes];
  if (data == nullptr) {
    delete t;
    return ZOR_NN_ERR_ALLOC;
  }
  zor_nn_data_storage& st = t->storage();
  st.data = data;
  st.offset = 0;
  st.size = bytes;
  // The buffer now belongs to the tensor, and the next line puts the tensor on its port. Up to
  // this point each refusal has to delete t itself.
  t->set_data_ownership(true);
  out->set_tensor(t);
  if (kind == WEIGHTS) {
    // C comes first for weights, in line with generate_weights_data, where neighbouring elements
    // belong to neighbouring input channels and a step of shape[3] elements reaches the next
    // output channel.
    st.layout = {record(ZOR_NN_DIM_C, shape), record(ZOR_NN_DIM_W, shape),
                 record(ZOR_NN_DIM_H, shape), record(ZOR_NN_DIM_N, shape)};
  } else {
    st.layout = {record(ZOR_NN_DIM_N, shape), record(ZOR_NN_DIM_C, shape),
                 record(ZOR_NN_DIM_W, shape), record(ZOR_NN_DIM_H, shape)};
  }
  return static_cast<int>(graph.add_edge(out, in));
}

// Treats the weights as a table with one row per output channel and shape[3] columns, one per
// input channel. A single 1 in a row makes that output channel a copy of one input channel. Groups
// start at input columns that are multiples of 32, so the columns between the end of one group and
// the start of the next are skipped, which packs the groups together in the output.
int zor_nn_graph_transform_helper::generate_weights_data(zor_nn_node_base& conv,
                                                         std::vector<std::vector<int>>& groups) {
  zor_nn_tensor* t = conv_constant(conv, WEIGHTS);
  if (t == nullptr || t->shape().size() < 4) return ZOR_NN_ERR_INVALID;
  const int64_t channels = t->shape()[3];
  const int size = t->element_size();
  zor_nn_data_storage& st = t->storage();
  const zor_nn_data_type type = t->data_type();
  const bool supported = type == ZOR_NN_DATA_FLOAT32 || type == ZOR_NN_DATA_UINT8 ||
                         type == ZOR_NN_DATA_INT8 || type == ZOR_NN_DATA_UINT16 ||
                         type == ZOR_NN_DATA_INT16;
  if (!supported || size <= 0 || st.data == nullptr) return ZOR_NN_ERR_INVALID;
  // Counted in elements, as the positions in ones are, not in bytes.
  const int64_t count = st.size / size;
  // Every position is worked out and checked before the first byte is written.
  std::vector<int64_t> ones;
  int64_t k = 0;
  for (const std::vector<int>& group : groups) {
    if (group.size() < 4) return ZOR_NN_ERR_INVALID;
    const int g = group[3];
    for (int i = 0; i < g; ++i) {
      if (k < 0 || k >= count) return ZOR_NN_ERR_INVALID;
      ones.push_back(k);
      // One row down and one column to the right. With 3 input channels and one group of 3, the
      // ones land at 0, 4 and 8 of the 9 elements.
      k += channels + 1;
    }
    // Moves on to the next multiple of 32 columns within the same row. With 64 input channels and
    // two groups of 3, the first group uses 0, 65 and 130 and leaves k at 195; adding 29 gives
    // 224, which is row 3, column 32. After the last group k may lie past the storage, which is no
    // error because k is checked only when a 1 is placed.
    if (g % 32 != 0) k += 32 - (g % 32);
  }
  uint8_t* base = st.data + st.offset;
  std::memset(base, 0, static_cast<size_t>(count) * static_cast<size_t>(size));
  // memcpy writes the wider types because base is a byte pointer plus an offset and need not be
  // aligned for them.
  for (int64_t at : ones) {
    const size_t i = static_cast<size_t>(at);
    if (type == ZOR_NN_DATA_FLOAT32) {
      const float one = 1.0f;
      std::memcpy(base + i * 4, &one, sizeof(one));
    } else if (size == 1) {
      base[i] = 1;
    } else {
      const uint16_t one = 1;
      std::memcpy(base + i * 2, &one, sizeof(one));
    }
  }
  return ZOR_NN_OK;
}

int zor_nn_graph_transform_helper::generate_bias_data(zor_nn_node_base& conv) {
  return zero_storage(conv_constant(conv, BIAS));
}

int zor_nn_graph_transform_helper::insert_1x1_conv2d(zor_nn_graph_base& graph,
                                                     zor_nn_node_base& producer,
                                                     std::vector<zor_nn_port_base*>& consumers,
                                                     std::vector<std::vector<int>>& groups,
                                                     int out_channels, int in_channels) {
  zor_nn_node_base* conv = new_op_node(mFactory, graph, ZOR_NN_OP_CONV2D);
  if (conv == nullptr) return ZOR_NN_ERR_ALLOC;
  const int props = static_cast<int>(conv->prop_container().set_padding(same_padding()) |
                                     conv->prop_container().set_stride(UNIT_DIMS));
  if (props != 0) return props;
  zor_nn_port_base* source = producer.get_port(ZOR_NN_PORT_OUTPUT, 0);
  zor_nn_tensor* from = source == nullptr ? nullptr : source->tensor();
  zor_nn_port_base* conv_in = conv->get_port(ZOR_NN_PORT_INPUT, 0);
  zor_nn_port_base* conv_out = conv->get_port(ZOR_NN_PORT_OUTPUT, 0);
  if (from == nullptr || conv_in == nullptr || conv_out == nullptr) return ZOR_NN_ERR_INVALID;
  // The channel count goes into the fourth entry, so a shorter shape is refused like an empty one.
  if (from->shape().size() < 4) return ZOR_NN_ERR_INVALID;
  // This is a copy, so changing the channel count leaves the producer's tensor as it is. The
  // quantization can be reused because the output values are input values.
  zor_nn_tensor_shape shape = from->shape();
  shape[3] = out_channels;
  zor_nn_tensor* t =
      mFactory.create_tensor("Conv2D", from->data_type(), shape, from->quantization());
  if (t == nullptr) return ZOR_NN_ERR_ALLOC;
  // Has to happen before the constants are made, since create_const_node reads the data type from
  // this tensor.
  conv_out->set_tensor(t);
  int st = ZOR_NN_OK;
  for (zor_nn_port_base* c : consumers) {
    if (c == nullptr || c->owner() == nullptr) {
      st = ZOR_NN_ERR_INVALID;
      break;
    }
    st = static_cast<int>(graph.remove_edge(source, c) | graph.add_edge(conv_out, c));
    // A failed move ends the loop but not the method: the steps below still run, and the or-ed
    // status stays nonzero. A nonzero result therefore says that something failed, not which step.
    if (st != 0) break;
  }
  st |= static_cast<int>(graph.add_edge(source, conv_in));
  // The last entry becomes the row length in generate_weights_data; 3 output and 3 input channels
  // give a table of 9 weights.
  zor_nn_tensor_shape weights{out_channels, 1, 1, in_channels};
  st |= create_const_node(graph, *conv, weights, WEIGHTS);
  st |= generate_weights_data(*conv, groups);
  // One value per output channel, written with four dimensions because const_bytes refuses any
  // other number.
  zor_nn_tensor_shape bias{out_channels, 1, 1, 1};
  st |= create_const_node(graph, *conv, bias, BIAS);
  st |= generate_bias_data(*conv);
  return st;
}

// The ports are gathered in a list first because the other overload changes the peer lists walked
// here. A consumer that reads the producer through several ports has each of them listed. When
// nothing matches, the convolution is still built, with no consumers.
int zor_nn_graph_transform_helper::insert_1x1_conv2d(zor_nn_graph_base& graph,
                                                     zor_nn_node_base& producer,
                                                     zor_nn_node_base* consumer,
                                                     std::vector<std::vector<int>>& groups,
                                                     int out_channels, int in_channels) {
  std::vector<zor_nn_port_base*> ports;
  for (int i = 0; i < producer.port_count(ZOR_NN_PORT_OUTPUT); ++i) {
    zor_nn_port_base* out = producer.get_port(ZOR_NN_PORT_OUTPUT, i);
    if (out == nullptr) continue;
    for (int k = 0; k < out->pair_count(); ++k) {
      zor_nn_port_base* p = out->pair_port(k);
      if (p == nullptr || p->owner() == nullptr) return ZOR_NN_ERR_INVALID;
      if (consumer == nullptr || p->owner() == consumer) ports.push_back(p);
    }
  }
  return insert_1x1_conv2d(graph, producer, ports, groups, out_channels, in_channels);
}
