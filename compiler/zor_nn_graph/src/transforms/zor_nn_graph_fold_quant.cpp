/*
 * Folds a bias addition and the requantise or quantise after it into the convolution, depthwise
 * convolution or fully connected node in front. transform() makes two sweeps, first over chains
 * with a quantise ahead of the bias addition, then over chains without one. Both go through
 * fold(), which picks the nodes by position, lets merge_into_conv2d() rewire the graph and then
 * has remove_nodes() drop what is left over. The second sweep matches afresh, so it sees the graph
 * as the first one left it.
 */
#include "zor_nn_graph_fold_quant.h"

#include "zor_nn_graph_base.h"
#include "zor_nn_graph_matcher.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"

namespace {

typedef zor_nn_graph_pattern pat;
constexpr uint32_t OP = ZOR_NN_NODE_OP;

const pat CONVOLUTION({{OP, ZOR_NN_OP_CONV2D},
                       {OP, ZOR_NN_OP_FULLY_CONNECTED},
                       {OP, ZOR_NN_OP_DEPTHWISE_CONV2D}});
const pat CONSTANT({{ZOR_NN_NODE_CONSTANT_DATA, ZOR_NN_OP_NOP}});

// The constant is the second source, which is why the code below takes it from input 1 of the bias
// addition. The root may be either operation; pick() finds out which.
pat root_over(const pat& bias_source) {
  return pat({{OP, ZOR_NN_OP_REQUANTIZE}, {OP, ZOR_NN_OP_QUANTIZE}},
             {pat({{OP, ZOR_NN_OP_BIAS_ADD}}, {bias_source, CONSTANT})});
}

// Match positions: 0 convolution, 1 quantise, 2 constant, 3 bias addition, 4 root. Has to stay
// below CONVOLUTION and CONSTANT, because objects in one source file are initialised in the order
// they are defined.
const pat WITH_QUANTIZE = root_over(pat({{OP, ZOR_NN_OP_QUANTIZE}}, {CONVOLUTION}));
// Without the quantise the later nodes move up by one: 1 constant, 2 bias addition, 3 root.
const pat WITHOUT_QUANTIZE = root_over(CONVOLUTION);

// Bias addition and root positions: the root follows the bias addition.
constexpr int FIRST_BIAS = 3;
constexpr int SECOND_BIAS = 2;

zor_nn_node_base* base_of(zor_nn_node* n) { return static_cast<zor_nn_node_base*>(n); }

}  // namespace

zor_nn_graph_fold_quant::zor_nn_graph_fold_quant(zor_nn_factory& factory)
    : zor_nn_graph_transform_base(factory, "fold requantize") {}

zor_nn_graph_fold_quant::~zor_nn_graph_fold_quant() {}

int zor_nn_graph_fold_quant::transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher,
                                       bool& changed) {
  std::vector<zor_nn_sub_graph> matches;
  int st = matcher.match(WITH_QUANTIZE, matches);
  if (st != 0) return st;
  begin_removal_record();
  for (zor_nn_sub_graph& sub : matches) {
    // All matches are collected before the first fold, so a later one may hold a node that an
    // earlier fold removed; it must be skipped before its nodes are used.
    if (holds_removed_node(sub)) continue;
    // A refusal before any edit only ends this sweep; a failure after one ends the pass.
    if (refusal(sub, FIRST_BIAS) != 0) break;
    st = transform_conv_q_bias_req(sub, graph);
    if (st != 0) return st;
    changed = true;
  }
  matches.clear();
  st = matcher.match(WITHOUT_QUANTIZE, matches);
  if (st != 0) return st;
  // The new matches come from the current graph, so the record of the first sweep no longer
  // applies to them.
  begin_removal_record();
  for (zor_nn_sub_graph& sub : matches) {
    if (holds_removed_node(sub)) continue;
    // There is no refusal() step in this sweep: an error from the fold ends the pass.
    st = transform_conv_bias_req(sub, graph);
    if (st != 0) return st;
    changed = true;
  }
  return ZOR_NN_OK;
}

// On false, some of the three pointers may be null, so callers must test the result before using
// them.
bool zor_nn_graph_fold_quant::pick(zor_nn_sub_graph& sub, int bias_at, zor_nn_node_base*& conv,
                                   zor_nn_node_base*& bias_add, zor_nn_node_base*& root) {
  conv = subgraph_op_node(sub, 0, -1);
  bias_add = subgraph_op_node(sub, bias_at, ZOR_NN_OP_BIAS_ADD);
  root = subgraph_op_node(sub, bias_at + 1, ZOR_NN_OP_REQUANTIZE);
  if (root == nullptr) root = subgraph_op_node(sub, bias_at + 1, ZOR_NN_OP_QUANTIZE);
  return conv != nullptr && bias_add != nullptr && root != nullptr;
}

