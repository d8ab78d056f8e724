/*
 * Creates the nodes, graphs and tensors of a network and hands them to the caller, who then owns
 * them. Op nodes are table driven: create_node passes the op type to create_op_node, which looks
 * up the node class, port counts and extra properties in OP_TABLE, and the node is initialised
 * before it is returned. Tensors get an id from a shared counter that skips reserved ids; one
 * mutex guards both the counter and the reserved set. Ids have to be reserved before the tensors
 * that must avoid them are created.
 */
#include "zor_nn_factory_base.h"

#include <memory>
#include <new>

#include "zor_nn_graph_base.h"
#include "zor_nn_logging.h"
#include "zor_nn_node_activation.h"
#include "zor_nn_node_const.h"
#include "zor_nn_node_conv2d.h"
#include "zor_nn_node_dynamic.h"
#include "zor_nn_node_elementwise_op.h"
#include "zor_nn_node_generic.h"
#include "zor_nn_node_gru.h"
#include "zor_nn_node_input.h"
#include "zor_nn_node_lstm.h"
#include "zor_nn_node_one_aux.h"
#include "zor_nn_node_output.h"
#include "zor_nn_node_pool.h"
#include "zor_nn_node_reshape.h"
#include "zor_nn_node_rnn.h"
#include "zor_nn_node_uniseq_lstm.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor_base.h"

