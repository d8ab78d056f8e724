/*
 * Gives a graph input a channel-major copy when its consumers need different layouts. The consumer
 * ports of each matched input are sorted in two: convolutions and fully connected nodes that will
 * use the txtn kernel keep reading the input directly, and the rest are listed for conversion.
 * Only when both kinds occur is a 1x1 convolution inserted, with the listed ports moved behind it.
 */
#include "zor_nn_graph_transform_image_to_channel.h"

#include <vector>

#include "zor_nn_graph_matcher.h"
#include "zor_nn_graph_pass_util.h"
#include "zor_nn_graph_transform_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"
#include "zor_nn_target_conv2d.h"
#include "zor_nn_tensor.h"

namespace {

const zor_nn_graph_pattern kPattern({{ZOR_NN_NODE_INPUT, ZOR_NN_OP_NOP}});

// Inputs with this many channels are channel-major already; strides this wide never take the
// txtn kernel.
constexpr int kChannelLimit = 16;
constexpr int kStrideLimit = 4;

bool may_use_txtn(zor_nn_node_base* owner) {
  if (!zor_nn_pass::is_op(owner, ZOR_NN_OP_CONV2D) &&
      !zor_nn_pass::is_op(owner, ZOR_NN_OP_FULLY_CONNECTED)) {
    return false;
  }
  const zor_nn_dims_info& stride = owner->prop_container().stride();
  // A stride with fewer than three entries does not rule the node out. Otherwise a third entry of
  // 3 passes and 4 does not.
  return stride.size() < 3 || stride[2] < kStrideLimit;
}

}  // namespace

zor_nn_graph_transform_image_to_channel::zor_nn_graph_transform_image_to_channel(
    zor_nn_factory& factory)
    : zor_nn_graph_transform_base(factory,
                                  "Convert image major format input to channel major format") {}

int zor_nn_graph_transform_image_to_channel::transform(zor_nn_graph_base& graph,
                                                       zor_nn_graph_matcher& matcher,
                                                       bool& changed) {
  std::vector<zor_nn_sub_graph> matches;
  const int ms = matcher.match(kPattern, matches);
  if (ms != 0) return ms;
  for (zor_nn_sub_graph& sub : matches) {
    zor_nn_graph_transform_helper helper(mFactory);
    zor_nn_node_base* in = subgraph_op_node(sub, 0, ZOR_NN_OP_NOP);
    zor_nn_port_base* out = in == nullptr ? nullptr : in->get_port(ZOR_NN_PORT_OUTPUT, 0);
    if (out == nullptr) return ZOR_NN_ERR_INVALID;
    if (!zor_nn_pass::is_graph_input(in)) continue;
    zor_nn_tensor* T = out->tensor();
    if (T == nullptr) return ZOR_NN_ERR_INVALID;
    if (T->shape().size() != 4) continue;
    // One group holding all the channels yields an identity table: for 3 channels, ones at 0, 4
    // and 8 of 9 weights.
    std::vector<std::vector<int>> groups{T->shape()};
    const int C = T->shape()[3];
    if (in->children().size() < 2) continue;
    std::vector<zor_nn_port_base*> convert;
    bool txtn = false;
    // Ports are only sorted here; rewiring waits until the loops are done, so the peer lists do
    // not change while they are walked.
    for (int o = 0; o < in->port_count(ZOR_NN_PORT_OUTPUT); ++o) {
      zor_nn_port_base* port = in->get_port(ZOR_NN_PORT_OUTPUT, o);
      for (int k = 0; port != nullptr && k < port->pair_count(); ++k) {
        zor_nn_port_base* p = port->pair_port(k);
        if (p == nullptr || p->owner() == nullptr) return ZOR_NN_ERR_INVALID;
        // With 16 or more channels this fails for every consumer, so txtn stays false and the
        // input is skipped below.
        if (C < kChannelLimit && may_use_txtn(p->owner()) &&
            zor_nn_target_conv2d::will_use_txtn_kernel(*p->owner())) {
          txtn = true;
        } else {
          convert.push_back(p);
        }
      }
    }
    if (!txtn || convert.empty()) continue;
    const int st = helper.insert_1x1_conv2d(graph, *in, convert, groups, C, C);
    if (st != 0) return st;
    changed = true;
  }
  return ZOR_NN_OK;
}
