/*
 * Rewrites each matched BATCHNORM as a depthwise convolution that takes over its ports, id and
 * name. The new node is built and configured first, then put in the old node's place, and only
 * then is the old one removed. As the ports carry over one for one, the tensors at inputs 1 and 2
 * become weights and bias. A float32 scale is last exchanged for a uint8 copy on the new node.
 */
#include "zor_nn_graph_transform_batchnorm.h"

#include <memory>

#include "zor_nn_factory.h"
#include "zor_nn_graph_base.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor_base.h"

namespace {

const zor_nn_graph_pattern PATTERN({{ZOR_NN_NODE_OP, ZOR_NN_OP_BATCHNORM}});

}  // namespace

zor_nn_graph_transform_batchnorm::zor_nn_graph_transform_batchnorm(zor_nn_factory& factory)
    : zor_nn_graph_transform_base(factory, "transform bn into 1x1 depthconv") {}

zor_nn_graph_transform_batchnorm::~zor_nn_graph_transform_batchnorm() {}

int zor_nn_graph_transform_batchnorm::transform(zor_nn_graph_base& graph,
                                                zor_nn_graph_matcher& matcher, bool& changed) {
  // The loop marks the change itself after each successful step, so the step ignores its own flag.
  return transform_matches(matcher, PATTERN, changed, true, [&](zor_nn_sub_graph& sub, bool&) {
    return transform_subgraph(sub, graph);
  });
}

int zor_nn_graph_transform_batchnorm::transform_subgraph(zor_nn_sub_graph& sub,
                                                         zor_nn_graph_base& graph) {
  zor_nn_node_base* bn = subgraph_op_node(sub, 0, ZOR_NN_OP_BATCHNORM);
  if (bn == nullptr) return ZOR_NN_ERR_INVALID;
  // Fetched while bn still has its ports, because s is read again after bn is gone.
  zor_nn_tensor* s = zor_nn_helper::get_tensor(*bn, ZOR_NN_PORT_INPUT, 1);
  // Both constants must exist before anything is created, so this failure leaves the graph as it
  // was.
  if (s == nullptr || zor_nn_helper::get_tensor(*bn, ZOR_NN_PORT_INPUT, 2) == nullptr)
    return ZOR_NN_ERR_INVALID;
  zor_nn_node_base* dw = create_depthconv_from_bn(*bn, graph);
  if (dw == nullptr) return ZOR_NN_ERR_INVALID;
  // Destroyed only once replaced, so no neighbour keeps a port of a freed node.
  int st = replace_node(graph, *bn, *dw);
  if (st != 0) return st;
  st = remove_node(graph, bn);
  if (st != 0) return st;
  if (s->data_type() != ZOR_NN_DATA_FLOAT32) return ZOR_NN_OK;
  zor_nn_tensor* s8 = zor_nn_helper::copy_tensor(*s, ZOR_NN_DATA_UINT8);
  if (s8 == nullptr) return ZOR_NN_ERR_ALLOC;
  st = replace_tensor(dw, ZOR_NN_PORT_INPUT, 1, s8);
  // A count of 0 means no port took the copy, so nobody else would free it; once a port holds it,
  // deleting it here would leave that port dangling.
  if (static_cast<zor_nn_tensor_base*>(s8)->ref_count() == 0) delete s8;
  return st;
}

zor_nn_node_base* zor_nn_graph_transform_batchnorm::create_depthconv_from_bn(
    zor_nn_node& bn, zor_nn_graph_base& graph) {
  zor_nn_node* made = mFactory.create_node(ZOR_NN_NODE_OP, ZOR_NN_OP_DEPTHWISE_CONV2D);
  if (made == nullptr) return nullptr;
  // Held until the graph owns it, so that unwinding frees it too.
  std::unique_ptr<zor_nn_node_base> held(static_cast<zor_nn_node_base*>(made));
  if (graph.add_node(made) != 0) return nullptr;
  held.release();
  made->set_id(bn.id());
  made->set_name(bn.name());
  zor_nn_padding padding;
  padding.type = ZOR_NN_PADDING_CUSTOM;
  // No padding, stride 1 and a 1x1 kernel keep height and width: for 224 rows, (224 + 0 - 1) / 1 +
  // 1 = 224.
  padding.custom.pads.assign(4, {0, 0});
  zor_nn_prop_container& props = made->prop_container();
  if (props.set_stride({1, 1, 1, 1}) != 0 || props.set_padding(padding) != 0 ||
      props.set_dilation({1, 1, 1, 1}) != 0)
    return nullptr;
  return static_cast<zor_nn_node_base*>(made);
}
