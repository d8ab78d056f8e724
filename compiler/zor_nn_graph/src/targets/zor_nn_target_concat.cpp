#include "zor_nn_target_concat.h"

#include <cstdint>

#include "zor_nn_helper.h"
#include "zor_nn_node.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_tensor.h"

bool zor_nn_target_concat::is_supported_concat(zor_nn_node& node) {
  if (node.prop_container().axis() != 3) return false;
  const int inputs = node.port_count(ZOR_NN_PORT_INPUT);
  int64_t channels = 0;
  bool aligned = true;
  for (int i = 0; i < inputs; ++i) {
    zor_nn_node* producer = zor_nn_helper::get_connected_node(node, ZOR_NN_PORT_INPUT, i);
    zor_nn_tensor* tensor = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, i);
    if (producer == nullptr || tensor == nullptr) return false;
    const zor_nn_tensor_shape& shape = tensor->shape();
    if (shape.size() != 4) return false;
    if (producer->type() == ZOR_NN_NODE_CONSTANT_DATA && shape[0] != 1) return false;
    channels += shape[3];
    if (i + 1 < inputs && shape[3] % 32 != 0) aligned = false;
  }
  return !(channels > 4096 && !aligned);
}
