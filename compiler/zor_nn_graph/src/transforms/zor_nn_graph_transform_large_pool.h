#ifndef ZOR_NN_GRAPH_TRANSFORM_LARGE_POOL_H
#define ZOR_NN_GRAPH_TRANSFORM_LARGE_POOL_H

#include "zor_nn_graph_transform_base.h"
#include "zor_nn_status.h"

// Splits a global pool whose window does not fit the accelerator's memory into two pools with
// windows that do: tiles first, then the pool of the tile results. The transformation stage
// constructs it and calls transform() once per compilation.
class NPU_EXPORT zor_nn_graph_transform_large_pool : public zor_nn_graph_transform_base {
 public:
  explicit zor_nn_graph_transform_large_pool(zor_nn_factory& factory);
  int transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher, bool& changed) override;
  int transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base& graph, bool& changed);
  // The windows of a split of a w by h window: (fw1, fh1) first, (fw2, fh2) second;
  // ZOR_NN_ERR_NOT_SUPPORTED when no split has two fitting windows.
  static int find_factors(int w, int h, int& fw1, int& fh1, int& fw2, int& fh2);
};

#endif
