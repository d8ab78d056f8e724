/*
 * Replaces the hand-built chain x * RELU(x + 3) * 0.16666667 by one HSWISH node.
 * transform_subgraph() starts at the last multiplication and climbs through the parents to find
 * the other nodes, checks who else reads them and what the constants hold, and touches the graph
 * only after that. The new node is connected before the old ones are removed.
 */
#include "zor_nn_graph_fold_assembled_hswish.h"

#include <vector>

#include "zor_nn_graph_base.h"
#include "zor_nn_graph_pass_util.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"
#include "zor_nn_tensor_util.h"

namespace {

const zor_nn_graph_pattern kPattern({{ZOR_NN_NODE_OP, ZOR_NN_OP_ELEMENTWISE_MUL}});

constexpr float kSixth = 0.16666667f;
constexpr float kThree = 3.0f;

}  // namespace

zor_nn_graph_fold_assembled_hswish::zor_nn_graph_fold_assembled_hswish(zor_nn_factory& factory)
    : zor_nn_graph_transform_base(factory, "fold manually assembled hswish") {}

int zor_nn_graph_fold_assembled_hswish::transform(zor_nn_graph_base& graph,
                                                  zor_nn_graph_matcher& matcher, bool& changed) {
  return transform_matches(matcher, kPattern, changed, false, [&](zor_nn_sub_graph& sub, bool& ch) {
    return transform_subgraph(sub, graph, ch);
  });
}

int zor_nn_graph_fold_assembled_hswish::transform_subgraph(zor_nn_sub_graph& sub,
                                                           zor_nn_graph_base& graph,
                                                           bool& changed) {
  // M1 = MUL(M2, K6), M2 = MUL(X, R), R = RELU(A), A = ADD(X, K3).
  zor_nn_node_base* M1 = subgraph_op_node(sub, 0, -1);
  if (M1 == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_node_base* K6 = nullptr;
  zor_nn_node_base* M2 = nullptr;
  for (zor_nn_node_base* p : M1->parents()) {
    if (K6 == nullptr && zor_nn_pass::is_constant(p)) K6 = p;
    if (M2 == nullptr && zor_nn_pass::is_op(p, ZOR_NN_OP_ELEMENTWISE_MUL)) M2 = p;
  }
  if (K6 == nullptr || M2 == nullptr) return ZOR_NN_OK;
  zor_nn_node_base* R = nullptr;
  zor_nn_node_base* X = nullptr;
  // Operand order is free: the first RELU becomes R and any other parent becomes X, even if it is
  // a RELU as well.
  for (zor_nn_node_base* p : M2->parents()) {
    if (R == nullptr && zor_nn_pass::is_op(p, ZOR_NN_OP_RELU)) {
      R = p;
    } else {
      X = p;
    }
  }
  if (R == nullptr || X == nullptr) return ZOR_NN_OK;
  // Intermediate results that something else reads must stay.
  if (M2->children().size() != 1 || R->children().size() != 1) return ZOR_NN_OK;
  unsigned int g = 0;
  zor_nn_node_base* A = nullptr;
  for (zor_nn_node_base* p : R->parents()) {
    if (!zor_nn_pass::is_op(p, ZOR_NN_OP_ELEMENTWISE_ADD)) continue;
    std::vector<zor_nn_node*> children;
    g |= p->get_children(children);
    // An ADD with a second reader is not taken, because its result must survive. Failures of
    // get_children gather in g and stop the fold at the constant check below.
    if (children.size() == 1) A = p;
  }
  if (A == nullptr) return ZOR_NN_OK;
  zor_nn_node_base* K3 = nullptr;
  // Besides constants, A may read nothing but X; this ensures that the sum and the product start
  // from the same node.
  for (zor_nn_node_base* p : A->parents()) {
    if (zor_nn_pass::is_constant(p)) {
      if (K3 == nullptr) K3 = p;
    } else if (p != X) {
      return ZOR_NN_OK;
    }
  }
  zor_nn_tensor* k6 = zor_nn_helper::get_tensor(*K6, ZOR_NN_PORT_OUTPUT, 0);
  if (k6 == nullptr) return ZOR_NN_ERR_INVALID;
  // is_tensor_single_value returns 0 on a match, so a non-zero result means some other factor and
  // the chain stays.
  if (zor_nn_tensor_util::is_tensor_single_value(*k6, kSixth) != 0 || g != 0) return ZOR_NN_OK;
  zor_nn_tensor* k3 =
      K3 == nullptr ? nullptr : zor_nn_helper::get_tensor(*K3, ZOR_NN_PORT_OUTPUT, 0);
  if (k3 == nullptr) return ZOR_NN_ERR_INVALID;
  if (zor_nn_tensor_util::is_tensor_single_value(*k3, kThree) != 0) return ZOR_NN_OK;

  // The reading ports are gathered before any edge changes, because M1 loses its pairs when it is
  // disconnected.
  std::vector<zor_nn_port_base*> consumers;
  for (int i = 0; i < M1->port_count(ZOR_NN_PORT_OUTPUT); ++i) {
    zor_nn_port_base* out = M1->get_port(ZOR_NN_PORT_OUTPUT, i);
    for (int k = 0; out != nullptr && k < out->pair_count(); ++k)
      consumers.push_back(out->pair_port(k));
  }
  zor_nn_tensor* T = zor_nn_helper::get_tensor(*M1, ZOR_NN_PORT_OUTPUT, 0);
  zor_nn_node_base* H = zor_nn_pass::create_op(mFactory, graph, ZOR_NN_OP_HSWISH);
  if (H == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_port_base* hout = H->get_port(ZOR_NN_PORT_OUTPUT, 0);
  if (hout == nullptr || T == nullptr) return ZOR_NN_ERR_INVALID;
  H->set_id(0xFFFFFFFFu);
  // H takes over M1's own output tensor, so the consumers keep reading the same one and T has a
  // new holder before M1 goes.
  int st = static_cast<int>(hout->set_tensor(T));
  st |= connect_output_pair_ports(graph, *H, consumers);
  st |= connect_node(graph, *X, *H, 0, 0);

  for (zor_nn_node_base* op : {M1, M2, R, A}) {
    st |= disconnect_node(graph, *op, true);
    st |= remove_node(graph, op);
  }
  // A constant shared with another chain keeps feeding it.
  for (zor_nn_node_base* k : {K6, K3}) {
    // Children are counted after the operations are gone. K6 and K3 hold different values, so they
    // are different nodes and neither is removed twice.
    if (k->children().empty()) st |= remove_node(graph, k);
  }
  if (st == 0) changed = true;
  return st;
}
