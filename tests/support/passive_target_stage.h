#ifndef TESTS_SUPPORT_PASSIVE_TARGET_STAGE_H
#define TESTS_SUPPORT_PASSIVE_TARGET_STAGE_H

#include "zor_nn_compiler_target.h"
#include "zor_nn_status.h"

// Stands in for the target stage of a compiler whose targets the test makes itself.
class passive_target_stage : public zor_nn_compiler_target {
 public:
  explicit passive_target_stage(zor_nn_compiler_internal& compiler)
      : zor_nn_compiler_target(compiler) {}
  unsigned int init() override { return ZOR_NN_OK; }
  unsigned int compile(zor_nn_graph_base&) override { return ZOR_NN_OK; }
};

#endif
