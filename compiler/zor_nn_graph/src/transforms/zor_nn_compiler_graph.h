#ifndef ZOR_NN_COMPILER_GRAPH_H
#define ZOR_NN_COMPILER_GRAPH_H

#include "npu_export.h"
#include "zor_nn_compiler_stage.h"

// "graph transformation": rewrites the graph ahead of lowering. Until the passes exist it
// leaves the graph as it is.
class NPU_EXPORT zor_nn_compiler_graph : public zor_nn_compiler_stage {
 public:
  explicit zor_nn_compiler_graph(zor_nn_compiler_internal& compiler);
  ~zor_nn_compiler_graph() override;

  unsigned int compile(zor_nn_graph_base& graph) override;
};

#endif
