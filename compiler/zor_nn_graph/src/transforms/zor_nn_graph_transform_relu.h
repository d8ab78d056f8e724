#ifndef ZOR_NN_GRAPH_TRANSFORM_RELU_H
#define ZOR_NN_GRAPH_TRANSFORM_RELU_H

#include "zor_nn_graph_transform_base.h"

// Turns a RELU, CLAMP or RELUX that no earlier pass folded into a 1x1 max pool carrying it as
// the fused activation. The transformation stage constructs it and calls transform() once per
// compilation, after the folding passes.
class NPU_EXPORT zor_nn_graph_transform_relu : public zor_nn_graph_transform_base {
 public:
  explicit zor_nn_graph_transform_relu(zor_nn_factory& factory);
  int transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher, bool& changed) override;
  int transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base& graph);
};

#endif
