#ifndef ZOR_NN_GRAPH_TRANSFORM_CHANNEL_MULTIPLIER_H
#define ZOR_NN_GRAPH_TRANSFORM_CHANNEL_MULTIPLIER_H

#include "zor_nn_graph_transform_base.h"

// Replaces a depthwise convolution over one input channel with a channel multiplier of two or
// more by the CONV2D it is, re-declaring its weights without moving them. The transformation
// stage constructs it and calls transform() once per compilation.
class NPU_EXPORT zor_nn_graph_transform_channel_multiplier : public zor_nn_graph_transform_base {
 public:
  explicit zor_nn_graph_transform_channel_multiplier(zor_nn_factory& factory);
  int transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher, bool& changed) override;
  int transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base& graph);
};

#endif
