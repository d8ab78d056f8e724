/*
 * Finds RESHAPE nodes that change neither shape nor data type and connects their producer straight
 * to their consumers. The base class does the matching and skips destroyed nodes;
 * transform_subgraph() decides about one node and edits the graph.
 */
#include "zor_nn_graph_reduce_reshape.h"

#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"

namespace {

const zor_nn_graph_pattern kPattern({{ZOR_NN_NODE_OP, ZOR_NN_OP_RESHAPE}});

}  // namespace

zor_nn_graph_reduce_reshape::zor_nn_graph_reduce_reshape(zor_nn_factory& factory)
    : zor_nn_graph_transform_base(factory, "fold reshape") {}

int zor_nn_graph_reduce_reshape::transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher,
                                           bool& changed) {
  // The false leaves reporting to transform_subgraph(), because a match that is kept must not
  // count as a change.
  return transform_matches(matcher, kPattern, changed, false, [&](zor_nn_sub_graph& sub, bool& ch) {
    return transform_subgraph(sub, graph, ch);
  });
}

int zor_nn_graph_reduce_reshape::transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base& graph,
                                                    bool& changed) {
  zor_nn_node_base* r = subgraph_op_node(sub, 0, ZOR_NN_OP_RESHAPE);
  if (r == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_tensor* I = zor_nn_helper::get_tensor(*r, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* O = zor_nn_helper::get_tensor(*r, ZOR_NN_PORT_OUTPUT, 0);
  if (I == nullptr || O == nullptr) return ZOR_NN_ERR_INVALID;
  // A reshape that does real work is a normal case, so it returns ZOR_NN_OK; an error would end
  // the sweep before the remaining matches.
  if (I->shape() != O->shape() || I->data_type() != O->data_type()) return ZOR_NN_OK;
  // The base's removal also cuts the edges from constant parents such as a shape constant.
  const int st = bypass_node(graph, *r) | remove_node(graph, r);
  if (st != 0) return st;
  changed = true;
  return ZOR_NN_OK;
}
