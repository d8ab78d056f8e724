#ifndef ZOR_NN_COMPILER_SORT_H
#define ZOR_NN_COMPILER_SORT_H

#include "zor_nn_compiler_stage.h"

// "graph sorting": installs the depth-first topological order of the op, input and output nodes
// in the compiler; every later stage walks it.
class zor_nn_compiler_sort : public zor_nn_compiler_stage {
 public:
  explicit zor_nn_compiler_sort(zor_nn_compiler_internal& compiler);
  ~zor_nn_compiler_sort() override;

  unsigned int compile(zor_nn_graph_base& graph) override;
};

#endif
