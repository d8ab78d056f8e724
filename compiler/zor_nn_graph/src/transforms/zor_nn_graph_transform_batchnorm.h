#ifndef ZOR_NN_GRAPH_TRANSFORM_BATCHNORM_H
#define ZOR_NN_GRAPH_TRANSFORM_BATCHNORM_H

#include "zor_nn_graph_transform_base.h"

class zor_nn_node;

// Pass 16: every BATCHNORM left becomes a 1x1 depthwise convolution with the scale as weights and
// the offset as bias.
class zor_nn_graph_transform_batchnorm : public zor_nn_graph_transform_base {
 public:
  explicit zor_nn_graph_transform_batchnorm(zor_nn_factory& factory);
  ~zor_nn_graph_transform_batchnorm() override;

  int transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher, bool& changed) override;
  int transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base& graph);
  // The new node, added to the graph with bn's id and name; null on failure.
  zor_nn_node_base* create_depthconv_from_bn(zor_nn_node& bn, zor_nn_graph_base& graph);
};

#endif
