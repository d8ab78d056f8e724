#ifndef ZOR_NN_GRAPH_TRANSFORM_LEAKYRELU_H
#define ZOR_NN_GRAPH_TRANSFORM_LEAKYRELU_H

#include "zor_nn_graph_transform_base.h"

// Turns a PRELU whose slopes all hold one value into a LEAKYRELU with that alpha. The
// transformation stage constructs it and calls transform() once per compilation.
class NPU_EXPORT zor_nn_graph_transform_leakyrelu : public zor_nn_graph_transform_base {
 public:
  explicit zor_nn_graph_transform_leakyrelu(zor_nn_factory& factory);
  int transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher, bool& changed) override;
  int transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base& graph, bool* changed);
};

#endif
