/*
 * Splits additions, subtractions and multiplications with more than two inputs into a chain of
 * two-input nodes of the same type. transform_subgraph() peels inputs off from the last one down,
 * and create_elementwise_node() supplies a node with an intermediate tensor for each. The original
 * node stays at the head with its first two inputs. At the end the output tensors of head and tail
 * are exchanged, so the consumers still read the original result tensor.
 */
#include "zor_nn_graph_transform_elementwise.h"

#include <memory>
#include <vector>

#include "zor_nn_factory.h"
#include "zor_nn_graph_base.h"
#include "zor_nn_logging.h"
#include "zor_nn_node_elementwise_op.h"
#include "zor_nn_port_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor_base.h"

namespace {

const zor_nn_graph_pattern kPattern({{ZOR_NN_NODE_OP, ZOR_NN_OP_ELEMENTWISE_ADD},
                                     {ZOR_NN_NODE_OP, ZOR_NN_OP_ELEMENTWISE_SUB},
                                     {ZOR_NN_NODE_OP, ZOR_NN_OP_ELEMENTWISE_MUL}});

// The ports on an output port's edges, the port first.
std::vector<zor_nn_port_base*> edge_ports(zor_nn_port_base& out) {
  // Input ports refer to the same tensor as the output port that feeds them, so a tensor change
  // has to reach the whole list.
  std::vector<zor_nn_port_base*> ports{&out};
  for (int i = 0; i < out.pair_count(); ++i) {
    if (out.pair_port(i) != nullptr) ports.push_back(out.pair_port(i));
  }
  return ports;
}

// Exchanges the tensors of two output ports and of everything they feed. A detached port holds
// the first tensor meanwhile, so neither is released on the way.
int swap_output_tensors(zor_nn_port_base& a, zor_nn_port_base& b) {
  zor_nn_tensor* ta = a.tensor();
  zor_nn_tensor* tb = b.tensor();
  if (ta == nullptr || tb == nullptr) return ZOR_NN_ERR_INVALID;
  // Both lists are taken before any tensor is replaced, and they are disjoint because an input
  // port hangs on one output.
  const std::vector<zor_nn_port_base*> pa = edge_ports(a);
  const std::vector<zor_nn_port_base*> pb = edge_ports(b);
  zor_nn_port_base keep(ZOR_NN_PORT_OUTPUT, nullptr);
  keep.set_tensor(ta);
  // Ports of graph outputs flag the tensor they take; the intermediate loses that role.
  static_cast<zor_nn_tensor_base*>(tb)->set_flag(ZOR_NN_TENSOR_NONE);
  unsigned int st = ZOR_NN_OK;
  for (zor_nn_port_base* p : pa) st |= p->set_tensor(tb);
  for (zor_nn_port_base* p : pb) st |= p->set_tensor(ta);
  return static_cast<int>(st);
}

}  // namespace

zor_nn_graph_transform_elementwise::zor_nn_graph_transform_elementwise(zor_nn_factory& factory)
    : zor_nn_graph_transform_base(factory, "add elementwise nodes") {}

int zor_nn_graph_transform_elementwise::transform(zor_nn_graph_base& graph,
                                                  zor_nn_graph_matcher& matcher, bool& changed) {
  // The flag is passed on so that a node which already has two inputs is not reported as a change.
  return transform_matches(matcher, kPattern, changed, false, [&](zor_nn_sub_graph& sub, bool& ch) {
    return transform_subgraph(sub, graph, ch);
  });
}

// Makes an unconnected node of the same type, already in the graph, whose output tensor copies the
// type, shape and quantization of the given node's output. Returns null on failure.
zor_nn_node_base* zor_nn_graph_transform_elementwise::create_elementwise_node(
    zor_nn_graph_base& graph, zor_nn_node_base* node) {
  zor_nn_port_base* out = node == nullptr ? nullptr : node->get_port(ZOR_NN_PORT_OUTPUT, 0);
  zor_nn_tensor* T = out == nullptr ? nullptr : out->tensor();
  if (T == nullptr) return nullptr;
  zor_nn_node* made = mFactory.create_node(ZOR_NN_NODE_OP, node->op_type());
  if (made == nullptr) return nullptr;
  // Held until the graph owns it, so that unwinding frees it too.
  std::unique_ptr<zor_nn_node_base> held(static_cast<zor_nn_node_base*>(made));
  if (graph.add_node(made) != 0) return nullptr;
  held.release();
  zor_nn_port_base* mout = made->port(ZOR_NN_PORT_OUTPUT, 0);
  if (mout == nullptr || made->port(ZOR_NN_PORT_INPUT, 0) == nullptr ||
      made->port(ZOR_NN_PORT_INPUT, 1) == nullptr) {
    return nullptr;
  }
  zor_nn_tensor* t =
      mFactory.create_tensor("elementwise_op", T->data_type(), T->shape(), T->quantization());
  if (t == nullptr) return nullptr;
  // A port that refuses the tensor has not taken ownership, so it is freed here.
  if (mout->set_tensor(t) != 0) {
    delete t;
    return nullptr;
  }
  return static_cast<zor_nn_node_base*>(made);
}

