#ifndef ZOR_NN_GRAPH_FOLD_CONV_H
#define ZOR_NN_GRAPH_FOLD_CONV_H

#include "zor_nn_graph_transform_base.h"

// Pass 7: CONV2D, QUANTIZE, BIAS_ADD of a constant, REQUANTIZE and RELU become one convolution
// with that bias, fused RELU and the ReLU's output tensor.
class zor_nn_graph_fold_conv : public zor_nn_graph_transform_base {
 public:
  explicit zor_nn_graph_fold_conv(zor_nn_factory& factory);
  ~zor_nn_graph_fold_conv() override;

  int transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher, bool& changed) override;
  // One match: convolution, quantise, constant, bias addition, requantise, ReLU.
  int transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base& graph);
};

#endif
