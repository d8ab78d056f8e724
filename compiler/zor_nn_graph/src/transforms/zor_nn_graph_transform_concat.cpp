/*
 * Prepares concatenations so that producers can write their results straight into slices of the
 * joined output. Nested concatenations are first flattened into one, round after round until
 * nothing merges. Each remaining one is then matched, and a 1x1 max pool is put before inputs
 * whose producer cannot write into a slice. If a slice would start off the channel alignment, a
 * 1x1 convolution after the concatenation closes the gaps; otherwise a concatenation feeding a
 * graph output gets a max pool there.
 */
#include "zor_nn_graph_transform_concat.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "zor_nn_factory.h"
#include "zor_nn_graph_base.h"
#include "zor_nn_graph_pass_util.h"
#include "zor_nn_graph_transform_helper.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"
#include "zor_nn_target_conv2d.h"
#include "zor_nn_tensor.h"

namespace {

const zor_nn_graph_pattern kPattern({{ZOR_NN_NODE_OP, ZOR_NN_OP_CONCAT}});

// Channel slices start at multiples of 32; more than this many channels are never packed.
constexpr int kSliceAlign = 32;
constexpr int kPackLimit = 4096;

bool is_concat(const zor_nn_node_base* n) { return zor_nn_pass::is_op(n, ZOR_NN_OP_CONCAT); }

// Reads just the first pair, taking an input to have a single producer; a missing port or an
// unconnected one gives null.
zor_nn_node_base* input_owner(zor_nn_node_base& node, int i) {
  zor_nn_port_base* in = node.get_port(ZOR_NN_PORT_INPUT, i);
  if (in == nullptr || in->pair_count() < 1 || in->pair_port(0) == nullptr) return nullptr;
  return in->pair_port(0)->owner();
}

// Counts connections, not nodes: a consumer that reads the same output at two of its ports counts
// as 2.
int consumer_ports(zor_nn_node_base& node) {
  int n = 0;
  for (int i = 0; i < node.port_count(ZOR_NN_PORT_OUTPUT); ++i) {
    zor_nn_port_base* out = node.get_port(ZOR_NN_PORT_OUTPUT, i);
    if (out != nullptr) n += out->pair_count();
  }
  return n;
}

}  // namespace

zor_nn_graph_transform_concat::zor_nn_graph_transform_concat(zor_nn_factory& factory)
    : zor_nn_graph_transform_base(factory, "transform_concat") {}

int zor_nn_graph_transform_concat::transform(zor_nn_graph_base& graph,
                                             zor_nn_graph_matcher& matcher, bool& changed) {
  // Must come first: the matches below are collected after it, so they see the flattened graph and
  // none of the nodes that merging destroyed.
  const int st = merge_concats(graph, changed);
  if (st != 0) return st;
  return transform_matches(matcher, kPattern, changed, false, [&](zor_nn_sub_graph& sub, bool& ch) {
    return transform_subgraph(sub, graph, ch);
  });
}

int zor_nn_graph_transform_concat::merge_concats(zor_nn_graph_base& graph, bool& changed) {
  begin_removal_record();
  // Each merge removes at least one concatenation, so the rounds end; a round without a merge
  // ends them too. Repeating makes deep nesting independent of the list order.
  for (bool merged = true; merged;) {
    merged = false;
    std::vector<zor_nn_node*> all;
    const int st = static_cast<int>(graph.get_op_nodes(all, ZOR_NN_OP_CONCAT));
    if (all.empty()) return st;
    std::vector<zor_nn_node_base*> pending;
    for (zor_nn_node* n : all) {
      if (n == nullptr) return ZOR_NN_ERR_INVALID;
      auto* c = static_cast<zor_nn_node_base*>(n);
      if (std::any_of(c->parents().begin(), c->parents().end(), is_concat)) pending.push_back(c);
    }
    if (st != 0) return st;
    for (zor_nn_node_base* c : pending) {
      zor_nn_sub_graph one;
      one.nodes.push_back(c);
      // With A feeding B feeding C, both B and C are pending. If C is handled first, it absorbs
      // and destroys B, so B must be passed over here; the merged node now has A as a parent and
      // is picked up in the next round.
      if (holds_removed_node(one)) continue;
      bool did = false;
      const int ms = merge_concat(graph, c, did);
      if (ms != 0) return ms;
      if (did) merged = changed = true;
    }
  }
  return ZOR_NN_OK;
}

