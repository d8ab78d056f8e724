#ifndef ZOR_NN_GRAPH_FOLD_BATCHNORM_H
#define ZOR_NN_GRAPH_FOLD_BATCHNORM_H

#include "zor_nn_graph_transform_base.h"

// Pass 1: a BATCHNORM right after a convolution, depthwise convolution or deconvolution is folded
// into that node's weights and bias (w * S, b * S + T per channel).
class zor_nn_graph_fold_batchnorm : public zor_nn_graph_transform_base {
 public:
  explicit zor_nn_graph_fold_batchnorm(zor_nn_factory& factory);
  ~zor_nn_graph_fold_batchnorm() override;

  int transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher, bool& changed) override;
  // One match: convolution, batch normalisation.
  int transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base& graph);
  int fold_batchnorm_into_conv(zor_nn_node_base& conv, zor_nn_node_base& bn);

 private:
  // The fold; folded tells whether the graph changed (a pair left for the conversion pass is not).
  int fold_match(zor_nn_sub_graph& sub, zor_nn_graph_base& graph, bool& folded);
  int fold_weights(zor_nn_node_base& conv, zor_nn_node_base& bn, bool& folded);
};

#endif
