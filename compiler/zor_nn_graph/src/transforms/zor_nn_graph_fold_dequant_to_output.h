#ifndef ZOR_NN_GRAPH_FOLD_DEQUANT_TO_OUTPUT_H
#define ZOR_NN_GRAPH_FOLD_DEQUANT_TO_OUTPUT_H

#include "zor_nn_graph_transform_base.h"

// Pass 21: a DEQUANTIZE right in front of a graph output is dropped; the output carries the
// quantised tensor.
class zor_nn_graph_fold_dequant_to_output : public zor_nn_graph_transform_base {
 public:
  explicit zor_nn_graph_fold_dequant_to_output(zor_nn_factory& factory);
  ~zor_nn_graph_fold_dequant_to_output() override;

  int transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher, bool& changed) override;
  // One match: the dequantise, then the output node.
  int transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base& graph, bool& changed);
};

#endif
