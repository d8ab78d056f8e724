#include "zor_nn_target_prelu.h"

#include "zor_nn_helper.h"
#include "zor_nn_node.h"
#include "zor_nn_tensor.h"

bool zor_nn_target_prelu::is_supported_prelu(zor_nn_node& node) {
  zor_nn_tensor* slopes = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, 1);
  if (slopes == nullptr || slopes->storage().data == nullptr) return false;
  const zor_nn_tensor_shape& shape = slopes->shape();
  return shape.size() == 4 && shape[0] == 1;
}
