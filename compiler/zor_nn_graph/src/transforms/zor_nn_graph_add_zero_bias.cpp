#include "zor_nn_graph_add_zero_bias.h"

#include <algorithm>
#include <memory>

#include "zor_nn_factory.h"
#include "zor_nn_graph_base.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"
#include "zor_nn_tensor_util.h"

namespace {

const zor_nn_graph_pattern kPattern({{ZOR_NN_NODE_OP, ZOR_NN_OP_CONV2D},
                                     {ZOR_NN_NODE_OP, ZOR_NN_OP_DEPTHWISE_CONV2D},
                                     {ZOR_NN_NODE_OP, ZOR_NN_OP_DECONV},
                                     {ZOR_NN_NODE_OP, ZOR_NN_OP_DEPTHWISE_DECONV}});

// The bias record is per tensor even for per-channel weights: a per-channel record without
// channel data could not be converted later.
zor_nn_quant_type per_tensor_of(zor_nn_quant_type type) {
  switch (type) {
    case ZOR_NN_QUANT_TF8_PerChan:
      return ZOR_NN_QUANT_TF8;
    case ZOR_NN_QUANT_TF16_PerChan:
      return ZOR_NN_QUANT_TF16;
    case ZOR_NN_QUANT_TF32_PerChan:
      return ZOR_NN_QUANT_TF32;
    default:
      return type;
  }
}

}  // namespace

zor_nn_graph_add_zero_bias::zor_nn_graph_add_zero_bias(zor_nn_factory& factory)
    : zor_nn_graph_transform_base(factory, "insert zero bias") {}

int zor_nn_graph_add_zero_bias::transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher,
                                          bool& changed) {
  return transform_matches(matcher, kPattern, changed, false, [&](zor_nn_sub_graph& sub, bool& ch) {
    return transform_subgraph(sub, graph, ch);
  });
}

int zor_nn_graph_add_zero_bias::transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base& graph,
                                                   bool& changed) {
  zor_nn_node_base* node = subgraph_op_node(sub, 0, -1);
  if (node == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_port_base* bias = node->get_port(ZOR_NN_PORT_INPUT, 2);
  if (bias == nullptr) return ZOR_NN_ERR_INVALID;
  if (bias->tensor() != nullptr) return ZOR_NN_OK;
  const int st = insert_zero_bias(graph, *node);
  if (st == 0) changed = true;
  return st;
}

int zor_nn_graph_add_zero_bias::insert_zero_bias(zor_nn_graph_base& graph, zor_nn_node_base& node) {
  zor_nn_tensor* W = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, 1);
  zor_nn_port_base* bias_port = node.get_port(ZOR_NN_PORT_INPUT, 2);
  if (W == nullptr || bias_port == nullptr) return ZOR_NN_ERR_INVALID;
  const zor_nn_tensor_shape& ws = W->shape();
  if (ws.size() != 4) return ZOR_NN_ERR_INVALID;
  // One bias per output channel: dimension 0 of (O, KH, KW, I) weights. Depthwise weights are
  // read as (C, KH, KW, 1) but may be declared (1, KH, KW, C), so their node's output counts
  // the channels; where it is still to be inferred (the partitioner's copy), the larger of the
  // weights' first and last extents does.
  const bool depthwise =
      node.op_type() == ZOR_NN_OP_DEPTHWISE_CONV2D || node.op_type() == ZOR_NN_OP_DEPTHWISE_DECONV;
  int channels = ws[0];
  if (depthwise) {
    zor_nn_tensor* out = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_OUTPUT, 0);
    const bool known = out != nullptr && out->shape().size() == 4 && out->shape()[3] > 0;
    channels = known ? out->shape()[3] : std::max(ws[0], ws[3]);
  }
  if (channels < 1) return ZOR_NN_ERR_INVALID;

  const zor_nn_quant_type qtype = per_tensor_of(W->quantization().type);
  zor_nn_quant q(qtype, 0.0f, 255.0f, false, 0, 1.0f, false);
  if (qtype == ZOR_NN_QUANT_TF16) q.max = 65535.0f;

  zor_nn_node* k = mFactory.create_node(ZOR_NN_NODE_CONSTANT_DATA, ZOR_NN_OP_NOP);
  if (k == nullptr) return ZOR_NN_ERR_ALLOC;
  // Held until the graph owns it, so that unwinding frees it too.
  std::unique_ptr<zor_nn_node_base> held_node(static_cast<zor_nn_node_base*>(k));
  if (graph.add_node(k) != 0) return ZOR_NN_ERR_ALLOC;
  held_node.release();
  k->set_id(0xFFFFFFFFu);
  zor_nn_port_base* kout = k->port(ZOR_NN_PORT_OUTPUT, 0);
  if (kout == nullptr) return ZOR_NN_ERR_INVALID;
  // Held until its port takes it, likewise.
  std::unique_ptr<zor_nn_tensor> t(
      mFactory.create_tensor("inserted_bias", W->data_type(), {1, 1, 1, channels}, q));
  if (t == nullptr) return ZOR_NN_ERR_ALLOC;
  // alloc_tensor zeroes the bytes and gives the tensor ownership of them.
  const unsigned int as =
      zor_nn_helper::alloc_tensor(*t, zor_nn_tensor_util::get_tensor_layout(ZOR_NN_LAYOUT_NHWC));
  if (as != 0) return static_cast<int>(as);
  kout->set_tensor(t.release());
  return static_cast<int>(graph.add_edge(kout, bias_port));
}
