#ifndef ZOR_NN_GRAPH_ADD_PASS_THROUGH_H
#define ZOR_NN_GRAPH_ADD_PASS_THROUGH_H

#include <vector>

#include "zor_nn_graph_transform_base.h"

// Whether the node's output must stay image-major because one of its CONV2D or FULLY_CONNECTED
// children will run on the txtn convolution kernel. False without an output tensor.
NPU_EXPORT bool require_image_major_tensor(zor_nn_node_base& node);

// Puts 1x1 max pools (or an identity 1x1 convolution) in front of element-wise inputs that the
// element-wise kernel cannot read directly, and gives every addition or subtraction that shares
// its producer with another one a copy of its own. The transformation stage constructs it and
// calls transform() once per compilation.
class NPU_EXPORT zor_nn_graph_add_pass_through : public zor_nn_graph_transform_base {
 public:
  explicit zor_nn_graph_add_pass_through(zor_nn_factory& factory);
  int transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher, bool& changed) override;
  int transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base& graph, bool& changed);

 private:
  // Producers feeding two or more additions or subtractions, in the order first met; they
  // belong to the graph of the running transform() and are forgotten when it ends.
  std::vector<zor_nn_node_base*> mSharedProducers;
};

#endif
