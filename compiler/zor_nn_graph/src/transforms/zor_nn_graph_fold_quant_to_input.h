#ifndef ZOR_NN_GRAPH_FOLD_QUANT_TO_INPUT_H
#define ZOR_NN_GRAPH_FOLD_QUANT_TO_INPUT_H

#include "zor_nn_graph_transform_base.h"

// Pass 0: a QUANTIZE right behind a graph input becomes the input's own encoding.
class zor_nn_graph_fold_quant_to_input : public zor_nn_graph_transform_base {
 public:
  explicit zor_nn_graph_fold_quant_to_input(zor_nn_factory& factory);
  ~zor_nn_graph_fold_quant_to_input() override;

  int transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher, bool& changed) override;
  // One match: input node, then the quantise.
  int transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base& graph);
};

#endif
