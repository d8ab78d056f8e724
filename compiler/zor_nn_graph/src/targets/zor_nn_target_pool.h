#ifndef ZOR_NN_TARGET_POOL_H
#define ZOR_NN_TARGET_POOL_H

#include "npu_export.h"
#include "zor_nn_target_base.h"

class npu_kernel;

// Lowering of MAXPOOL nodes and of the AVGPOOL nodes the target stage sends here onto one tiled
// pooling kernel. The network buffer holds the average pool's weight block, then a converted
// copy of a constant input.
class NPU_EXPORT zor_nn_target_pool : public zor_nn_target_base {
 public:
  zor_nn_target_pool(npu_perf_model& perf, zor_nn_node_base& node,
                     zor_nn_compiler_internal& compiler);
  ~zor_nn_target_pool() override;

  unsigned int do_process() override;
  unsigned int set_static_base_addr(unsigned char* base) override;
  // A constant input is read from this target's own copy: only the output side is placed.
  unsigned int set_dynamic_base_addr(unsigned char* base, unsigned int offset, int mode) override;
  // Writes the average pool's weight block, or converts a constant input into its copy.
  unsigned int generate_data() override;

  unsigned int config_kernel(npu_kernel& kernel);
  unsigned int setup_hw_tensors();

  // Whether a pooling window of width by height fits TCM 1 in one tile (32 bytes an element).
  static bool supports_global_pool(int width, int height);

 private:
  zor_nn_tensor* mCoeff = nullptr;
  zor_nn_tensor* mConstInput = nullptr;
  bool mInputConstant = false;
};

#endif
