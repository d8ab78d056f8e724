#ifndef ZOR_NN_GRAPH_PER_CHANNEL_WEIGHTS_H
#define ZOR_NN_GRAPH_PER_CHANNEL_WEIGHTS_H

#include "zor_nn_graph_transform_base.h"

// Replaces per-channel quantised convolution weights by per-tensor symmetric signed weights and
// turns the bias into float. The transformation stage constructs it and calls transform() once
// per compilation, before quantisation fixing.
class NPU_EXPORT zor_nn_graph_per_channel_weights : public zor_nn_graph_transform_base {
 public:
  explicit zor_nn_graph_per_channel_weights(zor_nn_factory& factory);
  int transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher, bool& changed) override;
  int transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base& graph, bool& changed);
};

#endif
