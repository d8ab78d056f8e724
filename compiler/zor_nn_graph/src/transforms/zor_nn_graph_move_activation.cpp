/*
 * Turns producer, activation, depth-to-space into producer, depth-to-space, activation. The swap
 * goes ahead only when the activation gives the same result on rearranged values and neither it
 * nor its producer has another reader. After relinking, the two output tensors are adjusted: the
 * activation's takes over the final shape and storage, the depth-to-space node's takes the
 * encoding of the values before activation.
 */
#include "zor_nn_graph_move_activation.h"

#include "zor_nn_graph_pass_util.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"
#include "zor_nn_tensor_util.h"

namespace {

// Only the depth-to-space node is matched, so transform_subgraph has to look up the activation and
// its producer and test their consumer counts itself.
const zor_nn_graph_pattern kPattern({{ZOR_NN_NODE_OP, ZOR_NN_OP_DEPTH2SPACE}});

// Per-channel slopes would meet other channels behind the depth-to-space node.
bool slopes_hold_one_value(zor_nn_node_base& prelu) {
  // Decodes the first slope and asks whether the whole tensor holds it. Slopes without readable
  // data count as differing, which leaves the activation in place.
  zor_nn_tensor* slopes = zor_nn_helper::get_tensor(prelu, ZOR_NN_PORT_INPUT, 1);
  float v = 0.0f;
  return slopes != nullptr && zor_nn_pass::first_value(*slopes, v) == 0 &&
         zor_nn_tensor_util::is_tensor_single_value(*slopes, v) == 0;
}

}  // namespace

zor_nn_graph_move_activation::zor_nn_graph_move_activation(zor_nn_factory& factory)
    : zor_nn_graph_transform_base(factory, "move activation after depth2space") {}

int zor_nn_graph_move_activation::transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher,
                                            bool& changed) {
  return transform_matches(matcher, kPattern, changed, false, [&](zor_nn_sub_graph& sub, bool& ch) {
    return transform_subgraph(sub, graph, ch);
  });
}

int zor_nn_graph_move_activation::transform_subgraph(zor_nn_sub_graph& sub,
                                                     zor_nn_graph_base& graph, bool& changed) {
  zor_nn_node_base* d = subgraph_op_node(sub, 0, ZOR_NN_OP_DEPTH2SPACE);
  if (d == nullptr) return ZOR_NN_ERR_INVALID;
  auto* a =
      static_cast<zor_nn_node_base*>(zor_nn_helper::get_connected_node(*d, ZOR_NN_PORT_INPUT, 0));
  if (a == nullptr) return ZOR_NN_ERR_INVALID;
  if (!zor_nn_helper::is_activation_op(a->op_type())) return ZOR_NN_OK;
  if (a->op_type() == ZOR_NN_OP_PRELU && !slopes_hold_one_value(*a)) return ZOR_NN_OK;
  auto* p =
      static_cast<zor_nn_node_base*>(zor_nn_helper::get_connected_node(*a, ZOR_NN_PORT_INPUT, 0));
  if (p == nullptr) return ZOR_NN_OK;
  // Another reader of the activation would suddenly receive the rearranged geometry, so both nodes
  // must feed one child only.
  if (p->children().size() != 1 || a->children().size() != 1) return ZOR_NN_OK;
  zor_nn_tensor* Ta = zor_nn_helper::get_tensor(*a, ZOR_NN_PORT_OUTPUT, 0);
  zor_nn_tensor* Td = zor_nn_helper::get_tensor(*d, ZOR_NN_PORT_OUTPUT, 0);
  zor_nn_tensor* Tp = zor_nn_helper::get_tensor(*p, ZOR_NN_PORT_OUTPUT, 0);

  // The activation is taken out, its producer is linked to the depth-to-space node's port 0, and
  // the activation is put back behind that node.
  int st = disconnect_node(graph, *a, false);
  st |= connect_node(graph, *p, *d, 0, 0);
  st |= inject_node(graph, *a, *d);
  if (st != 0) return st;
  if (Ta == nullptr || Td == nullptr || Tp == nullptr) return ZOR_NN_ERR_INVALID;
  // The activation now writes the depth-to-space geometry; the depth-to-space node passes the
  // values on before activation.
  Ta->shape() = Td->shape();
  zor_nn_data_storage& sa = Ta->storage();
  const zor_nn_data_storage& sd = Td->storage();
  sa.kind = sd.kind;
  sa.data = sd.data;
  sa.offset = sd.offset;
  sa.size = sd.size;
  sa.layout = sd.layout;
  // Depth-to-space only moves values, so the producer's encoding still describes them. The old
  // record covered activated values and could, after a ReLU for example, lack the negative ones.
  Td->set_quantization(Tp->quantization());
  changed = true;
  return ZOR_NN_OK;
}
