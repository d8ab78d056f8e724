/*
 * Replaces a REDUCE with a pooling node whose window covers the reduced axes completely.
 * transform_subgraph() settles whether the node qualifies before it creates anything, so an
 * unsuitable REDUCE leaves the graph untouched and still counts as success. The new node is then
 * handed to the graph, configured, and given the old node's connections and identity.
 */
#include "zor_nn_graph_transform_reduce.h"

#include <memory>

#include "zor_nn_factory.h"
#include "zor_nn_graph_base.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"

namespace {

const zor_nn_graph_pattern kPattern({{ZOR_NN_NODE_OP, ZOR_NN_OP_REDUCE}});

}  // namespace

zor_nn_graph_transform_reduce::zor_nn_graph_transform_reduce(zor_nn_factory& factory)
    : zor_nn_graph_transform_base(factory, "transform reduce to pooling node") {}

int zor_nn_graph_transform_reduce::transform(zor_nn_graph_base& graph,
                                             zor_nn_graph_matcher& matcher, bool& changed) {
  return transform_matches(matcher, kPattern, changed, true, [&](zor_nn_sub_graph& sub, bool&) {
    return transform_subgraph(sub, graph);
  });
}

int zor_nn_graph_transform_reduce::transform_subgraph(zor_nn_sub_graph& sub,
                                                      zor_nn_graph_base& graph) {
  zor_nn_node_base* R = subgraph_op_node(sub, 0, ZOR_NN_OP_REDUCE);
  if (R == nullptr) return ZOR_NN_ERR_INVALID;
  const zor_nn_multi_axis axes = R->prop_container().multi_axis();
  const zor_nn_reduce_type type = R->prop_container().reduce_type();
  zor_nn_dims_info pooling{1, 1, 1, 1};
  zor_nn_tensor* I = zor_nn_helper::get_tensor(*R, ZOR_NN_PORT_INPUT, 0);
  if (I == nullptr) return ZOR_NN_ERR_INVALID;
  if (axes.empty() || I->shape().size() != 4) return ZOR_NN_OK;
  for (int axis : axes) {
    // The window starts at 1 in each dimension and grows only along axes 1 and 2. A 1x7x7x64 input
    // reduced over both gives a window of {1, 7, 7, 1}. Another axis, negative ones included, ends
    // the attempt.
    if (axis != 1 && axis != 2) return ZOR_NN_OK;
    pooling[static_cast<size_t>(axis)] = I->shape()[static_cast<size_t>(axis)];
  }
  if (R->get_port(ZOR_NN_PORT_INPUT, 0) == nullptr ||
      zor_nn_helper::get_tensor(*R, ZOR_NN_PORT_OUTPUT, 0) == nullptr) {
    return ZOR_NN_ERR_INVALID;
  }
  zor_nn_op_type op;
  if (type == ZOR_NN_REDUCE_MEAN) {
    op = ZOR_NN_OP_AVGPOOL;
  } else if (type == ZOR_NN_REDUCE_MAX) {
    op = ZOR_NN_OP_MAXPOOL;
  } else {
    return ZOR_NN_OK;
  }
  zor_nn_node* made = mFactory.create_node(ZOR_NN_NODE_OP, op);
  if (made == nullptr) return ZOR_NN_OK;
  // Held until the graph owns it, so that unwinding frees it too.
  std::unique_ptr<zor_nn_node_base> held(static_cast<zor_nn_node_base*>(made));
  zor_nn_node_base* P = held.get();
  zor_nn_prop_container& props = P->prop_container();
  if (op == ZOR_NN_OP_AVGPOOL) props.set_include_padding(false);
  const int added = static_cast<int>(graph.add_node(P));
  if (added != 0) return added;
  // From here the graph owns the node, so the holder must let go or the node would be freed twice.
  held.release();
  zor_nn_padding valid;
  // Without padding, a window as long as its axis fits in one position, so a 7-long axis gives 7 -
  // 7 + 1 = 1 output element.
  valid.type = ZOR_NN_PADDING_VALID;
  props.set_pooling(pooling);
  props.set_stride({1, 1, 1, 1});
  props.set_padding(valid);
  props.set_fused_activation(ZOR_NN_ACTIVATION_NONE);
  // The REDUCE stays in the graph without connections.
  const int st = replace_node(graph, *R, *P);
  // The REDUCE keeps its id and name as well, so both nodes carry the same ones afterwards.
  P->set_id(R->id());
  P->set_name(R->name());
  return added | st;
}
