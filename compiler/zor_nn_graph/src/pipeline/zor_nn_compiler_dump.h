#ifndef ZOR_NN_COMPILER_DUMP_H
#define ZOR_NN_COMPILER_DUMP_H

#include "zor_nn_compiler_stage.h"

// "info dump": writes the compilation's files when compile property 6 is set. The files are not
// written yet: a dump asked for is refused with 2.
class zor_nn_compiler_dump : public zor_nn_compiler_stage {
 public:
  explicit zor_nn_compiler_dump(zor_nn_compiler_internal& compiler);
  ~zor_nn_compiler_dump() override;

  unsigned int compile(zor_nn_graph_base& graph) override;
};

#endif
