#ifndef ZOR_NN_GRAPH_TRANSFORM_CONCAT_H
#define ZOR_NN_GRAPH_TRANSFORM_CONCAT_H

#include "zor_nn_graph_transform_base.h"

// Prepares channel concatenations for the accelerator, where every producer writes its slice of
// one shared buffer at a multiple of 32 channels: merges nested concatenations, puts 1x1 max
// pools in front of producers that cannot write a slice, and packs unaligned slices densely
// again with a 1x1 convolution. The transformation stage constructs it and calls transform()
// once per compilation.
class NPU_EXPORT zor_nn_graph_transform_concat : public zor_nn_graph_transform_base {
 public:
  explicit zor_nn_graph_transform_concat(zor_nn_factory& factory);
  int transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher, bool& changed) override;
  // Merges until no concatenation has a concatenation parent that can be merged.
  int merge_concats(zor_nn_graph_base& graph, bool& changed);
  // Replaces c and its concatenation parents by one concatenation of all their inputs.
  int merge_concat(zor_nn_graph_base& graph, zor_nn_node_base* c, bool& changed);
  int transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base& graph, bool& changed);
  bool does_ancestor_support_concat(zor_nn_node_base& producer);
  bool is_bubble_removed(zor_nn_node_base& c);
};

#endif
