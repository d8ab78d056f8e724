#include "zor_nn_target_deconv.h"

#include "zor_nn_node.h"
#include "zor_nn_prop_container.h"

bool zor_nn_target_deconv::is_supported_deconv(zor_nn_node& node) {
  return node.prop_container().group() < 2;
}
