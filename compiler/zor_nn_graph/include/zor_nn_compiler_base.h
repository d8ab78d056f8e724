#ifndef ZOR_NN_COMPILER_BASE_H
#define ZOR_NN_COMPILER_BASE_H

#include <cstdint>
#include <vector>

#include "npu_export.h"
#include "zor_nn_compiler.h"
#include "zor_nn_compiler_internal.h"

class zor_nn_compiler_stage;
class zor_nn_compiler_target;
class zor_nn_compiler_meta;
class zor_nn_graph_base;

// The compiler object: compile properties, custom-op flags and the ten-stage pipeline. The
// output records live in the meta-data stage and are reached through it.
class NPU_EXPORT zor_nn_compiler_base : public zor_nn_compiler, public zor_nn_compiler_internal {
 public:
  static constexpr unsigned int VERSION = 100;
  static constexpr unsigned int OP_TYPES = ZOR_NN_OP_INVALID;

  zor_nn_compiler_base();
  ~zor_nn_compiler_base() override;
  zor_nn_compiler_base(const zor_nn_compiler_base&) = delete;
  zor_nn_compiler_base& operator=(const zor_nn_compiler_base&) = delete;

  // zor_nn_compiler
  unsigned int version() const override { return mVersion; }
  // A failed pipeline set-up is kept: init and compile answer it until deinit.
  unsigned int init(zor_nn_allocator& allocator) override;
  unsigned int deinit() override;
  unsigned int compile(zor_nn_graph& graph) override;
  unsigned int get_object(zor_nn_obj_type kind, void* out) override;
  // ZOR_NN_ERR_NOT_SUPPORTED for 2, 9, 21, 22 and ids above 23.
  unsigned int set_property(zor_nn_compile_prop id, unsigned int value) override;
  // 0 for ids above 23.
  unsigned int get_property(zor_nn_compile_prop id) const override;
  // ZOR_NN_ERR_INVALID before init.
  unsigned int get_model_config(zor_nn_config_info& out) override;
  // ZOR_NN_ERR_NOT_SUPPORTED for an op type that may not be custom (also above 77).
  unsigned int set_custom_op(zor_nn_op_type op, bool on) override;

  // zor_nn_compiler_internal
  zor_nn_allocator* get_allocator() override { return mAllocator; }
  zor_nn_graph_traverser_base* get_graph_traverser() override { return mTraverser; }
  unsigned int set_graph_traverser(zor_nn_graph_traverser_base* traverser) override;
  zor_nn_target_base* get_target(zor_nn_node_base* node) override;
  zor_nn_bin_info& get_bin_info() override;
  zor_nn_io_info& get_io_info() override;
  zor_nn_intermediate_info& get_intermediate_info() override;
  unsigned int get_compiling_option(zor_nn_compile_prop id) const override;
  unsigned int set_internal_value(zor_nn_compile_prop id, unsigned int value) override;
  zor_nn_exe_sequence_info& get_exe_sequence_info() override;
  zor_nn_macc_info& get_macc_info() override;
  bool get_custom_op_status(zor_nn_op_type op) const override;

  virtual unsigned int create_stage_pipline();
  virtual unsigned int destroy_stage_pipline();

  // Deletes the node order.
  unsigned int cleanup();
  unsigned int init_custom_op_status();
  // Writes a copy of the graph converted by the mode as a model file next to the graph's name.
  void convert_quantization(unsigned int mode);

  // The stages in running order; empty before init and after deinit.
  const std::vector<zor_nn_compiler_stage*>& stages() const { return mStages; }

 protected:
  // The target stage the pipeline runs; a test puts a stand-in in its place.
  virtual zor_nn_compiler_target* create_target_stage();

 private:
  unsigned int mVersion = VERSION;
  zor_nn_allocator* mAllocator = nullptr;
  zor_nn_graph_base* mGraph = nullptr;
  zor_nn_graph_traverser_base* mTraverser = nullptr;
  std::vector<zor_nn_compiler_stage*> mStages;
  uint32_t mProperties[ZOR_NN_COMPILE_PROP_COUNT];
  zor_nn_compiler_target* mTargetStage = nullptr;
  zor_nn_compiler_meta* mMetaStage = nullptr;
  uint32_t mCustomOps[OP_TYPES];
  // First failure of the pipeline set-up, until deinit.
  unsigned int mInitStatus = 0;
  // Answered by the record getters while no meta stage exists.
  zor_nn_bin_info mNoBin;
  zor_nn_io_info mNoIo;
  zor_nn_intermediate_info mNoIntermediate;
  zor_nn_exe_sequence_info mNoExeSequence;
  zor_nn_macc_info mNoMacc;
};

#endif
