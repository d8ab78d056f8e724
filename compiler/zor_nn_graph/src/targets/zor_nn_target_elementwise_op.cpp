#include "zor_nn_target_elementwise_op.h"

#include "zor_nn_compiler_internal.h"
#include "zor_nn_helper.h"
#include "zor_nn_node.h"
#include "zor_nn_node_base.h"
#include "zor_nn_tensor.h"

bool zor_nn_target_elementwise_op::is_supported_elementwise_op(zor_nn_node& node) {
  zor_nn_tensor* a = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* b = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, 1);
  return a != nullptr && b != nullptr && a->shape() == b->shape();
}

zor_nn_target_elementwise_op::zor_nn_target_elementwise_op(npu_perf_model& perf,
                                                           zor_nn_node_base& node,
                                                           zor_nn_compiler_internal& compiler)
    : zor_nn_target_base(perf, node, compiler) {}

zor_nn_target_elementwise_op::~zor_nn_target_elementwise_op() {}

unsigned int zor_nn_target_elementwise_op::input_allocated(unsigned int& size,
                                                           unsigned int& offset) const {
  size = mInputAllocSize;
  offset = mInputAllocOffset;
  return 0;
}

unsigned int zor_nn_target_elementwise_op::set_input_allocated(unsigned int size,
                                                               unsigned int offset) {
  mInputAllocSize = size;
  mInputAllocOffset = offset;
  return 0;
}

unsigned int zor_nn_target_elementwise_op::input_size_required(unsigned int& size) {
  uint64_t sum = 0;
  for (zor_nn_node_base* parent : mNode.parents()) {
    zor_nn_target_base* target = mCompiler.get_target(parent);
    if (target == nullptr) return 5;
    unsigned int static_size = 0;
    unsigned int dynamic_size = 0;
    const unsigned int r = target->get_data_size(static_size, dynamic_size);
    if (r != 0) return r;
    sum += dynamic_size;
  }
  if (sum > 0xFFFFFFFFu) return 1;
  size = static_cast<unsigned int>(sum);
  return 0;
}