namespace {

// Selects the constructor call in create_op_node; a new kind needs a case there, or its ops yield
// null.
enum node_kind : uint8_t {
  K_DYNAMIC,
  K_GENERIC,
  K_CONV2D,
  K_POOL,
  K_ELTWISE,
  K_RESHAPE,
  K_ACTIVATION,
  K_ONE_AUX,
  K_RNN,
  K_GRU,
  K_LSTM,
  K_UNISEQ_LSTM,
};

// Node class of an op type, port counts of the generic class, and the properties the factory
// enables on top of those the class enables itself (one bit per zor_nn_op_prop).
struct op_entry {
  node_kind kind;
  // Read for K_GENERIC only; the other classes are constructed without port counts, so their rows
  // hold 0.
  uint8_t n_in;
  uint8_t n_out;
  // Applied only for the kinds that go through with_props: dynamic, generic, activation and
  // one-aux. A bit set in a row of another kind has no effect.
  uint32_t props;
};

// The bit position is the property number, so P(3) | P(4) is 8 + 16 = 24. Numbers must stay below
// 32 to fit the mask.
constexpr uint32_t P(unsigned int prop) { return 1u << prop; }

// Indexed directly by op type, so rows must stay in enumeration order; the numbers at the row ends
// help to check this. A missing last row would be zero-filled and silently become K_DYNAMIC with
// no properties.
constexpr op_entry OP_TABLE[ZOR_NN_OP_INVALID] = {
    {K_DYNAMIC, 0, 0, 0},              // 0 UNKNOWN
    {K_GENERIC, 1, 1, 0},              // 1 NOP
    {K_CONV2D, 0, 0, 0},               // 2 CONV2D
    {K_CONV2D, 0, 0, 0},               // 3 DEPTHWISE_CONV2D
    {K_CONV2D, 0, 0, 0},               // 4 DECONV
    {K_CONV2D, 0, 0, 0},               // 5 DEPTHWISE_DECONV
    {K_POOL, 0, 0, 0},                 // 6 AVGPOOL
    {K_POOL, 0, 0, 0},                 // 7 MAXPOOL
    {K_DYNAMIC, 0, 0, P(3)},           // 8 CONCAT
    {K_ELTWISE, 0, 0, 0},              // 9 ELEMENTWISE_ADD
    {K_ELTWISE, 0, 0, 0},              // 10 ELEMENTWISE_SUB
    {K_ELTWISE, 0, 0, 0},              // 11 ELEMENTWISE_MUL
    {K_CONV2D, 0, 0, 0},               // 12 FULLY_CONNECTED
    {K_GENERIC, 1, 1, P(1) | P(9)},    // 13 RESIZE_BILINEAR
    {K_RESHAPE, 0, 0, 0},              // 14 RESHAPE
    {K_ACTIVATION, 0, 0, 0},           // 15 RELU
    {K_ONE_AUX, 0, 0, P(7)},           // 16 PRELU
    {K_GENERIC, 1, 1, P(3) | P(4)},    // 17 SOFTMAX
    {K_GENERIC, 1, 1, 0},              // 18 QUANTIZE
    {K_GENERIC, 1, 1, P(8)},           // 19 REQUANTIZE
    {K_GENERIC, 1, 1, 0},              // 20 DEQUANTIZE
    {K_ONE_AUX, 0, 0, 0},              // 21 BIAS_ADD
    {K_GENERIC, 1, 1, P(1)},           // 22 PAD
    {K_GENERIC, 1, 1, 0},              // 23 MIN
    {K_GENERIC, 1, 1, 0},              // 24 MAX
    {K_GENERIC, 1, 1, 0},              // 25 DEPTH2SPACE
    {K_GENERIC, 1, 1, P(8)},           // 26 CLAMP
    {K_GENERIC, 3, 1, 0},              // 27 BATCHNORM
    {K_GENERIC, 1, 1, P(1) | P(9)},    // 28 RESIZE_NEAREST_NEIGHBOR
    {K_ACTIVATION, 0, 0, 0},           // 29 RELUX
    {K_ACTIVATION, 0, 0, 0},           // 30 SIGMOID
    {K_ACTIVATION, 0, 0, 0},           // 31 TANH
    {K_ACTIVATION, 0, 0, 0},           // 32 SWISH
    {K_ACTIVATION, 0, 0, 0},           // 33 HSWISH
    {K_GENERIC, 1, 1, P(16)},          // 34 PERMUTE
    {K_GENERIC, 1, 1, P(3)},           // 35 ARGMAX
    {K_GENERIC, 1, 1, P(3)},           // 36 ARGMIN
    {K_ACTIVATION, 0, 0, 0},           // 37 LEAKYRELU
    {K_GENERIC, 1, 1, P(18) | P(19)},  // 38 REDUCE
    {K_GENERIC, 1, 1, 0},              // 39 LAYOUT_CONVERT
    {K_GENERIC, 1, 1, 0},              // 40 LOG
    {K_GENERIC, 2, 1, 0},              // 41 POW
    {K_GENERIC, 1, 1, 0},              // 42 SQRT
    {K_GENERIC, 1, 1, 0},              // 43 EXP
    {K_GENERIC, 1, 1, P(1) | P(18)},   // 44 SQUEEZE
    {K_GENERIC, 1, 1, P(20)},          // 45 SLICE
    {K_RNN, 0, 0, 0},                  // 46 RNN
    {K_GENERIC, 1, 1, P(1) | P(18)},   // 47 UNSQUEEZE
    {K_GRU, 0, 0, 0},                  // 48 GRU
    {K_ELTWISE, 0, 0, 0},              // 49 ELEMENTWISE_DIV
    {K_GENERIC, 1, 1, P(18)},          // 50 TRANSPOSE
    {K_LSTM, 0, 0, 0},                 // 51 LSTM
    {K_GENERIC, 2, 1, 0},              // 52 MATMUL
    {K_GENERIC, 3, 1, 0},              // 53 GEMM
    {K_GENERIC, 1, 1, 0},              // 54 SPACE2DEPTH
    {K_GENERIC, 1, 1, P(3) | P(4)},    // 55 LOGSOFTMAX
    {K_UNISEQ_LSTM, 0, 0, 0},          // 56 UNISEQ_LSTM
    {K_ACTIVATION, 0, 0, P(24)},       // 57 HARDTANH
    {K_GENERIC, 1, 1, 0},              // 58 MAXOUT
    {K_GENERIC, 1, 1, P(22)},          // 59 FRAMER
    {K_GENERIC, 2, 1, P(1) | P(3)},    // 60 GATHER
    {K_GENERIC, 1, 1, 0},              // 61 INNER_PRODUCT
    {K_GENERIC, 1, 1, 0},              // 62 INPUT_NORMALIZE
    {K_GENERIC, 1, 1, 0},              // 63 FEATURE_NORMALIZE
    {K_GENERIC, 1, 1, 0},              // 64 CONSTANT
    {K_GENERIC, 1, 1, 0},              // 65 FEATURE
    {K_GENERIC, 1, 1, 0},              // 66 SHAPE
    {K_GENERIC, 1, 1, 0},              // 67 ACCUMULATE
    {K_CONV2D, 0, 0, 0},               // 68 CONV1D
    {K_GENERIC, 1, 1, P(23)},          // 69 CLIP
    {K_GENERIC, 1, 1, 0},              // 70 SVDRNN
    {K_GENERIC, 1, 1, P(1) | P(25)},   // 71 CONSTANT_FILL
    {K_GENERIC, 1, 1, 0},              // 72 SMMOP
    {K_GENERIC, 1, 1, 0},              // 73 FSTOP
    {K_GENERIC, 1, 1, 0},              // 74 HMMOP
    {K_GENERIC, 1, 1, 0},              // 75 CLP
    {K_GENERIC, 1, 1, 0},              // 76 PCEN
    {K_POOL, 0, 0, 0},                 // 77 GLOBAL_AVERAGE_POOL
};

// Takes ownership of the node and gives it back with the masked properties enabled; being a
// template, it keeps the concrete type, which the PRELU branch needs. A null from a failed
// allocation passes straight through.
template <typename Kind>
Kind* with_props(Kind* node, uint32_t props) {
  if (node == nullptr) return nullptr;
  // Held until returned, so that unwinding frees it.
  std::unique_ptr<Kind> held(node);
  // For SOFTMAX the mask is 24, so only ids 3 and 4 are enabled.
  for (unsigned int id = 0; id < ZOR_NN_PROP_INVALID; ++id) {
    if (props & P(id)) node->enable_property(static_cast<zor_nn_op_prop>(id));
  }
  return held.release();
}

}  // namespace

