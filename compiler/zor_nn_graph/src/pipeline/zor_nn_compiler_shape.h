#ifndef ZOR_NN_COMPILER_SHAPE_H
#define ZOR_NN_COMPILER_SHAPE_H

#include "zor_nn_compiler_stage.h"

class zor_nn_node_base;

// "inference shape": computes the output shape of every op node whose output carries the
// placeholder [0, 0, 0, 0]. A failing node does not stop the walk; the statuses are ORed. A
// graph whose shapes are then all known is refused with ZOR_NN_ERR_INVALID when a tensor has an
// extent below 1 or more than 32 bits of bytes, or a node's weights have no data.
class zor_nn_compiler_shape : public zor_nn_compiler_stage {
 public:
  explicit zor_nn_compiler_shape(zor_nn_compiler_internal& compiler);
  ~zor_nn_compiler_shape() override;

  unsigned int compile(zor_nn_graph_base& graph) override;
  unsigned int process_node(zor_nn_node_base* node);
};

#endif