// Tests without editing what fold() needs: all three nodes, a connected constant, a free bias port
// and an output tensor on the root. That tensor matters here because merge_into_conv2d() looks at
// it only after adding its first edge.
int zor_nn_graph_fold_quant::refusal(zor_nn_sub_graph& sub, int bias_at) {
  zor_nn_node_base* conv = nullptr;
  zor_nn_node_base* bias_add = nullptr;
  zor_nn_node_base* root = nullptr;
  if (!pick(sub, bias_at, conv, bias_add, root)) return ZOR_NN_ERR_INVALID;
  zor_nn_port_base* bias_in = conv->get_port(ZOR_NN_PORT_INPUT, 2);
  zor_nn_port_base* constant_in = bias_add->get_port(ZOR_NN_PORT_INPUT, 1);
  if (bias_in == nullptr || constant_in == nullptr || constant_in->pair_port(0) == nullptr)
    return ZOR_NN_ERR_INVALID;
  if (bias_in->pair_count() > 0) return ZOR_NN_ERR_INVALID;
  if (zor_nn_helper::get_tensor(*root, ZOR_NN_PORT_OUTPUT, 0) == nullptr) return ZOR_NN_ERR_INVALID;
  return ZOR_NN_OK;
}

int zor_nn_graph_fold_quant::fold(zor_nn_sub_graph& sub, zor_nn_graph_base& graph, int bias_at) {
  zor_nn_node_base* conv = nullptr;
  zor_nn_node_base* bias_add = nullptr;
  zor_nn_node_base* root = nullptr;
  if (!pick(sub, bias_at, conv, bias_add, root)) return ZOR_NN_ERR_INVALID;
  // Merging has to precede removal, since it reads the ports of the bias addition and the root.
  const int st =
      merge_into_conv2d(conv, bias_add, root, graph, root->op_type() == ZOR_NN_OP_REQUANTIZE);
  if (st != 0) return st;
  // Skips position 0, the convolution, which survives the fold; constants are filtered out in
  // remove_nodes().
  std::vector<zor_nn_node_base*> rest(sub.nodes.begin() + 1, sub.nodes.end());
  return remove_nodes(rest, graph, conv);
}

int zor_nn_graph_fold_quant::transform_conv_q_bias_req(zor_nn_sub_graph& sub,
                                                       zor_nn_graph_base& graph) {
  return fold(sub, graph, FIRST_BIAS);
}

int zor_nn_graph_fold_quant::transform_conv_bias_req(zor_nn_sub_graph& sub,
                                                     zor_nn_graph_base& graph) {
  return fold(sub, graph, SECOND_BIAS);
}

// Stops at the first failed removal. With a null target the nodes are removed without their ids
// being recorded.
int zor_nn_graph_fold_quant::remove_nodes(std::vector<zor_nn_node_base*>& nodes,
                                          zor_nn_graph_base& graph, zor_nn_node_base* target) {
  for (zor_nn_node_base* node : nodes) {
    if (node == nullptr || node->type() == ZOR_NN_NODE_CONSTANT_DATA) continue;
    if (target != nullptr) target->append_combined_id(node->id());
    const int st = remove_node(graph, node);
    if (st != 0) return st;
  }
  return ZOR_NN_OK;
}

int zor_nn_graph_fold_quant::merge_into_conv2d(zor_nn_node* conv_node, zor_nn_node* bias_node,
                                               zor_nn_node* root_node, zor_nn_graph_base& graph,
                                               bool requantize) {
  if (conv_node == nullptr || bias_node == nullptr || root_node == nullptr)
    return ZOR_NN_ERR_INVALID;
  zor_nn_node_base* conv = base_of(conv_node);
  zor_nn_node_base* root = base_of(root_node);
  zor_nn_port_base* bias_in = conv->get_port(ZOR_NN_PORT_INPUT, 2);
  zor_nn_port_base* constant_in = base_of(bias_node)->get_port(ZOR_NN_PORT_INPUT, 1);
  if (bias_in == nullptr || constant_in == nullptr) return ZOR_NN_ERR_INVALID;
  // A second source on the bias port would be ambiguous, so a convolution that already has a bias
  // is refused.
  if (bias_in->pair_count() > 0) return ZOR_NN_ERR_INVALID;
  int st = static_cast<int>(graph.add_edge(constant_in->pair_port(0), bias_in));
  bias_in->set_name(constant_in->name());
  zor_nn_port_base* root_out = root->get_port(ZOR_NN_PORT_OUTPUT, 0);
  zor_nn_tensor* t = root_out == nullptr ? nullptr : root_out->tensor();
  if (t == nullptr) return ZOR_NN_ERR_INVALID;
  // A requantise carries the wanted quantisation in its properties, so it is copied onto the
  // output tensor; for a quantise root the tensor keeps its own.
  if (requantize) {
    const zor_nn_quant& q = root->prop_container().quantization();
    t->quantization() = q;
    // Must follow the copy above, which would otherwise overwrite the range set here.
    st |= static_cast<int>(
        zor_nn_helper::set_quantized_range(t->quantization().tf, q.type, q.is_signed, false));
  }
  std::vector<zor_nn_port_base*> consumers;
  for (int i = 0; i < root_out->pair_count(); ++i) consumers.push_back(root_out->pair_port(i));
  zor_nn_port_base* conv_out = conv->get_port(ZOR_NN_PORT_OUTPUT, 0);
  if (conv_out == nullptr) return st | 5;
  // The convolution takes over the root's output tensor, so the consumers moved next read the same
  // tensor as before.
  conv_out->set_tensor(t);
  for (zor_nn_port_base* c : consumers) st |= static_cast<int>(graph.add_edge(conv_out, c));
  return st;
}