// Inputs a, b, c, d become ((a, b), c), d: the first pass moves d to a new node behind the
// original, the second puts a node with c between those two. The evaluation order is kept, which
// matters for subtraction.
int zor_nn_graph_transform_elementwise::transform_subgraph(zor_nn_sub_graph& sub,
                                                           zor_nn_graph_base& graph,
                                                           bool& changed) {
  zor_nn_node_base* node = subgraph_op_node(sub, 0, -1);
  if (node == nullptr) return ZOR_NN_ERR_INVALID;
  int n = node->port_count(ZOR_NN_PORT_INPUT);
  if (n == 2) return ZOR_NN_OK;
  // Multiplication has no coefficients per input, so they are neither checked nor divided up for
  // it.
  const bool coefficients = node->op_type() != ZOR_NN_OP_ELEMENTWISE_MUL;
  if (n > 2) {
    auto* eltwise = dynamic_cast<zor_nn_node_elementwise_op*>(node);
    if (eltwise == nullptr) return ZOR_NN_ERR_INVALID;
    // One coefficient per input: checked before the first edit.
    if (coefficients &&
        node->prop_container().elementwise_coefficient().size() < static_cast<size_t>(n)) {
      zor_nn_logging::error("%s: fewer element-wise coefficients than inputs",
                            node->name().c_str());
      return ZOR_NN_ERR_INVALID;
    }
  }
  zor_nn_node_base* last_node = nullptr;
  // Counting down keeps the removed port the highest one, so the indices of the remaining ports
  // and coefficients do not shift.
  for (; n >= 3; --n) {
    const int last = n - 1;
    zor_nn_port_base* in = node->get_port(ZOR_NN_PORT_INPUT, last);
    zor_nn_node_base* N = create_elementwise_node(graph, node);
    if (in == nullptr || N == nullptr) return ZOR_NN_ERR_INVALID;
    zor_nn_port_base* p = in->pair_count() > 0 ? in->pair_port(0) : nullptr;
    zor_nn_node_base* P = p == nullptr ? nullptr : p->owner();
    if (P == nullptr) return ZOR_NN_ERR_INVALID;
    // The producer may have several outputs, so the index of the one in use is looked up before
    // its edge is removed.
    const int k = P->get_port_index(*p, ZOR_NN_PORT_OUTPUT);
    unsigned int st = ZOR_NN_OK;
    if (coefficients) {
      // The new node weighs the running result by 1 and the moved input by its own coefficient.
      // Coefficients {2, 3, 4} leave {2, 3} on the original node and give {1, 4} to the new one.
      zor_nn_multi_scalars rest = node->prop_container().elementwise_coefficient();
      st |=
          N->prop_container().set_elementwise_coefficient({1.0f, rest[static_cast<size_t>(last)]});
      rest.erase(rest.begin() + last);
      st |= node->prop_container().set_elementwise_coefficient(rest);
    }
    st |= static_cast<unsigned int>(inject_node(graph, *N, *node, N->get_port(ZOR_NN_PORT_INPUT, 0),
                                                N->get_port(ZOR_NN_PORT_OUTPUT, 0)));
    // The input's old edge has to go before its port is removed below.
    st |= graph.remove_edge(p, in);
    st |= static_cast<unsigned int>(connect_node(graph, *P, *N, k, 1));
    // The cast is valid because this loop runs only for three or more inputs, where the
    // dynamic_cast above has succeeded.
    st |= static_cast<zor_nn_node_elementwise_op*>(node)->remove_input_port(last);
    if (st != 0) return static_cast<int>(st);
    // Later nodes are inserted directly behind the original and so in front of this one, which
    // makes the first node created the end of the chain.
    if (last_node == nullptr) last_node = N;
  }
  if (last_node != nullptr) {
    // The chain's end writes the node's former output; the node and the links between write
    // "elementwise_op" tensors.
    const int st = swap_output_tensors(*node->get_port(ZOR_NN_PORT_OUTPUT, 0),
                                       *last_node->get_port(ZOR_NN_PORT_OUTPUT, 0));
    if (st != 0) return st;
  }
  changed = true;
  return ZOR_NN_OK;
}
