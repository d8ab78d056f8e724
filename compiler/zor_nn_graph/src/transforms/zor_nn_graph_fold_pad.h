#ifndef ZOR_NN_GRAPH_FOLD_PAD_H
#define ZOR_NN_GRAPH_FOLD_PAD_H

#include "zor_nn_graph_transform_base.h"

// Pass 9: an explicit PAD becomes the padding of each consumer that can take it; the PAD goes
// when no consumer is left on it.
class zor_nn_graph_fold_pad : public zor_nn_graph_transform_base {
 public:
  explicit zor_nn_graph_fold_pad(zor_nn_factory& factory);
  ~zor_nn_graph_fold_pad() override;

  int transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher, bool& changed) override;
  // One PAD node; changed is set when a consumer left it.
  int transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base& graph, bool& changed);
};

#endif
