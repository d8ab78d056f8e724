#ifndef ZOR_NN_TARGET_CUSTOM_H
#define ZOR_NN_TARGET_CUSTOM_H

#include <cstdint>
#include <vector>

#include "npu_data_type.h"
#include "npu_export.h"
#include "zor_nn_target_base.h"

class npu_custom_kernel;
class zor_nn_tensor;

// Lowering of an op type the compiler accepts as a custom operation: one custom-operation kernel
// whose opcode is the op type, without a tiling search. Only input 0 and output 0 reach the
// custom command; the target has no constant data. The target stage raises the process-wide
// data alignment to 4096 when it makes one.
class NPU_EXPORT zor_nn_target_custom : public zor_nn_target_base {
 public:
  zor_nn_target_custom(npu_perf_model& perf, zor_nn_node_base& node,
                       zor_nn_compiler_internal& compiler);

  // Kernel, its configuration, the output's storage, then the command's two tensors.
  unsigned int do_process() override;

  // Input and output descriptors and layouts; an input without storage records takes the
  // kernel's layout.
  virtual unsigned int config_kernel(npu_custom_kernel& kernel);
  // The output's storage from the kernel's layout, and the dynamic size.
  virtual unsigned int setup_hw_tensors();
  // Hands the parameter list to the kernel's command.
  virtual unsigned int configure_op_params(npu_custom_kernel& kernel,
                                           std::vector<uint32_t>& params);
  // Describes a graph tensor to the command on `port`; ZOR_NN_OK whatever the kernel answers.
  static unsigned int configure_tensor(const zor_nn_tensor& tensor, npu_custom_kernel& kernel,
                                       npu_data_type port);
  // Input 0 on port 0 and output 0 on port 4; ZOR_NN_ERR_INVALID when either is missing.
  unsigned int configure_custom_info(npu_custom_kernel& kernel);
};

#endif