zor_nn_factory_base::zor_nn_factory_base() { mReservedIds.max_load_factor(1.0f); }

zor_nn_factory_base::~zor_nn_factory_base() {}

// Returns a node on which init() has not been called yet; create_node does that.
zor_nn_node_base* zor_nn_factory_base::create_op_node(zor_nn_op_type op) {
  // Compared as unsigned so that a value read as -1 is refused too.
  if (static_cast<uint32_t>(op) >= ZOR_NN_OP_INVALID) {
    zor_nn_logging::error("not supported op code");
    return nullptr;
  }
  const op_entry& e = OP_TABLE[op];
  switch (e.kind) {
    case K_DYNAMIC:
      return with_props(new (std::nothrow) zor_nn_node_dynamic(op), e.props);
    case K_GENERIC:
      return with_props(new (std::nothrow) zor_nn_node_generic(op, e.n_in, e.n_out), e.props);
    case K_CONV2D:
      return new (std::nothrow) zor_nn_node_conv2d(op);
    case K_POOL:
      return new (std::nothrow) zor_nn_node_pool(op);
    case K_ELTWISE:
      return new (std::nothrow) zor_nn_node_elementwise_op(op);
    case K_RESHAPE:
      return new (std::nothrow) zor_nn_node_reshape();
    case K_ACTIVATION:
      return with_props(new (std::nothrow) zor_nn_node_activation(op), e.props);
    case K_ONE_AUX: {
      // Held because setting the activation could throw after the node exists. BIAS_ADD shares
      // this class and leaves with the activation untouched.
      std::unique_ptr<zor_nn_node_one_aux> node(
          with_props(new (std::nothrow) zor_nn_node_one_aux(op), e.props));
      if (node != nullptr && op == ZOR_NN_OP_PRELU) {
        node->prop_container().set_fused_activation(ZOR_NN_ACTIVATION_PRELU);
      }
      return node.release();
    }
    case K_RNN:
      return new (std::nothrow) zor_nn_node_rnn();
    case K_GRU:
      return new (std::nothrow) zor_nn_node_gru();
    case K_LSTM:
      return new (std::nothrow) zor_nn_node_lstm();
    case K_UNISEQ_LSTM:
      return new (std::nothrow) zor_nn_node_uniseq_lstm();
  }
  return nullptr;
}

