#ifndef ZOR_NN_GRAPH_FOLD_ACTIVATION_H
#define ZOR_NN_GRAPH_FOLD_ACTIVATION_H

#include "zor_nn_graph_transform_base.h"

// Pass 6: a RELU, CLAMP or RELUX right after a convolution, deconvolution, fully connected,
// element-wise or pooling node becomes that node's fused activation.
class zor_nn_graph_fold_activation : public zor_nn_graph_transform_base {
 public:
  explicit zor_nn_graph_fold_activation(zor_nn_factory& factory);
  ~zor_nn_graph_fold_activation() override;

  int transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher, bool& changed) override;
  // One match: producer, activation.
  int transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base& graph);
};

#endif
