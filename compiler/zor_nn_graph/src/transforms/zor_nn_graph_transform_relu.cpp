/*
 * Replaces a standalone activation node with a pool that applies the activation, keeping the
 * surrounding connections. transform_subgraph() picks the fused activation from the node's type
 * and notes the producer's port and the consumers' ports. It then creates the pool, connects it
 * between them and removes the old node last.
 */
#include "zor_nn_graph_transform_relu.h"

#include <vector>

#include "zor_nn_graph_base.h"
#include "zor_nn_graph_pass_util.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"

namespace {

const zor_nn_graph_pattern kPattern({{ZOR_NN_NODE_OP, ZOR_NN_OP_RELU},
                                     {ZOR_NN_NODE_OP, ZOR_NN_OP_CLAMP},
                                     {ZOR_NN_NODE_OP, ZOR_NN_OP_RELUX}});

}  // namespace

zor_nn_graph_transform_relu::zor_nn_graph_transform_relu(zor_nn_factory& factory)
    : zor_nn_graph_transform_base(factory, "standalone relu/clamp/relux") {}

int zor_nn_graph_transform_relu::transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher,
                                           bool& changed) {
  return transform_matches(matcher, kPattern, changed, true, [&](zor_nn_sub_graph& sub, bool&) {
    return transform_subgraph(sub, graph);
  });
}

int zor_nn_graph_transform_relu::transform_subgraph(zor_nn_sub_graph& sub,
                                                    zor_nn_graph_base& graph) {
  // The pattern accepts three operations, so the node is fetched with -1 in place of one fixed
  // type and the switch below tells them apart.
  zor_nn_node_base* node = subgraph_op_node(sub, 0, -1);
  if (node == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_fused_activation act;
  switch (node->op_type()) {
    case ZOR_NN_OP_RELU:
      act = ZOR_NN_ACTIVATION_RELU;
      break;
    case ZOR_NN_OP_RELUX:
      act = ZOR_NN_ACTIVATION_RELU6;
      break;
    case ZOR_NN_OP_CLAMP:
      act = ZOR_NN_ACTIVATION_CLAMP;
      break;
    default:
      return ZOR_NN_ERR_INVALID;
  }
  zor_nn_port_base* out = node->get_port(ZOR_NN_PORT_OUTPUT, 0);
  zor_nn_port_base* in = node->get_port(ZOR_NN_PORT_INPUT, 0);
  if (out == nullptr || out->tensor() == nullptr || in == nullptr || in->pair_count() < 1 ||
      in->pair_port(0) == nullptr) {
    return ZOR_NN_ERR_INVALID;
  }
  // The producer's port and the consumers are collected while the old node is still connected, as
  // they are needed to wire up the pool.
  zor_nn_port_base* source = in->pair_port(0);
  std::vector<zor_nn_port_base*> consumers;
  if (zor_nn_pass::output_consumers(*node, consumers) != 0) return ZOR_NN_ERR_INVALID;
  zor_nn_node_base* M = zor_nn_pass::create_op(mFactory, graph, ZOR_NN_OP_MAXPOOL);
  if (M == nullptr) return ZOR_NN_ERR_ALLOC;
  // The pool takes over the id and name, so it is known by the same identity as the node it
  // replaces.
  M->set_id(node->id());
  M->set_name(node->name());
  const unsigned int ps = zor_nn_pass::set_pass_through_pool(M->prop_container()) |
                          M->prop_container().set_fused_activation(act);
  if (ps != 0) return static_cast<int>(ps);
  zor_nn_port_base* mout = M->get_port(ZOR_NN_PORT_OUTPUT, 0);
  // The pool writes to the very tensor the activation wrote to, so the consumers keep the same
  // shape and quantisation.
  unsigned int st = mout->set_tensor(out->tensor());
  st |= graph.add_edge(source, M->get_port(ZOR_NN_PORT_INPUT, 0));
  for (zor_nn_port_base* c : consumers) st |= graph.add_edge(mout, c);
  // Status codes are combined with a bitwise or, so the result is zero only if each step returned
  // zero.
  return static_cast<int>(st) | remove_node(graph, node);
}
