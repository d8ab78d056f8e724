#include "zor_nn_target_depthwise_conv.h"

#include "zor_nn_helper.h"
#include "zor_nn_node.h"
#include "zor_nn_tensor.h"

bool zor_nn_target_depthwise_conv::is_supported_depthwise_conv(zor_nn_node& node) {
  zor_nn_tensor* weights = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, 1);
  if (weights == nullptr) return false;
  const zor_nn_tensor_shape& shape = weights->shape();
  return shape.size() == 4 && shape[3] == 1;
}
