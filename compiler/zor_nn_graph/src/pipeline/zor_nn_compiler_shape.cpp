/*
 * Infers the missing output shapes of a graph's op nodes, then checks that the result can be
 * built. Each node with a placeholder output goes to the resize helper for its op type, which
 * works from that node. The order of the walk matters, since a node's inputs are the outputs of
 * nodes before it.
 */
#include "zor_nn_compiler_shape.h"

#include <cstdio>

#include "zor_nn_graph_check.h"
#include "zor_nn_graph_resize_util.h"
#include "zor_nn_graph_traverser_top.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"

namespace {

// The shape {0, 0, 0, 0} a node's output holds until it is inferred; compared in place, with no
// temporary shape per port.
bool is_placeholder(const zor_nn_tensor_shape& shape) {
  // The size is tested first, so a shorter shape is never indexed past its end. {1, 0, 0, 0} and
  // {0} are not placeholders.
  return shape.size() == 4 && shape[0] == 0 && shape[1] == 0 && shape[2] == 0 && shape[3] == 0;
}

}  // namespace

zor_nn_compiler_shape::zor_nn_compiler_shape(zor_nn_compiler_internal& compiler)
    : zor_nn_compiler_stage(compiler, "inference shape") {}

zor_nn_compiler_shape::~zor_nn_compiler_shape() {}

unsigned int zor_nn_compiler_shape::compile(zor_nn_graph_base& graph) {
  zor_nn_graph_traverser_top order(graph, TRAVERSE_OP);
  unsigned int r = order.init();
  if (r != 0) return r;
  for (zor_nn_node_base* node : order) r |= process_node(node);
  // The final check needs complete shapes, so it is skipped after any failure.
  if (r != 0) return r;
  // Every shape is known now; what no buffer can hold ends the compilation here.
  return zor_nn_graph_check::buildable(graph, false);
}

// One placeholder among the outputs is enough to run inference for the node. Without one, its
// shapes stay as they are, and even an op type missing from the switch passes.
unsigned int zor_nn_compiler_shape::process_node(zor_nn_node_base* node) {
  if (node == nullptr) return ZOR_NN_ERR_INVALID;
  bool placeholder = false;
  for (int k = 0; k < node->port_count(ZOR_NN_PORT_OUTPUT); ++k) {
    // The loop goes on after finding a placeholder, because every output port must have a tensor.
    zor_nn_tensor* t = zor_nn_helper::get_tensor(*node, ZOR_NN_PORT_OUTPUT, k);
    if (t == nullptr) return ZOR_NN_ERR_INVALID;
    if (is_placeholder(t->shape())) placeholder = true;
  }
  if (!placeholder) return ZOR_NN_OK;
  switch (node->op_type()) {
    case ZOR_NN_OP_UNKNOWN:
    case ZOR_NN_OP_NOP:
    case ZOR_NN_OP_SOFTMAX:
      return zor_nn_graph_resize_util::prop_input(*node);
    case ZOR_NN_OP_CONV2D:
    case ZOR_NN_OP_DEPTHWISE_CONV2D:
      return zor_nn_graph_resize_util::handle_conv(*node);
    case ZOR_NN_OP_AVGPOOL:
    case ZOR_NN_OP_MAXPOOL:
      return zor_nn_graph_resize_util::handle_pooling(*node);
    case ZOR_NN_OP_CONCAT:
      return zor_nn_graph_resize_util::handle_concat(*node);
    case ZOR_NN_OP_ELEMENTWISE_ADD:
    case ZOR_NN_OP_ELEMENTWISE_SUB:
    case ZOR_NN_OP_ELEMENTWISE_MUL:
      return zor_nn_graph_resize_util::handle_elewise(*node);
    case ZOR_NN_OP_RESHAPE:
      return zor_nn_graph_resize_util::handle_reshape(*node);
    default: {
      const zor_nn_op_type op = node->op_type();
      // The comparison keeps the index below ZOR_NN_OP_INVALID when the name is looked up.
      std::printf("unsupported op_type: %s",
                  op < ZOR_NN_OP_INVALID ? zor_op_type_table[op] : "INVALID");
      return ZOR_NN_ERR_NOT_SUPPORTED;
    }
  }
}
