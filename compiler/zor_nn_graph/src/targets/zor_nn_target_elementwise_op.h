#ifndef ZOR_NN_TARGET_ELEMENTWISE_OP_H
#define ZOR_NN_TARGET_ELEMENTWISE_OP_H

#include <cstdint>

#include "npu_export.h"
#include "zor_nn_target_base.h"

class npu_kernel_eltwise;
class zor_nn_node;

// Lowering of element-wise addition and subtraction onto the element-wise kernel, with the
// coefficient and bias tensors in the network buffer (bias first). Memory planning gives both
// inputs one shared block: the first input planned asks input_size_required and records the
// block with set_input_allocated; a later input reads it back with input_allocated and is placed
// inside.
class NPU_EXPORT zor_nn_target_elementwise_op : public zor_nn_target_base {
 public:
  // Inputs 0 and 1 present with identical shapes.
  static bool is_supported_elementwise_op(zor_nn_node& node);

  zor_nn_target_elementwise_op(npu_perf_model& perf, zor_nn_node_base& node,
                               zor_nn_compiler_internal& compiler);
  ~zor_nn_target_elementwise_op() override;

  // A negative second coefficient runs the other operation with its magnitude; a negative first
  // or a non-finite coefficient gives ZOR_NN_ERR_NOT_SUPPORTED, a list of other than two values
  // ZOR_NN_ERR_INVALID.
  unsigned int do_process() override;
  unsigned int set_static_base_addr(unsigned char* base) override;
  // 9 when the two inputs lie further apart than the kernel's second-input addressing reaches.
  unsigned int set_dynamic_base_addr(unsigned char* base, unsigned int offset, int mode) override;
  // Fills the coefficient and bias blocks; property 7 dumps them under a process-wide number.
  unsigned int generate_data() override;

  unsigned int config_kernel(npu_kernel_eltwise& kernel, float first, float second);
  unsigned int setup_hw_tensors();

  // Size 0 until set; always ZOR_NN_OK.
  unsigned int input_allocated(unsigned int& size, unsigned int& offset) const;
  unsigned int set_input_allocated(unsigned int size, unsigned int offset);
  // Sum of the dynamic sizes of all parents' targets: ZOR_NN_ERR_INVALID for a parent without
  // target, that target's status when it cannot answer, ZOR_NN_ERR_ALLOC when the sum exceeds 32
  // bits.
  unsigned int input_size_required(unsigned int& size);

 protected:
  zor_nn_tensor* mCoeff = nullptr;
  zor_nn_tensor* mBias = nullptr;
  uint32_t mInputAllocSize = 0;
  uint32_t mInputAllocOffset = NOT_PLACED;
};

#endif
