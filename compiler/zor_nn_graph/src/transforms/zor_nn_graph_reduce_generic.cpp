/*
 * Takes nodes that only pass on or convert quantised values out of the graph. transform() makes
 * two sweeps, first over dequantize-quantize pairs and then over single nodes, and matches anew
 * for the second so that it sees the edited graph. Each match goes through transform_subgraph() to
 * a handler, which puts a max pool in front where needed, moves the removed node's output tensor
 * to the producer, bypasses the node and destroys it. That order matters, because the tensor is
 * moved along edges that the bypass cuts.
 */
#include "zor_nn_graph_reduce_generic.h"

#include <vector>

#include "zor_nn_graph_base.h"
#include "zor_nn_graph_matcher.h"
#include "zor_nn_graph_transform_helper.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"

namespace {

typedef zor_nn_graph_pattern pat;
constexpr uint32_t OP = ZOR_NN_NODE_OP;

// The quantize is the root of the pattern and the dequantize its sub-pattern, yet the handlers
// expect the dequantize at position 0 of a match and look for the quantize from the end.
const pat PAIR({{OP, ZOR_NN_OP_QUANTIZE}}, {pat({{OP, ZOR_NN_OP_DEQUANTIZE}})});
// One position with two alternatives: a match holds a single node that is either kind.
const pat SINGLE({{OP, ZOR_NN_OP_NOP}, {OP, ZOR_NN_OP_REQUANTIZE}});

// The producer feeding input port 0 through its first peer, or null.
zor_nn_node_base* producer_of(zor_nn_port_base* in) {
  zor_nn_port_base* peer = in == nullptr ? nullptr : in->pair_port(0);
  return peer == nullptr ? nullptr : peer->owner();
}

// The last node of the match with op type QUANTIZE, or null.
zor_nn_node_base* last_quantize(const zor_nn_sub_graph& sub) {
  // Counts down with i one above the index, as an unsigned index could not go below zero to end
  // the loop.
  for (size_t i = sub.size(); i > 0; --i) {
    zor_nn_node_base* n = sub[i - 1];
    if (n != nullptr && n->op_type() == ZOR_NN_OP_QUANTIZE) return n;
  }
  return nullptr;
}

}  // namespace

zor_nn_graph_reduce_generic::zor_nn_graph_reduce_generic(zor_nn_factory& factory)
    : zor_nn_graph_transform_base(factory, "remove nop + quantize/dequantize pair") {}

zor_nn_graph_reduce_generic::~zor_nn_graph_reduce_generic() {}

int zor_nn_graph_reduce_generic::transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher,
                                           bool& changed) {
  int st = ZOR_NN_OK;
  for (const pat* pattern : {&PAIR, &SINGLE}) {
    std::vector<zor_nn_sub_graph> matches;
    st = matcher.match(*pattern, matches);
    if (st != 0) return st;
    begin_removal_record();
    for (zor_nn_sub_graph& sub : matches) {
      // All matches were collected before the first edit, so a later one can hold a node that an
      // earlier one destroyed. It must be skipped before its pointers are followed.
      if (holds_removed_node(sub)) continue;
      // A pair refused before any edit only ends its sweep, as any first-sweep failure did;
      // a failure after an edit ends the pass.
      if (pattern == &PAIR && pair_refusal(sub) != 0) break;
      st = transform_subgraph(sub, graph, changed);
      if (st != 0) return st;
    }
  }
  return st;
}

// Position 0 decides alone, which is why a pair is recognised by its dequantize. Any other kind
// there is an error.
int zor_nn_graph_reduce_generic::transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base& graph,
                                                    bool& changed) {
  zor_nn_node_base* node = subgraph_op_node(sub, 0, -1);
  if (node == nullptr) return ZOR_NN_ERR_INVALID;
  switch (node->op_type()) {
    case ZOR_NN_OP_DEQUANTIZE:
      return transform_dequantize_quantize(sub, graph, changed);
    case ZOR_NN_OP_REQUANTIZE:
      return transform_requantize(sub, graph, changed);
    case ZOR_NN_OP_NOP:
      return transform_nop(sub, graph, changed);
    default:
      return ZOR_NN_ERR_INVALID;
  }
}

int zor_nn_graph_reduce_generic::drop(zor_nn_graph_base& graph, zor_nn_node_base& node,
                                      zor_nn_port_base& in, zor_nn_tensor* out) {
  // Must come before the bypass: replace_tensor() finds the producer's port through the pairs of
  // this input port, and the bypass removes them.
  int st = replace_tensor(&in, out);
  const int bypass = bypass_node(graph, node);
  // Destroyed only once bypassed, so no neighbour keeps a port of a freed node.
  return st | bypass | (bypass == 0 ? remove_node(graph, &node) : 0);
}

