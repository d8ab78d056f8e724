#ifndef ZOR_NN_GRAPH_LUMO_TXTN_CONV_FIX_H
#define ZOR_NN_GRAPH_LUMO_TXTN_CONV_FIX_H

#include "zor_nn_graph_transform_base.h"

// Second hardware generation only: widens to 16 bits the 8-bit output of every convolution that
// reads a graph input on the txtn kernel, behind a 1x1 max pool where a consumer cannot take
// 16-bit input. The transformation stage constructs it and calls transform() once per
// compilation, after the image-to-channel conversion.
class NPU_EXPORT zor_nn_graph_lumo_txtn_conv_fix : public zor_nn_graph_transform_base {
 public:
  explicit zor_nn_graph_lumo_txtn_conv_fix(zor_nn_factory& factory);
  int transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher, bool& changed) override;
  int transform_subgraph(zor_nn_node* input, zor_nn_graph_base& graph, bool& changed);
  bool has_children_with_non_supported_16bit_op(zor_nn_node_base& node) const;
};

#endif