int zor_nn_graph_transform_concat::merge_concat(zor_nn_graph_base& graph, zor_nn_node_base* c,
                                                bool& changed) {
  if (c == nullptr) return ZOR_NN_ERR_INVALID;
  if (c->parents().empty()) return ZOR_NN_OK;
  const int n = c->port_count(ZOR_NN_PORT_INPUT);
  // A parent feeding two ports is expanded at each of them.
  int e = 0;
  // Computes how many inputs the merge adds. For inputs x, concat(a, b, c), y, n is 3 and e is 3 -
  // 1 = 2, so the merged node needs 5.
  for (int i = 0; i < n; ++i) {
    zor_nn_node_base* q = input_owner(*c, i);
    if (!is_concat(q)) continue;
    // The inner result is still needed elsewhere, so the whole merge is given up, even if other
    // parents could be absorbed.
    if (q->children().size() > 1) return ZOR_NN_OK;
    e += q->port_count(ZOR_NN_PORT_INPUT) - 1;
  }
  // An e of 0 means expanding would add no input. The last test keeps the port index n + e - 1
  // used below from going negative.
  if (c->port_count(ZOR_NN_PORT_OUTPUT) != 1 || e == 0 || n + e < 1) return ZOR_NN_OK;

  zor_nn_node* made = mFactory.create_node(ZOR_NN_NODE_OP, ZOR_NN_OP_CONCAT);
  if (made == nullptr) return ZOR_NN_ERR_ALLOC;
  // Held until the graph owns it, so that unwinding frees it too.
  std::unique_ptr<zor_nn_node_base> held(static_cast<zor_nn_node_base*>(made));
  int st = static_cast<int>(graph.add_node(made));
  if (st != 0) return st;
  held.release();
  auto* M = static_cast<zor_nn_node_base*>(made);
  zor_nn_port_base* cout = c->get_port(ZOR_NN_PORT_OUTPUT, 0);
  st = static_cast<int>(M->set_id(c->id()) | M->set_name(c->name()) |
                        M->prop_container().clone(c->prop_container()));
  // A concatenation's ports are made when first asked for.
  zor_nn_port_base* mout = M->port(ZOR_NN_PORT_OUTPUT, 0);
  if (M->port(ZOR_NN_PORT_INPUT, n + e - 1) == nullptr || mout == nullptr || cout == nullptr ||
      cout->tensor() == nullptr) {
    st |= ZOR_NN_ERR_INVALID;
  } else {
    // The merged node writes the same tensor c wrote, so consumers keep their data and shape.
    st |= static_cast<int>(mout->set_tensor(cout->tensor()));
  }
  if (st != 0) return st;
  // Ids folded earlier stay with the node that now does their work.
  for (unsigned int id : c->combined_ids()) M->append_combined_id(id);

  // Holds the producers' output ports in concatenation order. An inner concatenation's inputs go
  // in at its own position, giving x, a, b, c, y in the example above; another order would permute
  // the channels.
  std::vector<zor_nn_port_base*> inputs;
  std::vector<zor_nn_node_base*> removed{c};
  for (int i = 0; i < n; ++i) {
    zor_nn_port_base* in = c->get_port(ZOR_NN_PORT_INPUT, i);
    zor_nn_port_base* pair = in == nullptr || in->pair_count() < 1 ? nullptr : in->pair_port(0);
    zor_nn_node_base* owner = pair == nullptr ? nullptr : pair->owner();
    if (owner == nullptr) return ZOR_NN_ERR_INVALID;
    if (!is_concat(owner)) {
      inputs.push_back(pair);
      continue;
    }
    st |= get_input_pair_ports(*owner, inputs);
    // A parent feeding two ports contributes its inputs twice, but may be destroyed and have its
    // ids recorded only once.
    if (std::find(removed.begin(), removed.end(), owner) == removed.end()) {
      removed.push_back(owner);
      M->append_combined_id(owner->id());
      for (unsigned int id : owner->combined_ids()) M->append_combined_id(id);
    }
  }
  // Both port lists must be complete before the loop below, as cutting the edges erases the only
  // other record of the wiring.
  std::vector<zor_nn_port_base*> consumers;
  st |= get_output_pair_ports(*c, consumers);
  for (zor_nn_node_base* r : removed) {
    st |= disconnect_node(graph, *r, false);
    st |= remove_node(graph, r);
  }
  st |= connect_input_pair_ports(graph, *M, inputs);
  st |= connect_output_pair_ports(graph, *M, consumers);
  // Set even when st holds an error, because the graph has been edited by now.
  changed = true;
  return st;
}