int zor_nn_graph_reduce_generic::transform_nop(zor_nn_sub_graph& sub, zor_nn_graph_base& graph,
                                               bool& changed) {
  zor_nn_node_base* n = subgraph_op_node(sub, 0, ZOR_NN_OP_NOP);
  if (n == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_port_base* in = n->get_port(ZOR_NN_PORT_INPUT, 0);
  if (in == nullptr) return ZOR_NN_ERR_INVALID;
  const int st = drop(graph, *n, *in, zor_nn_helper::get_tensor(*n, ZOR_NN_PORT_OUTPUT, 0));
  if (st != 0) return st;
  changed = true;
  return ZOR_NN_OK;
}

int zor_nn_graph_reduce_generic::transform_requantize(zor_nn_sub_graph& sub,
                                                      zor_nn_graph_base& graph, bool& changed) {
  zor_nn_node_base* r = subgraph_op_node(sub, 0, ZOR_NN_OP_REQUANTIZE);
  if (r == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_port_base* in = r->get_port(ZOR_NN_PORT_INPUT, 0);
  zor_nn_port_base* out = r->get_port(ZOR_NN_PORT_OUTPUT, 0);
  zor_nn_node_base* producer = producer_of(in);
  if (in == nullptr || out == nullptr || producer == nullptr || in->tensor() == nullptr ||
      out->tensor() == nullptr)
    return ZOR_NN_ERR_INVALID;
  zor_nn_tensor* o = out->tensor();
  // Only a changed range matters here. If the producer cannot write the new range itself, the pool
  // is placed in front of this input and takes over the conversion when the node is dropped.
  if (!zor_nn_helper::is_same_range(in->tensor()->quantization(), o->quantization()) &&
      require_transform_requantize_to_maxpool(*producer)) {
    zor_nn_graph_transform_helper helper(mFactory);
    const int st = helper.insert_1x1_maxpool(graph, *in);
    if (st != 0) return st;
  }
  const int st = drop(graph, *r, *in, o);
  if (st != 0) return st;
  changed = true;
  return ZOR_NN_OK;
}

// Reads only, so transform() can call it ahead of an edit and the handler can repeat it for direct
// callers. Requiring one parent for the dequantize and one output port for the quantize leaves a
// single producer and a single result tensor.
int zor_nn_graph_reduce_generic::pair_refusal(zor_nn_sub_graph& sub) {
  zor_nn_node_base* d = subgraph_op_node(sub, 0, ZOR_NN_OP_DEQUANTIZE);
  zor_nn_node_base* q = last_quantize(sub);
  if (d == nullptr || q == nullptr) return ZOR_NN_ERR_INVALID;
  if (d->port_count(ZOR_NN_PORT_INPUT) != 1 || d->parents().size() != 1 ||
      q->port_count(ZOR_NN_PORT_OUTPUT) != 1)
    return ZOR_NN_ERR_INVALID;
  zor_nn_port_base* in = d->get_port(ZOR_NN_PORT_INPUT, 0);
  if (in == nullptr || in->tensor() == nullptr || producer_of(in) == nullptr ||
      zor_nn_helper::get_tensor(*q, ZOR_NN_PORT_OUTPUT, 0) == nullptr)
    return ZOR_NN_ERR_INVALID;
  return ZOR_NN_OK;
}

int zor_nn_graph_reduce_generic::transform_dequantize_quantize(zor_nn_sub_graph& sub,
                                                               zor_nn_graph_base& graph,
                                                               bool& changed) {
  const int refused = pair_refusal(sub);
  if (refused != 0) return refused;
  zor_nn_node_base* d = subgraph_op_node(sub, 0, ZOR_NN_OP_DEQUANTIZE);
  zor_nn_node_base* q = last_quantize(sub);
  zor_nn_port_base* in = d->get_port(ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* o = zor_nn_helper::get_tensor(*q, ZOR_NN_PORT_OUTPUT, 0);
  if (!zor_nn_helper::is_same_range(in->tensor()->quantization(), o->quantization()) &&
      require_transform_requantize_to_maxpool(*producer_of(in))) {
    zor_nn_graph_transform_helper helper(mFactory);
    const int st = helper.insert_1x1_maxpool(graph, *in);
    if (st != 0) return st;
  }
  int st = replace_tensor(in, o);
  // For P, D, Q, C in a row, the first bypass gives P, Q, C and the second gives P, C. The second
  // is tried even if the first fails, and the combined status reports either failure.
  const int bypass_d = bypass_node(graph, *d);
  const int bypass_q = bypass_node(graph, *q);
  st |= bypass_d | bypass_q;
  // Each node is destroyed only once it is bypassed.
  if (bypass_d == 0) st |= remove_node(graph, d);
  if (bypass_q == 0) st |= remove_node(graph, q);
  if (st != 0) return st;
  changed = true;
  return ZOR_NN_OK;
}

// True for a producer with a fixed output range: a fused activation from RELU1 upwards, a graph
// input, or a separate activation. RELU and the cubic activations are exempt, as are producers
// without any activation. For those, the new range can simply be written to their output tensor.
bool zor_nn_graph_reduce_generic::require_transform_requantize_to_maxpool(
    zor_nn_node_base& producer) {
  zor_nn_prop_container& props = producer.prop_container();
  if (props.is_supported(ZOR_NN_PROP_FUSED_ACTIVATION)) {
    const zor_nn_fused_activation a = props.fused_activation();
    // Relies on the order of the enum: values below RELU1 do not need the pool.
    if (a < ZOR_NN_ACTIVATION_RELU1) return false;
    return !zor_nn_helper::is_cubic_activation_fused(a);
  }
  if (producer.type() == ZOR_NN_NODE_INPUT) return true;
  const zor_nn_op_type op = producer.op_type();
  return zor_nn_helper::is_activation_op(op) && op != ZOR_NN_OP_RELU &&
         !zor_nn_helper::is_cubic_activation_op(op);
}
