/*
 * Collapses a convolution and the quantise, bias addition, requantise and ReLU behind it into the
 * convolution alone. transform() finds the chains and hands matches to transform_subgraph(), which
 * resolves the nodes and ports, moves the bias constant and the ReLU's output tensor and consumers
 * onto the convolution, then removes the nodes in between. Removal comes last because the rewiring
 * still reads the ports and properties of those nodes.
 */
#include "zor_nn_graph_fold_conv.h"

#include <vector>

#include "zor_nn_graph_base.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"

namespace {

typedef zor_nn_graph_pattern pat;
constexpr uint32_t OP = ZOR_NN_NODE_OP;

// Written from the ReLU back to its sources, but a match lists producers first: 0 convolution, 1
// quantise, 2 constant, 3 bias addition, 4 requantise, 5 ReLU. Changing the nesting shifts the
// positions transform_subgraph() reads.
const pat PATTERN({{OP, ZOR_NN_OP_RELU}},
                  {pat({{OP, ZOR_NN_OP_REQUANTIZE}},
                       {pat({{OP, ZOR_NN_OP_BIAS_ADD}},
                            {pat({{OP, ZOR_NN_OP_QUANTIZE}}, {pat({{OP, ZOR_NN_OP_CONV2D}})}),
                             pat({{ZOR_NN_NODE_CONSTANT_DATA, ZOR_NN_OP_NOP}})})})});

}  // namespace

zor_nn_graph_fold_conv::zor_nn_graph_fold_conv(zor_nn_factory& factory)
    : zor_nn_graph_transform_base(factory, "fold conv") {}

zor_nn_graph_fold_conv::~zor_nn_graph_fold_conv() {}

int zor_nn_graph_fold_conv::transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher,
                                      bool& changed) {
  return transform_matches(matcher, PATTERN, changed, true, [&](zor_nn_sub_graph& sub, bool&) {
    return transform_subgraph(sub, graph);
  });
}

int zor_nn_graph_fold_conv::transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base& graph) {
  zor_nn_node_base* conv = subgraph_op_node(sub, 0, ZOR_NN_OP_CONV2D);
  zor_nn_node_base* bias_add = subgraph_op_node(sub, 3, ZOR_NN_OP_BIAS_ADD);
  zor_nn_node_base* requantize = subgraph_op_node(sub, 4, ZOR_NN_OP_REQUANTIZE);
  zor_nn_node_base* relu = subgraph_op_node(sub, 5, ZOR_NN_OP_RELU);
  if (conv == nullptr || bias_add == nullptr || requantize == nullptr || relu == nullptr)
    return ZOR_NN_ERR_INVALID;
  zor_nn_port_base* relu_out = relu->get_port(ZOR_NN_PORT_OUTPUT, 0);
  zor_nn_tensor* t = relu_out == nullptr ? nullptr : relu_out->tensor();
  zor_nn_port_base* data_in = conv->get_port(ZOR_NN_PORT_INPUT, 0);
  zor_nn_port_base* bias_in = conv->get_port(ZOR_NN_PORT_INPUT, 2);
  zor_nn_port_base* conv_out = conv->get_port(ZOR_NN_PORT_OUTPUT, 0);
  zor_nn_port_base* constant_in = bias_add->get_port(ZOR_NN_PORT_INPUT, 1);
  // Everything is checked before the first edit. A bias already connected would make the
  // constant a second source of the bias port: refused like fold requantize refuses it.
  if (t == nullptr || data_in == nullptr || data_in->pair_port(0) == nullptr ||
      bias_in == nullptr || conv_out == nullptr || constant_in == nullptr ||
      constant_in->pair_port(0) == nullptr || bias_in->pair_count() > 0)
    return ZOR_NN_ERR_INVALID;
  int st = ZOR_NN_OK;
  // Only an incomplete output quantisation is recomputed, over 0 to the requantise's maximum,
  // since a ReLU gives nothing below 0.
  if (!zor_nn_helper::is_quant_complete(t->quantization())) {
    st |= static_cast<int>(zor_nn_helper::re_quantization(
        t->quantization(), 0.0f, requantize->prop_container().quantization().max, false));
  }
  // Copied first, so that the loop adding edges does not walk a pair list while the graph is being
  // edited.
  std::vector<zor_nn_port_base*> consumers;
  for (int i = 0; i < relu_out->pair_count(); ++i) consumers.push_back(relu_out->pair_port(i));
  conv->prop_container().set_fused_activation(ZOR_NN_ACTIVATION_RELU);
  conv_out->set_tensor(t);
  bias_in->set_name(constant_in->name());
  st |= static_cast<int>(graph.add_edge(constant_in->pair_port(0), bias_in));
  for (zor_nn_port_base* c : consumers) st |= static_cast<int>(graph.add_edge(conv_out, c));
  if (st != 0) return st;
  for (zor_nn_node_base* node : sub.nodes) {
    // The constant stays because it now feeds the convolution's bias port.
    if (node->type() == ZOR_NN_NODE_CONSTANT_DATA || node == conv) continue;
    // The id has to be read before remove_node() takes the node away.
    conv->append_combined_id(node->id());
    st = remove_node(graph, node);
    if (st != 0) return st;
  }
  return ZOR_NN_OK;
}
