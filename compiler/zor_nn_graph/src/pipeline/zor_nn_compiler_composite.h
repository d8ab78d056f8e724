#ifndef ZOR_NN_COMPILER_COMPOSITE_H
#define ZOR_NN_COMPILER_COMPOSITE_H

#include <vector>

#include "zor_nn_compiler_stage.h"

// "data & code combined": runs its sub-stages (data conversion, code generation) side by side,
// each but the last on a thread of its own and the last on the calling thread, and joins them
// (on one usable core all of them on the calling thread, in order); neither cancels the other.
// Every sub-stage from the first failing one on logs the combined status.
class zor_nn_compiler_composite : public zor_nn_compiler_stage {
 public:
  explicit zor_nn_compiler_composite(zor_nn_compiler_internal& compiler);
  ~zor_nn_compiler_composite() override;

  // Creates and initialises the sub-stages.
  unsigned int init() override;
  unsigned int cleanup() override;
  unsigned int compile(zor_nn_graph_base& graph) override;

  const std::vector<zor_nn_compiler_stage*>& sub_stages() const { return mStages; }

 private:
  std::vector<zor_nn_compiler_stage*> mStages;
};

#endif
