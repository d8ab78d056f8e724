#ifndef ZOR_NN_GRAPH_FOLD_CUBIC_H
#define ZOR_NN_GRAPH_FOLD_CUBIC_H

#include "zor_nn_graph_transform_base.h"

// Folds a sigmoid, tanh, swish, hard swish or leaky relu into the convolution, deconvolution,
// fully connected layer or max pool feeding it, as that node's fused activation with the cubic
// input range of its former output. The transformation stage constructs it and calls transform()
// once per compilation, after quantisation fixing.
class NPU_EXPORT zor_nn_graph_fold_cubic : public zor_nn_graph_transform_base {
 public:
  explicit zor_nn_graph_fold_cubic(zor_nn_factory& factory);
  int transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher, bool& changed) override;
  // Sets *folded once the activation became the producer's (also when an edit then failed).
  int transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base& graph, bool* folded);
};

#endif