// Tells whether the producer can write its output directly into a slice; on false, the caller puts
// a max pool in between.
bool zor_nn_graph_transform_concat::does_ancestor_support_concat(zor_nn_node_base& producer) {
  if (zor_nn_pass::is_eltwise(&producer) || zor_nn_pass::is_graph_input(&producer) ||
      zor_nn_pass::is_constant(&producer)) {
    return false;
  }
  // One output cannot be written into two slices, also not two slices of one concatenation.
  if (producer.children().size() > 1 || consumer_ports(producer) > 1) return false;
  if (zor_nn_target_conv2d::will_use_txtn_kernel(producer)) return false;
  if (!zor_nn_helper::is_activation_op(producer.op_type())) return true;
  // An activation is also judged by the node that feeds it, one step back and no further. Without
  // such a node it is accepted.
  auto* before = static_cast<zor_nn_node_base*>(
      zor_nn_helper::get_connected_node(producer, ZOR_NN_PORT_INPUT, 0));
  if (before == nullptr) return true;
  if (zor_nn_pass::is_eltwise(before)) return false;
  return !zor_nn_target_conv2d::will_use_txtn_kernel(*before);
}

// True when the sole child is a CONV2D carrying the id 0xFFFFFFFF; the caller then does not insert
// a packing convolution.
bool zor_nn_graph_transform_concat::is_bubble_removed(zor_nn_node_base& c) {
  std::vector<zor_nn_node*> children;
  c.get_children(children);
  return children.size() == 1 && children[0]->id() == 0xFFFFFFFFu &&
         children[0]->type() == ZOR_NN_NODE_OP && children[0]->op_type() == ZOR_NN_OP_CONV2D;
}

int zor_nn_graph_transform_concat::transform_subgraph(zor_nn_sub_graph& sub,
                                                      zor_nn_graph_base& graph, bool& changed) {
  zor_nn_node_base* c = subgraph_op_node(sub, 0, ZOR_NN_OP_CONCAT);
  if (c == nullptr || c->get_port(ZOR_NN_PORT_OUTPUT, 0) == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_graph_transform_helper helper(mFactory);
  std::vector<std::vector<int>> groups;
  // Sums of model shapes, so in 64 bits.
  int64_t packed = 0;
  int64_t padded = 0;
  bool aligned = true;
  const int n = c->port_count(ZOR_NN_PORT_INPUT);
  for (int i = 0; i < n; ++i) {
    zor_nn_port_base* in = c->get_port(ZOR_NN_PORT_INPUT, i);
    if (in == nullptr || in->tensor() == nullptr) return ZOR_NN_ERR_INVALID;
    auto* P =
        static_cast<zor_nn_node_base*>(zor_nn_helper::get_connected_node(*c, ZOR_NN_PORT_INPUT, i));
    if (P == nullptr) return ZOR_NN_ERR_INVALID;
    if (!does_ancestor_support_concat(*P)) {
      const int st = helper.insert_1x1_maxpool(graph, *in);
      if (st != 0) return st;
      // Set at once, so the edit is still reported if a later input fails.
      changed = true;
    }
    const zor_nn_tensor_shape& shape = in->tensor()->shape();
    if (shape.size() != 4) return ZOR_NN_ERR_INVALID;
    const int ch = shape[3];
    groups.push_back(shape);
    packed += ch;
    // Each slice is rounded up to a multiple of 32. Channels 20, 64 and 10 give a packed sum of 94
    // and a padded sum of 32 + 64 + 32 = 128.
    padded += (int64_t{ch} + kSliceAlign - 1) / kSliceAlign * kSliceAlign;
    // The last input is exempt because no slice starts after it: 64 then 10 counts as aligned, 10
    // then 64 does not.
    if (i + 1 < n && ch % kSliceAlign != 0) aligned = false;
  }
  // The limit also makes the narrowing to int below harmless: for positive channel counts, padded
  // is at most 32 times packed, so 131072.
  if (packed <= kPackLimit && !aligned && !is_bubble_removed(*c)) {
    int st = helper.insert_1x1_conv2d(graph, *c, nullptr, groups, static_cast<int>(packed),
                                      static_cast<int>(padded));
    zor_nn_tensor* t = c->get_port(ZOR_NN_PORT_OUTPUT, 0)->tensor();
    if (t != nullptr && t->shape().size() == 4) {
      // The concatenation's own output keeps the gaps between slices, so its channel extent grows,
      // from 94 to 128 in the example above.
      t->shape()[3] = static_cast<int>(padded);
    } else {
      st |= ZOR_NN_ERR_INVALID;
    }
    if (st == 0) changed = true;
    return st;
  }
  // Reached only when no packing convolution was inserted. The function returns right after the
  // first graph output is handled, so the child list is not walked on after the edit.
  for (zor_nn_node_base* child : c->children()) {
    if (child == nullptr || child->type() != ZOR_NN_NODE_OUTPUT) continue;
    zor_nn_port_base* in = child->get_port(ZOR_NN_PORT_INPUT, 0);
    if (in == nullptr) return ZOR_NN_OK;
    const int st = helper.insert_1x1_maxpool(graph, *in);
    if (st == 0) changed = true;
    return st;
  }
  return ZOR_NN_OK;
}
