#ifndef ZOR_NN_GRAPH_FOLD_ASSEMBLED_HSWISH_H
#define ZOR_NN_GRAPH_FOLD_ASSEMBLED_HSWISH_H

#include "zor_nn_graph_transform_base.h"

// Replaces x * relu(x + 3) * (1/6), assembled from element-wise nodes and constants, by one
// HSWISH node. The transformation stage constructs it and calls transform() once per
// compilation, after the element-wise split.
class NPU_EXPORT zor_nn_graph_fold_assembled_hswish : public zor_nn_graph_transform_base {
 public:
  explicit zor_nn_graph_fold_assembled_hswish(zor_nn_factory& factory);
  int transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher, bool& changed) override;
  int transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base& graph, bool& changed);
};

#endif
