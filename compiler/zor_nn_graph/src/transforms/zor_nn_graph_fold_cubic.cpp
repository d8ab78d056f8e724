/*
 * Merges an activation into the node that feeds it, so that one node does both steps. transform()
 * runs transform_subgraph() on matches of producer and activation; that method checks the pair,
 * hands the activation and the range of the producer's output to the producer's properties, then
 * cuts the activation out of the graph. All refusals come before the first edit, and the folded
 * flag tells a real fold from a pair left as it was.
 */
#include "zor_nn_graph_fold_cubic.h"

#include "zor_nn_graph_pass_util.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"

namespace {

// Each list holds alternatives, so five activations over four producers give 20 accepted pairs.
// The producer is at position 0 of a match, the activation at 1.
const zor_nn_graph_pattern kPattern({{ZOR_NN_NODE_OP, ZOR_NN_OP_SIGMOID},
                                     {ZOR_NN_NODE_OP, ZOR_NN_OP_TANH},
                                     {ZOR_NN_NODE_OP, ZOR_NN_OP_SWISH},
                                     {ZOR_NN_NODE_OP, ZOR_NN_OP_HSWISH},
                                     {ZOR_NN_NODE_OP, ZOR_NN_OP_LEAKYRELU}},
                                    {zor_nn_graph_pattern({{ZOR_NN_NODE_OP, ZOR_NN_OP_CONV2D},
                                                           {ZOR_NN_NODE_OP, ZOR_NN_OP_DECONV},
                                                           {ZOR_NN_NODE_OP,
                                                            ZOR_NN_OP_FULLY_CONNECTED},
                                                           {ZOR_NN_NODE_OP, ZOR_NN_OP_MAXPOOL}})});

}  // namespace

zor_nn_graph_fold_cubic::zor_nn_graph_fold_cubic(zor_nn_factory& factory)
    : zor_nn_graph_transform_base(factory, "fold cubic-approximations into previous conv") {}

int zor_nn_graph_fold_cubic::transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher,
                                       bool& changed) {
  return transform_matches(matcher, kPattern, changed, false, [&](zor_nn_sub_graph& sub, bool& ch) {
    // Starts false because transform_subgraph() writes it only when it folds; an early return
    // leaves it untouched.
    bool folded = false;
    const int st = transform_subgraph(sub, graph, &folded);
    if (folded) ch = true;
    return st;
  });
}

int zor_nn_graph_fold_cubic::transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base& graph,
                                                bool* folded) {
  zor_nn_node_base* producer = subgraph_op_node(sub, 0, -1);
  zor_nn_node_base* act = subgraph_op_node(sub, 1, -1);
  if (producer == nullptr || act == nullptr) return ZOR_NN_ERR_INVALID;
  if (!zor_nn_helper::is_cubic_activation_op(act->op_type())) return ZOR_NN_ERR_INVALID;
  zor_nn_tensor* out = zor_nn_helper::get_tensor(*producer, ZOR_NN_PORT_OUTPUT, 0);
  if (out == nullptr) return ZOR_NN_ERR_INVALID;
  const zor_nn_quant& q = out->quantization();
  // An 8-bit pool keeps its activation standing; the standalone pass rewrites it.
  if (zor_nn_pass::is_op(producer, ZOR_NN_OP_MAXPOOL) && q.type == ZOR_NN_QUANT_TF8)
    return ZOR_NN_OK;
  // The range handed on below is read from this quantisation, so another kind is refused while the
  // graph is still unedited.
  if (!q.is_tf_quant()) return ZOR_NN_ERR_NOT_SUPPORTED;
  // This is the activation's input range, not its result range: for a sigmoid behind a convolution
  // whose output spans -6 to 6, -6 and 6 are passed, not 0 and 1.
  const float min = q.min;
  const float max = q.max;
  producer->append_combined_id(act->id());
  int st = static_cast<int>(
      zor_nn_pass::carry_cubic_activation(*act, producer->prop_container(), min, max));
  st |= disconnect_nodes(graph, *act, *act);
  if (folded != nullptr) *folded = true;
  return st;
}
