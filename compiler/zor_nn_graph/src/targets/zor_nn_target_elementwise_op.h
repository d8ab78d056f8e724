#ifndef ZOR_NN_TARGET_ELEMENTWISE_OP_H
#define ZOR_NN_TARGET_ELEMENTWISE_OP_H

#include <cstdint>

#include "npu_export.h"
#include "zor_nn_target_base.h"

class zor_nn_node;

// Lowering of element-wise addition and subtraction. Memory planning gives both inputs one shared
// block: the first input planned asks input_size_required and records the block with
// set_input_allocated; a later input reads it back with input_allocated and is placed inside.
class NPU_EXPORT zor_nn_target_elementwise_op : public zor_nn_target_base {
 public:
  // Inputs 0 and 1 present with identical shapes.
  static bool is_supported_elementwise_op(zor_nn_node& node);

  zor_nn_target_elementwise_op(npu_perf_model& perf, zor_nn_node_base& node,
                               zor_nn_compiler_internal& compiler);
  ~zor_nn_target_elementwise_op() override;

  // Size 0 until set; always 0.
  unsigned int input_allocated(unsigned int& size, unsigned int& offset) const;
  unsigned int set_input_allocated(unsigned int size, unsigned int offset);
  // Sum of the dynamic sizes of all parents' targets: 5 for a parent without target, that
  // target's status when it cannot answer, 1 when the sum exceeds 32 bits.
  unsigned int input_size_required(unsigned int& size);

 protected:
  uint32_t mInputAllocSize = 0;
  uint32_t mInputAllocOffset = NOT_PLACED;
};

#endif
