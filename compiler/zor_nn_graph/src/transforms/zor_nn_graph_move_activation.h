#ifndef ZOR_NN_GRAPH_MOVE_ACTIVATION_H
#define ZOR_NN_GRAPH_MOVE_ACTIVATION_H

#include "zor_nn_graph_transform_base.h"

// Swaps an activation that feeds a depth-to-space node with that node, so that a convolution
// before it can meet the depth-to-space node directly. The transformation stage constructs it
// and calls transform() once per compilation, before the depth-to-space rewrite.
class NPU_EXPORT zor_nn_graph_move_activation : public zor_nn_graph_transform_base {
 public:
  explicit zor_nn_graph_move_activation(zor_nn_factory& factory);
  int transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher, bool& changed) override;
  int transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base& graph, bool& changed);
};

#endif
