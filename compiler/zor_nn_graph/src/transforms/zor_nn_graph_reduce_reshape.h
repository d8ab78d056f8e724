#ifndef ZOR_NN_GRAPH_REDUCE_RESHAPE_H
#define ZOR_NN_GRAPH_REDUCE_RESHAPE_H

#include "zor_nn_graph_transform_base.h"

// Removes a RESHAPE whose output has its input's shape and data type. The transformation stage
// constructs it and calls transform() once per compilation.
class NPU_EXPORT zor_nn_graph_reduce_reshape : public zor_nn_graph_transform_base {
 public:
  explicit zor_nn_graph_reduce_reshape(zor_nn_factory& factory);
  int transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher, bool& changed) override;
  int transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base& graph, bool& changed);
};

#endif
