/*
 * Turns a depthwise convolution over a single input channel into an ordinary CONV2D. The step in
 * transform() picks the occurrences by tensor shape and multiplier and leaves the rest alone. For
 * a chosen one, transform_subgraph() gives a new CONV2D the old node's settings and place in the
 * graph, then relabels the weight tensor's dimensions in place. No weight data is copied or
 * reordered.
 */
#include "zor_nn_graph_transform_channel_multiplier.h"

#include <utility>

#include "zor_nn_graph_base.h"
#include "zor_nn_graph_pass_util.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"

namespace {

const zor_nn_graph_pattern kPattern({{ZOR_NN_NODE_OP, ZOR_NN_OP_DEPTHWISE_CONV2D}});

}  // namespace

zor_nn_graph_transform_channel_multiplier::zor_nn_graph_transform_channel_multiplier(
    zor_nn_factory& factory)
    : zor_nn_graph_transform_base(factory,
                                  "support depthconv channel multipler (for 1 input channel)") {}

int zor_nn_graph_transform_channel_multiplier::transform(zor_nn_graph_base& graph,
                                                         zor_nn_graph_matcher& matcher,
                                                         bool& changed) {
  // The loop is told not to mark changes, because many matches are merely inspected; the step sets
  // the flag after a real rewrite.
  return transform_matches(
      matcher, kPattern, changed, false, [&](zor_nn_sub_graph& sub, bool& ch) -> int {
        zor_nn_node_base* dw = subgraph_op_node(sub, 0, ZOR_NN_OP_DEPTHWISE_CONV2D);
        if (dw == nullptr) return ZOR_NN_ERR_INVALID;
        const zor_nn_tensor* I = zor_nn_helper::get_tensor(*dw, ZOR_NN_PORT_INPUT, 0);
        const zor_nn_tensor* W = zor_nn_helper::get_tensor(*dw, ZOR_NN_PORT_INPUT, 1);
        if (I == nullptr || W == nullptr) return ZOR_NN_ERR_INVALID;
        const zor_nn_tensor_shape& is = I->shape();
        const zor_nn_tensor_shape& ws = W->shape();
        // Tensors of another rank are skipped as a success, since the indices below assume four
        // dimensions.
        if (is.size() != 4 || ws.size() != 4) return ZOR_NN_OK;
        // With one input channel each filter sees the whole input, so depthwise and ordinary
        // convolution compute the same. Input (1, 28, 28, 1) with weights (1, 3, 3, 8) and
        // multiplier 8 qualifies; a multiplier of 1 does not.
        if (is[3] != 1 || ws[0] != 1 || ws[3] < 2 ||
            dw->prop_container().channel_multiplier() < 2) {
          return ZOR_NN_OK;
        }
        const int st = transform_subgraph(sub, graph);
        if (st == 0) ch = true;
        return st;
      });
}

int zor_nn_graph_transform_channel_multiplier::transform_subgraph(zor_nn_sub_graph& sub,
                                                                  zor_nn_graph_base& graph) {
  zor_nn_node_base* dw = subgraph_op_node(sub, 0, ZOR_NN_OP_DEPTHWISE_CONV2D);
  zor_nn_tensor* W = dw == nullptr ? nullptr : zor_nn_helper::get_tensor(*dw, ZOR_NN_PORT_INPUT, 1);
  if (W == nullptr || W->shape().size() != 4) return ZOR_NN_ERR_INVALID;
  zor_nn_node_base* C = zor_nn_pass::create_op(mFactory, graph, ZOR_NN_OP_CONV2D);
  if (C == nullptr) return ZOR_NN_ERR_ALLOC;
  C->set_id(dw->id());
  C->set_name(dw->name());
  zor_nn_prop_container& from = dw->prop_container();
  zor_nn_prop_container& to = C->prop_container();
  // Joining with | rather than || runs all four setters and still yields nonzero if one of them
  // fails.
  if ((to.set_stride(from.stride()) | to.set_padding(from.padding()) |
       to.set_dilation(from.dilation()) | to.set_fused_activation(from.fused_activation())) != 0) {
    return ZOR_NN_ERR_INVALID;
  }
  const int st = replace_node(graph, *dw, *C) | remove_node(graph, dw);
  if (st != 0) return st;
  // The weights must have arrived at input 1 of the new node before their tensor is relabelled for
  // it.
  if (C->get_port(ZOR_NN_PORT_INPUT, 1) == nullptr) return ZOR_NN_ERR_INVALID;
  // (1, KH, KW, M) becomes (M, KH, KW, 1) over the same bytes: the N and C records trade
  // labels wherever they lie, each keeping its extent.
  std::swap(W->shape()[0], W->shape()[3]);
  // For weights (1, 3, 3, 8) the shape is now (8, 3, 3, 1), and the record of extent 8 must say N
  // instead of C. The else matters: two separate ifs would turn a record just changed to C
  // straight back to N.
  for (zor_nn_layout_per_dim& r : W->storage().layout) {
    if (r.dim_index == ZOR_NN_DIM_N) {
      r.dim_index = ZOR_NN_DIM_C;
    } else if (r.dim_index == ZOR_NN_DIM_C) {
      r.dim_index = ZOR_NN_DIM_N;
    }
  }
  return ZOR_NN_OK;
}
