/*
 * Removes an activation node and records its kind on the node before it. transform() finds pairs
 * of an activation and a supported producer, and transform_subgraph() folds one pair: it checks
 * both nodes, completes the quantization of the activation's output tensor where it can, then
 * detaches the activation and sets the fused kind. The checks come first because a refusal must
 * leave the graph as it was.
 */
#include "zor_nn_graph_fold_activation.h"

#include "zor_nn_graph_base.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"

namespace {

typedef zor_nn_graph_pattern pat;
constexpr uint32_t OP = ZOR_NN_NODE_OP;

const pat PATTERN({{OP, ZOR_NN_OP_RELU}, {OP, ZOR_NN_OP_CLAMP}, {OP, ZOR_NN_OP_RELUX}},
                  {pat({{OP, ZOR_NN_OP_DECONV},
                        {OP, ZOR_NN_OP_DEPTHWISE_DECONV},
                        {OP, ZOR_NN_OP_CONV2D},
                        {OP, ZOR_NN_OP_FULLY_CONNECTED},
                        {OP, ZOR_NN_OP_DEPTHWISE_CONV2D},
                        {OP, ZOR_NN_OP_ELEMENTWISE_ADD},
                        {OP, ZOR_NN_OP_ELEMENTWISE_SUB},
                        {OP, ZOR_NN_OP_ELEMENTWISE_MUL},
                        {OP, ZOR_NN_OP_MAXPOOL},
                        {OP, ZOR_NN_OP_AVGPOOL}})});

// RELUX maps to RELU6, and whatever is neither RELU nor RELUX falls through to CLAMP, which relies
// on PATTERN admitting just these three activations.
zor_nn_fused_activation fused_for(zor_nn_op_type op) {
  if (op == ZOR_NN_OP_RELU) return ZOR_NN_ACTIVATION_RELU;
  if (op == ZOR_NN_OP_RELUX) return ZOR_NN_ACTIVATION_RELU6;
  return ZOR_NN_ACTIVATION_CLAMP;
}

bool is_pool(zor_nn_op_type op) { return op == ZOR_NN_OP_MAXPOOL || op == ZOR_NN_OP_AVGPOOL; }

}  // namespace

zor_nn_graph_fold_activation::zor_nn_graph_fold_activation(zor_nn_factory& factory)
    : zor_nn_graph_transform_base(factory, "fold relu/clamp into previous conv/pool/deconv") {}

zor_nn_graph_fold_activation::~zor_nn_graph_fold_activation() {}

int zor_nn_graph_fold_activation::transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher,
                                            bool& changed) {
  return transform_matches(matcher, PATTERN, changed, true, [&](zor_nn_sub_graph& sub, bool&) {
    return transform_subgraph(sub, graph);
  });
}

int zor_nn_graph_fold_activation::transform_subgraph(zor_nn_sub_graph& sub,
                                                     zor_nn_graph_base& graph) {
  zor_nn_node_base* producer = subgraph_op_node(sub, 0, -1);
  zor_nn_node_base* activation = subgraph_op_node(sub, 1, -1);
  if (producer == nullptr || activation == nullptr ||
      !zor_nn_helper::is_activation_op(activation->op_type()))
    return ZOR_NN_ERR_INVALID;
  zor_nn_tensor* act_out = zor_nn_helper::get_tensor(*activation, ZOR_NN_PORT_OUTPUT, 0);
  zor_nn_tensor* prod_out = zor_nn_helper::get_tensor(*producer, ZOR_NN_PORT_OUTPUT, 0);
  zor_nn_tensor* prod_in = zor_nn_helper::get_tensor(*producer, ZOR_NN_PORT_INPUT, 0);
  if (act_out == nullptr || prod_out == nullptr || prod_in == nullptr) return ZOR_NN_ERR_INVALID;
  // A producer that cannot carry an activation is refused before the graph changes.
  if (!producer->prop_container().is_supported(ZOR_NN_PROP_FUSED_ACTIVATION))
    return ZOR_NN_ERR_NOT_SUPPORTED;
  int st = ZOR_NN_OK;
  // q refers to the record inside act_out, so the assignments below edit the tensor itself. If no
  // complete source is found, the record stays incomplete and the fold still goes ahead.
  zor_nn_quant& q = act_out->quantization();
  if (!zor_nn_helper::is_quant_complete(q)) {
    const zor_nn_quant* source = nullptr;
    if (zor_nn_helper::is_quant_complete(prod_out->quantization())) {
      source = &prod_out->quantization();
    } else if (is_pool(producer->op_type()) &&
               zor_nn_helper::is_quant_complete(prod_in->quantization())) {
      // Pooling picks or averages input values, so its output stays within the input's range and
      // the input's record can stand in.
      source = &prod_in->quantization();
    }
    if (source != nullptr) {
      // The copy comes first so that q.max is the source's maximum: a source range of -6 to 10 is
      // requantized to 0 to 10.
      q = *source;
      st |= static_cast<int>(zor_nn_helper::re_quantization(q, 0.0f, q.max, false));
    }
  }
  producer->append_combined_id(activation->id());
  // op is read here so that nothing needs the activation node once it is disconnected.
  const zor_nn_op_type op = activation->op_type();
  st |= disconnect_nodes(graph, *activation, *activation);
  st |= static_cast<int>(producer->prop_container().set_fused_activation(fused_for(op)));
  return st;
}
