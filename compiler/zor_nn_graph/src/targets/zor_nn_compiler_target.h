#ifndef ZOR_NN_COMPILER_TARGET_H
#define ZOR_NN_COMPILER_TARGET_H

#include <cstdint>
#include <vector>

#include "npu_export.h"
#include "npu_hw.h"
#include "zor_nn_compiler_stage.h"
#include "zor_nn_node_numbers.h"

class npu_mem_model;
class npu_perf_model_lut;
class zor_nn_graph_traverser_base;
class zor_nn_node_base;
class zor_nn_target_base;
struct npu_lut_param;
struct zor_lut_param;

// The lowering a node's op type selects.
enum zor_nn_target_kind : uint32_t {
  ZOR_NN_TARGET_KIND_NONE = 0,
  ZOR_NN_TARGET_KIND_IO,
  ZOR_NN_TARGET_KIND_CONV2D,
  ZOR_NN_TARGET_KIND_DEPTHWISE_CONV,
  ZOR_NN_TARGET_KIND_DECONV,
  ZOR_NN_TARGET_KIND_POOL,
  ZOR_NN_TARGET_KIND_AVGPOOL,
  ZOR_NN_TARGET_KIND_CONCAT,
  ZOR_NN_TARGET_KIND_ELEMENTWISE_OP,
  ZOR_NN_TARGET_KIND_ELEMENTWISE_MUL,
  ZOR_NN_TARGET_KIND_RESIZE,
  ZOR_NN_TARGET_KIND_PRELU,
  ZOR_NN_TARGET_KIND_CUSTOM,
};

// "target optimization", the sixth stage: sets up the hardware description and the performance
// model (init, once per compiler), then per compilation lowers every node of the order to a
// target, tells each whether x tiling is allowed, lets each choose its kernel and publishes the
// largest candidate count as property 9. The targets serve the later stages through get_target
// until the next cleanup().
class NPU_EXPORT zor_nn_compiler_target : public zor_nn_compiler_stage {
 public:
  explicit zor_nn_compiler_target(zor_nn_compiler_internal& compiler);
  // Deletes the memory model, the performance model, then the targets.
  ~zor_nn_compiler_target() override;

  // ZOR_NN_ERR_INVALID when a model refuses its set-up or the lookup-table mode.
  unsigned int init() override;
  unsigned int cleanup() override;
  unsigned int compile(zor_nn_graph_base& graph) override;

  // The node's target from the last compilation, or null; only reads, as two threads ask at once.
  zor_nn_target_base* get_target(zor_nn_node_base* node) const;
  // Creates the node's target (replacing and deleting one it had). ZOR_NN_ERR_NOT_SUPPORTED for a
  // node no target lowers, ZOR_NN_ERR_INVALID for an average pool without input, or the padding's
  // status.
  unsigned int handle_node(zor_nn_node_base* node);
  unsigned int run_xtiling_config(zor_nn_graph_traverser_base* traverser);
  // False when a child is an output or a node that reads its input in whole rows (concat and
  // the element-wise operations).
  static bool is_xtiling_possible(zor_nn_node_base* node);
  // New array the caller frees, or null for no entries (or no memory).
  static npu_lut_param* convert_to_npu_lut(const zor_lut_param* entries, uint32_t count);
  // The lowering for the node: NONE (ZOR_NN_ERR_NOT_SUPPORTED) when none applies.
  static unsigned int select_target(zor_nn_node_base& node,
                                    const zor_nn_compiler_internal& compiler,
                                    zor_nn_target_kind& kind);

 private:
  // The description this compiler's init chose, applied again at every compile so that no
  // earlier compilation (of any compiler in the process) leaks into this one.
  void apply_hardware();

  npu_perf_model_lut* mPerfModel = nullptr;
  npu_mem_model* mMemModel = nullptr;
  // The targets by node number, a node numbered when it first gets one; both go in cleanup().
  zor_nn_node_numbers mTargetNumbers{0};
  std::vector<zor_nn_target_base*> mTargets;
  uint32_t mHwVersion = NPU_VERSION_1_1;
  bool mDlbc = false;
};

#endif
