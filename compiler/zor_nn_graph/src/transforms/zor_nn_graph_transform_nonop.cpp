/*
 * Finds a graph output fed straight by a graph input and routes that connection through a pool.
 * transform() passes each match to transform_subgraph(), which reads the input as node 0 and the
 * output as node 1, because a match lists producers before consumers. The callback sets the change
 * flag itself, and only once the pool is in place.
 */
#include "zor_nn_graph_transform_nonop.h"

#include "zor_nn_graph_transform_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_status.h"

namespace {

const zor_nn_graph_pattern kPattern({{ZOR_NN_NODE_OUTPUT, ZOR_NN_OP_NOP}},
                                    {zor_nn_graph_pattern({{ZOR_NN_NODE_INPUT, ZOR_NN_OP_NOP}})});

}  // namespace

zor_nn_graph_transform_nonop::zor_nn_graph_transform_nonop(zor_nn_factory& factory)
    : zor_nn_graph_transform_base(factory,
                                  "transform input+output graph to input+maxpool+output graph") {}

int zor_nn_graph_transform_nonop::transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher,
                                            bool& changed) {
  return transform_matches(matcher, kPattern, changed, false, [&](zor_nn_sub_graph& sub, bool& ch) {
    return transform_subgraph(sub, graph, ch);
  });
}

int zor_nn_graph_transform_nonop::transform_subgraph(zor_nn_sub_graph& sub,
                                                     zor_nn_graph_base& graph, bool& changed) {
  zor_nn_node_base* in = subgraph_op_node(sub, 0, ZOR_NN_OP_NOP);
  zor_nn_node_base* out = subgraph_op_node(sub, 1, ZOR_NN_OP_NOP);
  if (in == nullptr || out == nullptr) return ZOR_NN_ERR_INVALID;
  // An input with more than one child is left as it is, and the pass reports success without a
  // change.
  if (in->children().size() != 1) return ZOR_NN_OK;
  zor_nn_port_base* port = out->get_port(ZOR_NN_PORT_INPUT, 0);
  if (port == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_graph_transform_helper helper(mFactory);
  const int st = helper.insert_1x1_maxpool(graph, *port);
  if (st == 0) changed = true;
  return st;
}
