#ifndef ZOR_NN_GRAPH_TRANSFORM_CUBIC_H
#define ZOR_NN_GRAPH_TRANSFORM_CUBIC_H

#include "zor_nn_graph_transform_base.h"

// Replaces every cubic-approximated activation left standing by a node that carries it fused: a
// 1x1 max pool for 16-bit tensors, a multiplication by a constant of ones for 8-bit ones. The
// transformation stage constructs it and calls transform() once per compilation, after the fold.
class NPU_EXPORT zor_nn_graph_transform_cubic : public zor_nn_graph_transform_base {
 public:
  explicit zor_nn_graph_transform_cubic(zor_nn_factory& factory);
  int transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher, bool& changed) override;
  int transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base& graph);
};

#endif
