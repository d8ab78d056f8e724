#ifndef ZOR_NN_GRAPH_TRANSFORM_REDUCE_H
#define ZOR_NN_GRAPH_TRANSFORM_REDUCE_H

#include "zor_nn_graph_transform_base.h"

// Turns a mean or max REDUCE over the height and/or width axes into an AVGPOOL or a MAXPOOL.
// The transformation stage constructs it and calls transform() once per compilation.
class NPU_EXPORT zor_nn_graph_transform_reduce : public zor_nn_graph_transform_base {
 public:
  explicit zor_nn_graph_transform_reduce(zor_nn_factory& factory);
  int transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher, bool& changed) override;
  int transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base& graph);
};

#endif
