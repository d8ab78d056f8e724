#ifndef ZOR_NN_COMPILER_DATA_H
#define ZOR_NN_COMPILER_DATA_H

#include "zor_nn_compiler_stage.h"

// "data conversion": every op node's target converts its constant data on a pool of three
// workers (fewer when the process may run on fewer cores), the stage's own thread one of them;
// all tasks run, and their statuses are ORed. A target whose conversion fails has its converted
// tensors zeroed by the same task.
class zor_nn_compiler_data : public zor_nn_compiler_stage {
 public:
  static constexpr unsigned int WORKERS = 3;

  explicit zor_nn_compiler_data(zor_nn_compiler_internal& compiler);
  ~zor_nn_compiler_data() override;

  unsigned int compile(zor_nn_graph_base& graph) override;
};

#endif
