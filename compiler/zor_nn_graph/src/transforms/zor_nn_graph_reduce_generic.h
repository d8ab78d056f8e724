#ifndef ZOR_NN_GRAPH_REDUCE_GENERIC_H
#define ZOR_NN_GRAPH_REDUCE_GENERIC_H

#include "zor_nn_graph_transform_base.h"
#include "zor_nn_status.h"

// Pass 12: removes NOP and REQUANTIZE nodes and DEQUANTIZE-QUANTIZE pairs; the producer then writes
// the removed node's output, through a new 1x1 max pool where it cannot requantise itself.
class zor_nn_graph_reduce_generic : public zor_nn_graph_transform_base {
 public:
  explicit zor_nn_graph_reduce_generic(zor_nn_factory& factory);
  ~zor_nn_graph_reduce_generic() override;

  int transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher, bool& changed) override;
  // Dispatches one match by the op type at position 0.
  int transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base& graph, bool& changed);
  int transform_nop(zor_nn_sub_graph& sub, zor_nn_graph_base& graph, bool& changed);
  int transform_requantize(zor_nn_sub_graph& sub, zor_nn_graph_base& graph, bool& changed);
  int transform_dequantize_quantize(zor_nn_sub_graph& sub, zor_nn_graph_base& graph, bool& changed);
  // Whether a changed output range needs a max pool behind the producer.
  bool require_transform_requantize_to_maxpool(zor_nn_node_base& producer);

 private:
  // What the pair removal checks before its first edit: ZOR_NN_OK when it can run.
  int pair_refusal(zor_nn_sub_graph& sub);
  // Gives the producer's edge the output tensor, bypasses the node and destroys it once bypassed.
  int drop(zor_nn_graph_base& graph, zor_nn_node_base& node, zor_nn_port_base& in,
           zor_nn_tensor* out);
};

#endif
