#ifndef ZOR_NN_COMPILER_META_H
#define ZOR_NN_COMPILER_META_H

#include "zor_nn_compile_info.h"
#include "zor_nn_compile_prop.h"
#include "zor_nn_compiler_stage.h"

// "meta data generation": holds every output record of a compilation. Memory planning and code
// generation append their binary items during the compile; this stage's compile ends CPU access
// to the written buffers and fills the other records from the node order and the targets.
// While it owns the binary buffers, cleanup frees them; handing kind 0 out passes them on.
class zor_nn_compiler_meta : public zor_nn_compiler_stage {
 public:
  explicit zor_nn_compiler_meta(zor_nn_compiler_internal& compiler);
  ~zor_nn_compiler_meta() override;

  // Frees the owned buffers and empties every record; ZOR_NN_ERR_INVALID without allocator
  // (nothing changes).
  unsigned int cleanup() override;
  unsigned int compile(zor_nn_graph_base& graph) override;

  zor_nn_bin_info& get_bin_info() { return mBinInfo; }
  zor_nn_io_info& get_io_info() { return mIoInfo; }
  zor_nn_config_info& get_config_info() { return mConfigInfo; }
  zor_nn_intermediate_info& get_intermediate_info() { return mIntermediateInfo; }
  zor_nn_exe_sequence_info& get_exe_sequence_info() { return mExeSequenceInfo; }
  zor_nn_macc_info& get_macc_info() { return mMaccInfo; }
  // Kind 0: the binary buffers now belong to whoever took the items.
  unsigned int clear_ownership(zor_nn_obj_type kind);

  unsigned int setup_io_info(zor_nn_graph_base& graph, bool inputs);
  unsigned int setup_intermediate_info(zor_nn_graph_base& graph);
  unsigned int setup_exe_sequence_info(zor_nn_graph_base& graph);
  unsigned int setup_macc_info(zor_nn_graph_base& graph);
  unsigned int setup_config_info(zor_nn_graph_base& graph);

 private:
  zor_nn_bin_info mBinInfo;
  zor_nn_io_info mIoInfo;
  zor_nn_config_info mConfigInfo;
  zor_nn_intermediate_info mIntermediateInfo;
  zor_nn_exe_sequence_info mExeSequenceInfo;
  zor_nn_macc_info mMaccInfo;
  bool mOwnsBuffers = true;
};

#endif
