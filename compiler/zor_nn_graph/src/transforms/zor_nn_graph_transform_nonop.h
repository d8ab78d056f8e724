#ifndef ZOR_NN_GRAPH_TRANSFORM_NONOP_H
#define ZOR_NN_GRAPH_TRANSFORM_NONOP_H

#include "zor_nn_graph_transform_base.h"

// Puts a 1x1 max pool between a graph input and a graph output it feeds directly, so that the
// accelerator has an operation to run. The transformation stage constructs it and calls
// transform() once per compilation, after the passes that remove operations.
class NPU_EXPORT zor_nn_graph_transform_nonop : public zor_nn_graph_transform_base {
 public:
  explicit zor_nn_graph_transform_nonop(zor_nn_factory& factory);
  int transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher, bool& changed) override;
  int transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base& graph, bool& changed);
};

#endif
