#ifndef ZOR_NN_GRAPH_ADD_ZERO_BIAS_H
#define ZOR_NN_GRAPH_ADD_ZERO_BIAS_H

#include "zor_nn_graph_transform_base.h"

// Gives every convolution or deconvolution without a bias a constant all-zero one, so that the
// lowering always finds a bias. The transformation stage constructs it and calls transform() once
// per compilation.
class NPU_EXPORT zor_nn_graph_add_zero_bias : public zor_nn_graph_transform_base {
 public:
  explicit zor_nn_graph_add_zero_bias(zor_nn_factory& factory);
  int transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher, bool& changed) override;
  int transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base& graph, bool& changed);
  // Creates the "inserted_bias" constant, one zero per output channel, and connects it to
  // input port 2.
  int insert_zero_bias(zor_nn_graph_base& graph, zor_nn_node_base& node);
};

#endif
