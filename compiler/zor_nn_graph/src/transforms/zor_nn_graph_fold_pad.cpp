/*
 * Moves the padding of a PAD node into the nodes that read it. transform_subgraph() works in two
 * phases: decide() first draws up a plan for each consumer without touching the graph, then the
 * PAD is disconnected and the plans are carried out. Folding consumers are wired to the PAD's
 * producer with their new padding, the others go back onto the PAD, which is removed when none are
 * left.
 */
#include "zor_nn_graph_fold_pad.h"

#include <cmath>
#include <vector>

#include "zor_nn_graph_base.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"

namespace {

// Matches the PAD alone; its consumers can be of different kinds and number, so they are found
// through its output port.
const zor_nn_graph_pattern PATTERN({{ZOR_NN_NODE_OP, ZOR_NN_OP_PAD}});

constexpr float SAME_VALUE = 1.1920929e-07f;  // 2^-23

// What happens to one consumer of the PAD.
struct plan {
  // The consumer's input port that reads the PAD, needed to reconnect it after the cut.
  zor_nn_port_base* port;
  zor_nn_node_base* owner;
  bool fold;
  // Starts as the owner's present padding and is written to the owner only when fold is true.
  zor_nn_padding padding;
};

// A SAME consumer reads the PAD's input at its own geometry: the PAD adds nothing it needs.
bool same_covers(const zor_nn_tensor_shape& s, const zor_nn_tensor_shape& o,
                 const zor_nn_dims_info& t) {
  if (s.size() < 3 || o.size() < 3 || t.size() < 3) return false;
  // With stride 2, an input of 224 and an output of 112 pass, as 224 = 112 * 2; an input of 225
  // does not. The products are 64-bit so that large dimensions cannot overflow.
  return s[0] == o[0] && int64_t{s[1]} == int64_t{o[1]} * t[1] &&
         int64_t{s[2]} == int64_t{o[2]} * t[2];
}

// Decides one consumer without editing; ZOR_NN_ERR_INVALID for a consumer whose padding cannot be
// judged.
int decide(const zor_nn_padding& pad, zor_nn_node_base& producer, plan& p) {
  zor_nn_prop_container& props = p.owner->prop_container();
  p.padding = props.padding();
  p.fold = false;
  // Returning OK with fold still false means the consumer simply stays on the PAD.
  if (!props.is_supported(ZOR_NN_PROP_PADDING) || pad.type != ZOR_NN_PADDING_CUSTOM)
    return ZOR_NN_OK;
  switch (p.padding.type) {
    case ZOR_NN_PADDING_NONE:
    case ZOR_NN_PADDING_VALID:
      p.padding.type = ZOR_NN_PADDING_CUSTOM;
      p.padding.custom = pad.custom;
      p.fold = true;
      return ZOR_NN_OK;
    case ZOR_NN_PADDING_CUSTOM: {
      // Refers to the plan's copy, so the sums below do not reach the node yet.
      zor_nn_padding_custom& c = p.padding.custom;
      // One node holds a single fill value, so the two paddings add up only if their values agree.
      // Pads of (1, 1) behind a PAD of (0, 1) become (1, 2); with different values the consumer
      // keeps the PAD.
      if (std::fabs(c.value - pad.custom.value) < SAME_VALUE &&
          c.pads.size() == pad.custom.pads.size()) {
        for (size_t i = 0; i < c.pads.size(); ++i) {
          c.pads[i].first += pad.custom.pads[i].first;
          c.pads[i].second += pad.custom.pads[i].second;
        }
        p.fold = true;
      }
      return ZOR_NN_OK;
    }
    case ZOR_NN_PADDING_SAME:
    case ZOR_NN_PADDING_CAFFE_SAME: {
      zor_nn_tensor* s = zor_nn_helper::get_tensor(producer, ZOR_NN_PORT_OUTPUT, 0);
      zor_nn_tensor* o = zor_nn_helper::get_tensor(*p.owner, ZOR_NN_PORT_OUTPUT, 0);
      // A mismatch here refuses the whole PAD, unlike a differing custom value, which only leaves
      // that one consumer behind.
      if (s == nullptr || o == nullptr || !same_covers(s->shape(), o->shape(), props.stride()))
        return ZOR_NN_ERR_INVALID;
      p.fold = true;
      return ZOR_NN_OK;
    }
    default:
      return ZOR_NN_ERR_INVALID;
  }
}

}  // namespace

zor_nn_graph_fold_pad::zor_nn_graph_fold_pad(zor_nn_factory& factory)
    : zor_nn_graph_transform_base(factory, "fold pad") {}

zor_nn_graph_fold_pad::~zor_nn_graph_fold_pad() {}

int zor_nn_graph_fold_pad::transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher,
                                     bool& changed) {
  return transform_matches(
      matcher, PATTERN, changed, false,
      [&](zor_nn_sub_graph& sub, bool& flag) { return transform_subgraph(sub, graph, flag); });
}

int zor_nn_graph_fold_pad::transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base& graph,
                                              bool& changed) {
  zor_nn_node_base* pad = subgraph_op_node(sub, 0, ZOR_NN_OP_PAD);
  if (pad == nullptr || pad->port_count(ZOR_NN_PORT_OUTPUT) != 1 || pad->parents().size() != 1)
    return ZOR_NN_ERR_INVALID;
  const zor_nn_padding padding = pad->prop_container().padding();
  zor_nn_node* connected = zor_nn_helper::get_connected_node(*pad, ZOR_NN_PORT_INPUT, 0);
  zor_nn_port_base* pad_out = pad->get_port(ZOR_NN_PORT_OUTPUT, 0);
  if (connected == nullptr || pad_out == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_node_base* producer = static_cast<zor_nn_node_base*>(connected);
  // Every consumer is judged before the PAD is cut, so a refusal leaves the graph as it was.
  std::vector<plan> plans;
  for (int i = 0; i < pad_out->pair_count(); ++i) {
    plan p{pad_out->pair_port(i), nullptr, false, zor_nn_padding()};
    p.owner = p.port == nullptr ? nullptr : p.port->owner();
    if (p.owner == nullptr || decide(padding, *producer, p) != 0) return ZOR_NN_ERR_INVALID;
    plans.push_back(p);
  }
  // From here the plans are the record of who read the PAD; its output port is still used for the
  // consumers that stay.
  int st = disconnect_node(graph, *pad, false);
  zor_nn_port_base* source = producer->get_port(ZOR_NN_PORT_OUTPUT, 0);
  size_t kept = 0;
  for (plan& p : plans) {
    if (!p.fold) {
      st |= static_cast<int>(graph.add_edge(pad_out, p.port));
      ++kept;
      continue;
    }
    st |= static_cast<int>(graph.add_edge(source, p.port));
    p.owner->prop_container().set_padding(p.padding);
    p.owner->append_combined_id(pad->id());
  }
  // With three consumers of which two fold, kept is 1: the PAD survives, gets its producer back on
  // input 0, and changed is set because 1 differs from 3.
  if (kept == 0) {
    st |= remove_node(graph, pad);
  } else {
    st |= connect_node(graph, *producer, *pad, 0, 0);
  }
  if (kept != plans.size()) changed = true;
  return st;
}
