#ifndef ZOR_NN_TARGET_BASE_HELPERS_H
#define ZOR_NN_TARGET_BASE_HELPERS_H

// Small pieces the source files of zor_nn_target_base share.

#include <cstdint>

#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"

namespace zor_nn_target_helpers {

inline zor_nn_tensor* tensor_of(zor_nn_node_base& node, zor_nn_port_type type, int index) {
  return zor_nn_helper::get_tensor(node, type, index);
}

// Kernel statuses are signed; targets carry them on as the same bits.
inline unsigned int as_status(int32_t r) { return static_cast<unsigned int>(r); }

}  // namespace zor_nn_target_helpers

#endif
