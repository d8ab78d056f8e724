#ifndef ZOR_NN_GRAPH_BROADCAST_TENSORS_H
#define ZOR_NN_GRAPH_BROADCAST_TENSORS_H

#include <memory>

#include "zor_nn_graph_transform_base.h"

// Gives both inputs of a two-input element-wise node the output's shape: a constant's data is
// broadcast into a new constant, any other input goes through a 1x1 max pool and a
// nearest-neighbour resize. The registry sets the force flag from compile property 20 after
// construction; the transformation stage then calls transform() once per compilation.
class NPU_EXPORT zor_nn_graph_broadcast_tensors : public zor_nn_graph_transform_base {
 public:
  explicit zor_nn_graph_broadcast_tensors(zor_nn_factory& factory);
  int transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher, bool& changed) override;
  int transform_subgraph(zor_nn_graph_base& graph, zor_nn_sub_graph& sub, bool& changed);
  // With the flag set constants are broadcast through inserted nodes too.
  int force_dynamic_boardcast(bool force);

 private:
  int broadcast_input(zor_nn_graph_base& graph, zor_nn_node_base& node, int i, zor_nn_tensor& t,
                      zor_nn_tensor& out, bool& changed);
  // Takes B: its output port keeps it, or it is dropped.
  int insert_resize(zor_nn_graph_base& graph, zor_nn_node_base& node, int i, zor_nn_tensor& t,
                    std::unique_ptr<zor_nn_tensor> B, bool& changed);

  bool mForce = false;
};

#endif
