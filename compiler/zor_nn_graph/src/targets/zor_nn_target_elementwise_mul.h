#ifndef ZOR_NN_TARGET_ELEMENTWISE_MUL_H
#define ZOR_NN_TARGET_ELEMENTWISE_MUL_H

#include <cstdint>

#include "npu_export.h"
#include "zor_nn_target_base.h"

class npu_kernel_eltwise_mul;
class zor_nn_tensor;

// Lowering of ELEMENTWISE_MUL onto the element-wise multiply kernel. A constant input gets a
// private copy "const_mul_input" in the kernel's layout, placed in the network buffer (copy 1
// first) and converted at data generation; a computed input stays in its producer's buffer,
// which grows by the padding of the kernel's last partial block.
class NPU_EXPORT zor_nn_target_elementwise_mul : public zor_nn_target_base {
 public:
  zor_nn_target_elementwise_mul(npu_perf_model& perf, zor_nn_node_base& node,
                                zor_nn_compiler_internal& compiler);
  // Deletes the constant copies.
  ~zor_nn_target_elementwise_mul() override;

  unsigned int do_process() override;
  // Copy 1 at the static offset, copy 2 after the slot reserved for copy 1.
  unsigned int set_static_base_addr(unsigned char* base) override;
  // As the base's, but a constant input is not placed in the intermediate buffer.
  unsigned int set_dynamic_base_addr(unsigned char* base, unsigned int offset, int mode) override;
  // Converts the constant inputs into their copies; property 7 dumps each copy.
  unsigned int generate_data() override;

  // Descriptors of both inputs and the output, the activation and the computed inputs' layouts;
  // makes the constant copies. ZOR_NN_ERR_NOT_SUPPORTED for inputs of different shapes.
  unsigned int config_kernel(npu_kernel_eltwise_mul& kernel);
  // The output's storage from the kernel's layout, and the dynamic size.
  unsigned int setup_output_tensor();
  // The copies' storage from the kernel's input layouts, and the static size.
  unsigned int setup_const_tensor();
  // Grows the computed inputs by the output layout's header and lets their producers' targets
  // resize.
  unsigned int setup_input_tensor();

  zor_nn_tensor* const_copy(int index) const { return index == 0 ? mConst1 : mConst2; }

 protected:
  // The network-buffer bytes reserved for a copy: its storage and the output's header, aligned.
  uint64_t const_slot(const zor_nn_tensor& copy) const;

  uint8_t mInput1Const = 0;
  uint8_t mInput2Const = 0;
  zor_nn_tensor* mConst1 = nullptr;
  zor_nn_tensor* mConst2 = nullptr;
  // The output layout's header, fixed when the kernel was chosen.
  uint32_t mOutputHeader = 0;
};

#endif
