#ifndef ZOR_NN_COMPILER_TARGET_H
#define ZOR_NN_COMPILER_TARGET_H

#include "npu_export.h"
#include "zor_nn_compiler_stage.h"

class zor_nn_node_base;
class zor_nn_target_base;

// "target optimization": lowers every node of the order to a target. Until the targets exist
// it creates none.
class NPU_EXPORT zor_nn_compiler_target : public zor_nn_compiler_stage {
 public:
  explicit zor_nn_compiler_target(zor_nn_compiler_internal& compiler);
  ~zor_nn_compiler_target() override;

  unsigned int compile(zor_nn_graph_base& graph) override;

  // The node's target from the last compilation, or null; only reads, as two threads ask at once.
  zor_nn_target_base* get_target(zor_nn_node_base* node) const;
};

#endif
