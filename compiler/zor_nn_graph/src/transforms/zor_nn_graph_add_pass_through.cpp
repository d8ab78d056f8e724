/*
 * Inserts 1x1 max pools, or a 1x1 convolution, between element-wise nodes and producers they
 * should not read directly. transform() works in two rounds: the matcher hands add, sub and mul
 * nodes to transform_subgraph(), which treats their inputs one at a time and records shared
 * producers in mSharedProducers; a second round then separates the additions and subtractions on
 * those producers. That round must wait until matching is over, because matching fills the list. A
 * failed status ends the work early, and the list is cleared on that path too.
 */
#include "zor_nn_graph_add_pass_through.h"

#include <algorithm>
#include <vector>

#include "zor_nn_graph_pass_util.h"
#include "zor_nn_graph_transform_helper.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_status.h"
#include "zor_nn_target_conv2d.h"
#include "zor_nn_tensor.h"

namespace {

const zor_nn_graph_pattern kPattern({{ZOR_NN_NODE_OP, ZOR_NN_OP_ELEMENTWISE_ADD},
                                     {ZOR_NN_NODE_OP, ZOR_NN_OP_ELEMENTWISE_SUB},
                                     {ZOR_NN_NODE_OP, ZOR_NN_OP_ELEMENTWISE_MUL}});

bool is_conv_or_fc(const zor_nn_node_base* n) {
  return zor_nn_pass::is_op(n, ZOR_NN_OP_CONV2D) ||
         zor_nn_pass::is_op(n, ZOR_NN_OP_FULLY_CONNECTED);
}

bool feeds_graph_output(zor_nn_node_base& node) {
  for (zor_nn_node_base* c : node.children()) {
    if (c != nullptr && c->type() == ZOR_NN_NODE_OUTPUT) return true;
  }
  return false;
}

}  // namespace

bool require_image_major_tensor(zor_nn_node_base& node) {
  if (zor_nn_helper::get_tensor(node, ZOR_NN_PORT_OUTPUT, 0) == nullptr) return false;
  bool required = false;
  for (zor_nn_node_base* c : node.children()) {
    if (is_conv_or_fc(c) && zor_nn_target_conv2d::will_use_txtn_kernel(*c)) required = true;
  }
  return required;
}

zor_nn_graph_add_pass_through::zor_nn_graph_add_pass_through(zor_nn_factory& factory)
    : zor_nn_graph_transform_base(factory, "add pass through") {}

int zor_nn_graph_add_pass_through::transform(zor_nn_graph_base& graph,
                                             zor_nn_graph_matcher& matcher, bool& changed) {
  // Producers of an earlier graph may be destroyed by now.
  mSharedProducers.clear();
  int st = transform_matches(
      matcher, kPattern, changed, false,
      [&](zor_nn_sub_graph& sub, bool& ch) { return transform_subgraph(sub, graph, ch); });
  zor_nn_graph_transform_helper helper(mFactory);
  for (size_t q = 0; q < mSharedProducers.size() && st == 0; ++q) {
    zor_nn_port_base* out = mSharedProducers[q]->get_port(ZOR_NN_PORT_OUTPUT, 0);
    if (out == nullptr) {
      st = ZOR_NN_ERR_INVALID;
      break;
    }
    // Walks backwards because inserting a pool rewires the port's edge and may change the pair
    // list behind the index. With children ADD, SUB and CONV2D, the ADD and the SUB get a pool
    // each and the convolution keeps its edge. An input that got a pool during matching now sits
    // behind that pool, so it is passed over here.
    for (int i = out->pair_count() - 1; i >= 0 && st == 0; --i) {
      zor_nn_port_base* p = out->pair_port(i);
      if (p == nullptr) {
        st = ZOR_NN_ERR_INVALID;
      } else if (zor_nn_pass::is_eltwise_add_sub(p->owner())) {
        st = helper.insert_1x1_maxpool(graph, *p);
      }
    }
    if (st == 0) changed = true;
  }
  mSharedProducers.clear();
  return st;
}

int zor_nn_graph_add_pass_through::transform_subgraph(zor_nn_sub_graph& sub,
                                                      zor_nn_graph_base& graph, bool& changed) {
  zor_nn_node_base* node = subgraph_op_node(sub, 0, -1);
  if (node == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_graph_transform_helper helper(mFactory);
  int st = ZOR_NN_OK;
  for (int i = node->port_count(ZOR_NN_PORT_INPUT) - 1; i >= 0; --i) {
    zor_nn_port_base* in = node->get_port(ZOR_NN_PORT_INPUT, i);
    if (in == nullptr || in->pair_count() != 1 || in->pair_port(0) == nullptr)
      return ZOR_NN_ERR_INVALID;
    // P and T are read before the insertions below and go on naming the original producer and
    // tensor, so the later graph output and concat checks still test the real source.
    zor_nn_node_base* P = in->pair_port(0)->owner();
    zor_nn_tensor* T = in->tensor();
    if (P == nullptr || T == nullptr) return ZOR_NN_ERR_INVALID;

    int add_sub = 0;
    for (zor_nn_node_base* c : P->children()) add_sub += zor_nn_pass::is_eltwise_add_sub(c);
    if (P->children().size() >= 2 && add_sub >= 2 &&
        std::find(mSharedProducers.begin(), mSharedProducers.end(), P) == mSharedProducers.end()) {
      mSharedProducers.push_back(P);
    }

    if (zor_nn_pass::is_graph_input(P) || zor_nn_pass::is_constant(P)) {
      if (require_image_major_tensor(*P)) {
        const zor_nn_tensor_shape& shape = T->shape();
        if (shape.size() != 4) return ZOR_NN_ERR_INVALID;
        // One group spans the whole shape and the depths are equal: for {1, 8, 8, 16} the last two
        // arguments are 16 and 16.
        std::vector<std::vector<int>> groups{shape};
        st = helper.insert_1x1_conv2d(graph, *P, node, groups, shape[3], shape[3]);
        if (st == 0) changed = true;
      } else if (!zor_nn_pass::is_op(node, ZOR_NN_OP_ELEMENTWISE_MUL)) {
        // A multiplication may read a graph input or constant directly, so this case leaves it
        // out; the two checks below still apply to it.
        st = helper.insert_1x1_maxpool(graph, *in);
        if (st == 0) changed = true;
      }
    }
    if (st == 0 && feeds_graph_output(*P)) {
      st = helper.insert_1x1_maxpool(graph, *in);
      if (st == 0) changed = true;
    }
    if (st == 0 && zor_nn_pass::is_op(P, ZOR_NN_OP_CONCAT)) {
      st = helper.insert_1x1_maxpool(graph, *in);
      if (st != 0) return st;
      changed = true;
    }
    if (st != 0) return st;
  }
  return st;
}
