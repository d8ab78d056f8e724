#ifndef ZOR_NN_GRAPH_TRANSFORM_PRELU_H
#define ZOR_NN_GRAPH_TRANSFORM_PRELU_H

#include "zor_nn_graph_transform_base.h"

// Re-quantises a PRELU for the accelerator (16-bit symmetric around it), inserting 1x1 max pools
// where its neighbours must keep their own records. The transformation stage constructs it and
// calls transform() once per compilation, after the PRELUs that became leaky relus are gone.
class NPU_EXPORT zor_nn_graph_transform_prelu : public zor_nn_graph_transform_base {
 public:
  explicit zor_nn_graph_transform_prelu(zor_nn_factory& factory);
  int transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher, bool& changed) override;
  int transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base& graph, bool& changed);
};

#endif
