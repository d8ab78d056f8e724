/*
 * Starts from the graph's input nodes instead of pattern matches and looks one step ahead, at the
 * convolutions and fully connected nodes that read an input needing an image-major tensor. The
 * output tensor of such a node is widened from 8 to 16 bits in place, keeping its signedness and
 * real range. Where one of its consumers cannot read 16 bits, a 1x1 max pool is inserted first, so
 * that the pool's output remains 8-bit for them.
 */
#include "zor_nn_graph_lumo_txtn_conv_fix.h"

#include <map>
#include <vector>

#include "zor_nn_graph_add_pass_through.h"
#include "zor_nn_graph_base.h"
#include "zor_nn_graph_pass_util.h"
#include "zor_nn_graph_transform_helper.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"

zor_nn_graph_lumo_txtn_conv_fix::zor_nn_graph_lumo_txtn_conv_fix(zor_nn_factory& factory)
    : zor_nn_graph_transform_base(factory, "lumo txtn quantization fix") {}

int zor_nn_graph_lumo_txtn_conv_fix::transform(zor_nn_graph_base& graph, zor_nn_graph_matcher&,
                                               bool& changed) {
  std::vector<zor_nn_node*> inputs;
  const int st = static_cast<int>(graph.get_input_nodes(inputs));
  if (st != 0) return st;
  for (zor_nn_node* input : inputs) {
    const int s = transform_subgraph(input, graph, changed);
    if (s != 0) return s;
  }
  return ZOR_NN_OK;
}

int zor_nn_graph_lumo_txtn_conv_fix::transform_subgraph(zor_nn_node* input,
                                                        zor_nn_graph_base& graph, bool& changed) {
  if (input == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_node_base& in = *static_cast<zor_nn_node_base*>(input);
  if (!require_image_major_tensor(in)) return ZOR_NN_OK;
  zor_nn_graph_transform_helper helper(mFactory);
  // A copy of the child list, so the walk does not depend on the live list while the loop edits
  // the graph.
  const std::vector<zor_nn_node_base*> children(in.children().begin(), in.children().end());
  for (zor_nn_node_base* c : children) {
    if (!zor_nn_pass::is_op(c, ZOR_NN_OP_CONV2D) &&
        !zor_nn_pass::is_op(c, ZOR_NN_OP_FULLY_CONNECTED)) {
      continue;
    }
    zor_nn_port_base* out = c->get_port(ZOR_NN_PORT_OUTPUT, 0);
    zor_nn_tensor* T = out == nullptr ? nullptr : out->tensor();
    if (T == nullptr) return ZOR_NN_ERR_INVALID;
    const zor_nn_data_type type = T->data_type();
    // Besides leaving float and 16-bit outputs alone, this makes a repeated visit harmless: a node
    // reached from two inputs is already 16-bit the second time and is skipped.
    if (type != ZOR_NN_DATA_UINT8 && type != ZOR_NN_DATA_INT8) continue;
    // Must come before the widening below, or the pool would copy the 16-bit record. The pool can
    // read the widened tensor itself, as max pooling is in the 16-bit table.
    if (has_children_with_non_supported_16bit_op(*c)) {
      // The pool's output copies T's present 8-bit record for those consumers.
      const int st = helper.insert_1x1_maxpool_after(graph, *out);
      if (st != 0) return st;
    }
    T->set_data_type(type == ZOR_NN_DATA_UINT8 ? ZOR_NN_DATA_UINT16 : ZOR_NN_DATA_INT16);
    zor_nn_quant& q = T->quantization();
    q.type = ZOR_NN_QUANT_TF16;
    // The range stays and only the step shrinks: over 0 to 6, 255 steps of about 0.024 become
    // 65535 steps of about 0.00009.
    zor_nn_helper::re_quantization(q, q.min, q.max, false);
    changed = true;
  }
  return ZOR_NN_OK;
}

bool zor_nn_graph_lumo_txtn_conv_fix::has_children_with_non_supported_16bit_op(
    zor_nn_node_base& node) const {
  // Consumers that read 16-bit input; CONV2D is not among them. Only membership is asked.
  static const std::map<zor_nn_op_type, bool> kSixteenBit = {{ZOR_NN_OP_DEPTHWISE_CONV2D, true},
                                                             {ZOR_NN_OP_AVGPOOL, true},
                                                             {ZOR_NN_OP_MAXPOOL, true},
                                                             {ZOR_NN_OP_ELEMENTWISE_MUL, true},
                                                             {ZOR_NN_OP_FULLY_CONNECTED, true},
                                                             {ZOR_NN_OP_RELU, true},
                                                             {ZOR_NN_OP_CLAMP, true},
                                                             {ZOR_NN_OP_RESIZE_BILINEAR, true}};
  // One consumer outside the table is enough, and a null entry counts as one. A node without
  // consumers yields false and is widened without a pool.
  for (zor_nn_node_base* c : node.children()) {
    if (c == nullptr || kSixteenBit.count(c->op_type()) == 0) return true;
  }
  return false;
}
