#include "zor_nn_target_elementwise_op.h"

#include "zor_nn_helper.h"
#include "zor_nn_node.h"
#include "zor_nn_tensor.h"

bool zor_nn_target_elementwise_op::is_supported_elementwise_op(zor_nn_node& node) {
  zor_nn_tensor* a = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* b = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, 1);
  return a != nullptr && b != nullptr && a->shape() == b->shape();
}