// The op argument matters for ZOR_NN_NODE_OP alone and is ignored for the other types.
zor_nn_node* zor_nn_factory_base::create_node(zor_nn_node_type type, zor_nn_op_type op) {
  zor_nn_node_base* node = nullptr;
  switch (type) {
    case ZOR_NN_NODE_INPUT:
      node = new (std::nothrow) zor_nn_node_input();
      break;
    case ZOR_NN_NODE_OUTPUT:
      node = new (std::nothrow) zor_nn_node_output();
      break;
    case ZOR_NN_NODE_OP:
      node = create_op_node(op);
      break;
    case ZOR_NN_NODE_CONSTANT_DATA:
      node = new (std::nothrow) zor_nn_node_const();
      break;
    // Variable data nodes end here as well as invalid types.
    default:
      return nullptr;
  }
  if (node == nullptr) return nullptr;
  // From here a failing or throwing init() deletes the node, so a returned node is always an
  // initialised one.
  std::unique_ptr<zor_nn_node_base> held(node);
  if (node->init() != 0) return nullptr;
  return held.release();
}

zor_nn_graph* zor_nn_factory_base::create_graph(const std::string& name) {
  std::unique_ptr<zor_nn_graph_base> graph(new (std::nothrow) zor_nn_graph_base());
  if (graph == nullptr) return nullptr;
  // The name is set only once init() has succeeded; a failure of either frees the graph.
  if (graph->init() != 0 || graph->set_name(name) != 0) return nullptr;
  return graph.release();
}

// Increments before returning, so a counter at 7 hands out 8, and ID_WRAP itself is never handed
// out: the step that reaches it yields 0. The mutex is not recursive, so the caller must not hold
// it.
unsigned int zor_nn_factory_base::next_tensor_id() {
  std::lock_guard<std::mutex> lock(mIdMutex);
  if (++mTensorId == ID_WRAP) {
    zor_nn_logging::warn("Tensor Id wrapped around\n");
    mTensorId = 0;
  }
  return mTensorId;
}

// The reserved ids are process-wide: a model read on one client's thread reserves them while
// another's compilation makes tensors.
bool zor_nn_factory_base::is_valid_id(unsigned int id) {
  std::lock_guard<std::mutex> lock(mIdMutex);
  return mReservedIds.count(id) == 0;
}

zor_nn_tensor* zor_nn_factory_base::create_tensor(const std::string& name, zor_nn_data_type type,
                                                  const zor_nn_tensor_shape& shape,
                                                  const zor_nn_quant& quant) {
  zor_nn_tensor_base* tensor = new (std::nothrow) zor_nn_tensor_base(name, type, shape, quant);
  if (tensor == nullptr) return nullptr;
  // Draws until an unreserved id turns up: with the counter at 7 and ids 8 and 9 reserved, the
  // tensor gets 10.
  unsigned int id = next_tensor_id();
  while (!is_valid_id(id)) id = next_tensor_id();
  tensor->set_id(id);
  return tensor;
}

// Affects tensors created later; ids already given out are not looked at. Reserving an id twice
// still succeeds.
unsigned int zor_nn_factory_base::add_reserve_id(unsigned int id) {
  std::lock_guard<std::mutex> lock(mIdMutex);
  mReservedIds.insert(id);
  return ZOR_NN_OK;
}

// Leaves the counter alone, so numbering continues from the last id drawn.
unsigned int zor_nn_factory_base::reset_reserved_id() {
  std::lock_guard<std::mutex> lock(mIdMutex);
  mReservedIds.clear();
  return ZOR_NN_OK;
}
