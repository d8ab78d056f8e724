#include "zor_nn_graph_check.h"

#include <cstdint>

#include "zor_nn_graph_base.h"
#include "zor_nn_helper.h"
#include "zor_nn_logging.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"

namespace {

constexpr uint64_t MAX_BYTES = UINT32_MAX;

bool is_placeholder(const zor_nn_tensor_shape& shape) {
  return shape == zor_nn_tensor_shape{0, 0, 0, 0};
}

unsigned int check_tensor(const zor_nn_tensor& t, bool placeholder_passes) {
  const zor_nn_tensor_shape& shape = t.shape();
  if (placeholder_passes && is_placeholder(shape)) return ZOR_NN_OK;
  const int element_size = t.element_size();
  uint64_t bytes = element_size > 0 ? static_cast<uint64_t>(element_size) : 1;
  for (size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] < 1) {
      zor_nn_logging::error("Tensor %s: extent %d of dimension %u is below 1\n", t.name().c_str(),
                            shape[d], static_cast<unsigned int>(d));
      return ZOR_NN_ERR_INVALID;
    }
    // Stops growing once past the limit, so the product cannot overflow.
    if (bytes <= MAX_BYTES) bytes *= static_cast<uint64_t>(shape[d]);
  }
  if (bytes > MAX_BYTES) {
    zor_nn_logging::error("Tensor %s: its size passes 32 bits\n", t.name().c_str());
    return ZOR_NN_ERR_INVALID;
  }
  return ZOR_NN_OK;
}

unsigned int check_weights(zor_nn_node_base& node) {
  zor_nn_port_base* port = node.port(ZOR_NN_PORT_INPUT, 1);
  const zor_nn_tensor* w = port != nullptr ? port->tensor() : nullptr;
  if (w == nullptr || (w->storage().data != nullptr && w->storage().size != 0)) return ZOR_NN_OK;
  zor_nn_logging::error("Weights %s of node %s have no data\n", w->name().c_str(),
                        node.name().c_str());
  return ZOR_NN_ERR_INVALID;
}

unsigned int check_node(zor_nn_node_base& node, bool placeholders) {
  const bool op = node.type() == ZOR_NN_NODE_OP;
  for (zor_nn_port_type type : {ZOR_NN_PORT_INPUT, ZOR_NN_PORT_OUTPUT}) {
    // Only an op node's output is inferred; its consumers' ports hold the same tensor.
    const bool placeholder_passes = placeholders && (op || type == ZOR_NN_PORT_INPUT);
    for (int k = 0; k < node.port_count(type); ++k) {
      zor_nn_port_base* port = node.port(type, k);
      const zor_nn_tensor* t = port != nullptr ? port->tensor() : nullptr;
      if (t == nullptr) continue;
      const unsigned int r = check_tensor(*t, placeholder_passes);
      if (r != 0) return r;
    }
  }
  return op && zor_nn_helper::is_convolution_family(node.op_type()) ? check_weights(node)
                                                                    : ZOR_NN_OK;
}

}  // namespace

unsigned int zor_nn_graph_check::buildable(zor_nn_graph_base& graph, bool placeholders) {
  for (const std::vector<zor_nn_node_list>* lists : {&graph.node_lists(), &graph.op_lists()}) {
    for (const zor_nn_node_list& list : *lists) {
      for (zor_nn_node_base* node : list) {
        if (node == nullptr) continue;
        const unsigned int r = check_node(*node, placeholders);
        if (r != 0) return r;
      }
    }
  }
  return ZOR_NN_OK;
}
