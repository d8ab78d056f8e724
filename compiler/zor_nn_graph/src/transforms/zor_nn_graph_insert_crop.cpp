/*
 * For each deconvolution or bilinear resize, asks the operation's own target check whether its
 * output must be cropped, then looks at who reads that output. One reader that takes the tensor
 * whole is enough to put a 1x1 max pool behind the node. The changed flag rises only after a
 * successful insertion, so a node that needs nothing leaves it alone.
 */
#include "zor_nn_graph_insert_crop.h"

#include "zor_nn_graph_base.h"
#include "zor_nn_graph_transform_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_status.h"
#include "zor_nn_target_deconv.h"
#include "zor_nn_target_resize_bilinear.h"

namespace {

// Two alternatives for one position with no input patterns, so a match holds just the node itself,
// at index 0.
const zor_nn_graph_pattern PATTERN({{ZOR_NN_NODE_OP, ZOR_NN_OP_DECONV},
                                    {ZOR_NN_NODE_OP, ZOR_NN_OP_RESIZE_BILINEAR}});

// Consumers that read the tensor whole rather than through the producer's crop.
bool needs_own_producer(const zor_nn_node_base& n) {
  if (n.type() == ZOR_NN_NODE_OUTPUT) return true;
  const zor_nn_op_type op = n.op_type();
  return n.type() == ZOR_NN_NODE_OP &&
         (op == ZOR_NN_OP_CONCAT || op == ZOR_NN_OP_ELEMENTWISE_MUL ||
          op == ZOR_NN_OP_ELEMENTWISE_ADD || op == ZOR_NN_OP_ELEMENTWISE_SUB);
}

}  // namespace

zor_nn_graph_insert_crop::zor_nn_graph_insert_crop(zor_nn_factory& factory)
    : zor_nn_graph_transform_base(factory, "insert crop") {}

zor_nn_graph_insert_crop::~zor_nn_graph_insert_crop() {}

int zor_nn_graph_insert_crop::transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher,
                                        bool& changed) {
  return transform_matches(
      matcher, PATTERN, changed, false,
      [&](zor_nn_sub_graph& sub, bool& flag) { return transform_subgraph(sub, graph, flag); });
}

int zor_nn_graph_insert_crop::transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base& graph,
                                                 bool& changed) {
  // No single op type can be asked for here, because either alternative may have matched; the
  // branches below tell them apart.
  zor_nn_node_base* node = subgraph_op_node(sub, 0, -1);
  if (node == nullptr) return ZOR_NN_ERR_INVALID;
  bool required = false;
  unsigned int st = ZOR_NN_OK;
  if (node->op_type() == ZOR_NN_OP_DECONV) {
    st = zor_nn_target_deconv::is_cropping_required(*node, required);
  } else if (node->op_type() == ZOR_NN_OP_RESIZE_BILINEAR) {
    st = zor_nn_target_resize_bilinear::is_cropping_required(*node, required);
  }
  // A failed check returns before its answer in required is used.
  if (st != 0) return static_cast<int>(st);
  if (!required) return ZOR_NN_OK;
  zor_nn_port_base* out = node->get_port(ZOR_NN_PORT_OUTPUT, 0);
  if (out == nullptr) return ZOR_NN_ERR_INVALID;
  // The results are ORed over all consumers: a node feeding a convolution and a concatenation
  // gives false | true and gets the pool, one feeding only the convolution does not. With no
  // consumers the flag stays false and the graph is left as it is.
  bool crop_consumer = false;
  for (int i = 0; i < out->pair_count(); ++i) {
    zor_nn_port_base* p = out->pair_port(i);
    if (p == nullptr || p->owner() == nullptr) return ZOR_NN_ERR_INVALID;
    crop_consumer |= needs_own_producer(*p->owner());
  }
  if (!crop_consumer) return ZOR_NN_OK;
  zor_nn_graph_transform_helper helper(mFactory);
  const int r = helper.insert_1x1_maxpool_after(graph, *out);
  if (r == 0) changed = true;
  return r;
}
