#ifndef ZOR_NN_GRAPH_TRANSFORM_ELEMENTWISE_H
#define ZOR_NN_GRAPH_TRANSFORM_ELEMENTWISE_H

#include "zor_nn_graph_transform_base.h"

// Splits an element-wise addition, subtraction or multiplication of three or more inputs into a
// chain of two-input nodes of the same kind, the last of which writes the node's former output.
// The transformation stage constructs it and calls transform() once per compilation.
class NPU_EXPORT zor_nn_graph_transform_elementwise : public zor_nn_graph_transform_base {
 public:
  explicit zor_nn_graph_transform_elementwise(zor_nn_factory& factory);
  int transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher, bool& changed) override;
  int transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base& graph, bool& changed);
  // The next two-input node of node's kind with an "elementwise_op" output tensor, added to the
  // graph; null on any failure.
  zor_nn_node_base* create_elementwise_node(zor_nn_graph_base& graph, zor_nn_node_base* node);
};

#endif
