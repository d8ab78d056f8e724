#ifndef ZOR_NN_GRAPH_TRANSFORM_IMAGE_TO_CHANNEL_H
#define ZOR_NN_GRAPH_TRANSFORM_IMAGE_TO_CHANNEL_H

#include "zor_nn_graph_transform_base.h"

// A graph input with few channels that a txtn convolution reads image-major and other nodes
// read too: those others get an identity 1x1 convolution that converts it to channel-major. The
// transformation stage constructs it and calls transform() once per compilation.
class NPU_EXPORT zor_nn_graph_transform_image_to_channel : public zor_nn_graph_transform_base {
 public:
  explicit zor_nn_graph_transform_image_to_channel(zor_nn_factory& factory);
  int transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher, bool& changed) override;
};

#endif
