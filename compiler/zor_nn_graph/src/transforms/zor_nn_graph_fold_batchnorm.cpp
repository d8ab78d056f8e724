#include "zor_nn_graph_fold_batchnorm.h"

#include <cmath>
#include <memory>
#include <vector>

#include "zor_nn_graph_base.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor_base.h"
#include "zor_nn_tensor_util.h"

namespace {

typedef zor_nn_graph_pattern pat;
constexpr uint32_t OP = ZOR_NN_NODE_OP;

const pat PATTERN(
    {{OP, ZOR_NN_OP_BATCHNORM}},
    {pat({{OP, ZOR_NN_OP_CONV2D}, {OP, ZOR_NN_OP_DEPTHWISE_CONV2D}, {OP, ZOR_NN_OP_DECONV}})});

typedef std::unique_ptr<zor_nn_tensor> owned;

// A float view of t: t itself when it is float and a copy may be shared, else a float copy.
zor_nn_tensor* float_view(zor_nn_tensor* t, owned& keep, bool private_copy) {
  if (t->data_type() == ZOR_NN_DATA_FLOAT32 && !private_copy) return t;
  keep.reset(zor_nn_helper::copy_tensor(*t, ZOR_NN_DATA_FLOAT32));
  return keep.get();
}

// Whether the port has one source that feeds nothing else: the new tensor handed to that edge
// then reaches this port and no other node (and an unconnected port would take none).
bool feeds_only(zor_nn_port_base* in) {
  zor_nn_port_base* source = in == nullptr || in->pair_count() != 1 ? nullptr : in->pair_port(0);
  return source != nullptr && source->pair_count() == 1;
}

bool is_constant_input(zor_nn_node_base& node, int i) {
  zor_nn_node* p = zor_nn_helper::get_connected_node(node, ZOR_NN_PORT_INPUT, i);
  return p != nullptr && p->type() == ZOR_NN_NODE_CONSTANT_DATA;
}

// Hands a new tensor to the port's edge; drops it when no port took it.
int install(zor_nn_graph_transform_base& pass, zor_nn_node_base& conv, int i, zor_nn_tensor* t) {
  const int st = pass.replace_tensor(&conv, ZOR_NN_PORT_INPUT, static_cast<unsigned>(i), t);
  if (static_cast<zor_nn_tensor_base*>(t)->ref_count() == 0) delete t;
  return st;
}

}  // namespace

zor_nn_graph_fold_batchnorm::zor_nn_graph_fold_batchnorm(zor_nn_factory& factory)
    : zor_nn_graph_transform_base(factory, "fold_batchnorm_into_conv_and_deconv") {}

zor_nn_graph_fold_batchnorm::~zor_nn_graph_fold_batchnorm() {}

int zor_nn_graph_fold_batchnorm::transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher,
                                           bool& changed) {
  return transform_matches(matcher, PATTERN, changed, false,
                           [&](zor_nn_sub_graph& sub, bool& flag) {
                             bool folded = false;
                             const int st = fold_match(sub, graph, folded);
                             if (st == 0 && folded) flag = true;
                             return st;
                           });
}

int zor_nn_graph_fold_batchnorm::transform_subgraph(zor_nn_sub_graph& sub,
                                                    zor_nn_graph_base& graph) {
  bool folded = false;
  return fold_match(sub, graph, folded);
}

int zor_nn_graph_fold_batchnorm::fold_batchnorm_into_conv(zor_nn_node_base& conv,
                                                          zor_nn_node_base& bn) {
  bool folded = false;
  return fold_weights(conv, bn, folded);
}

int zor_nn_graph_fold_batchnorm::fold_match(zor_nn_sub_graph& sub, zor_nn_graph_base& graph,
                                            bool& folded) {
  zor_nn_node_base* conv = subgraph_op_node(sub, 0, -1);
  zor_nn_node_base* bn = subgraph_op_node(sub, 1, ZOR_NN_OP_BATCHNORM);
  if (conv == nullptr || bn == nullptr) return ZOR_NN_ERR_INVALID;
  const zor_nn_op_type op = conv->op_type();
  if (op != ZOR_NN_OP_CONV2D && op != ZOR_NN_OP_DEPTHWISE_CONV2D && op != ZOR_NN_OP_DECONV)
    return ZOR_NN_ERR_INVALID;
  int st = fold_weights(*conv, *bn, folded);
  if (st != 0 || !folded) return st;
  conv->append_combined_id(bn->id());
  std::vector<zor_nn_node*> parents;
  bn->get_parents(parents);
  for (zor_nn_node* parent : parents) {
    if (parent->type() != ZOR_NN_NODE_CONSTANT_DATA) continue;
    // A scale or offset other nodes read too stays; only its edge to this node goes.
    std::vector<zor_nn_node*> readers;
    parent->get_children(readers);
    st |= readers.size() == 1 ? remove_node(graph, parent) : disconnect_node(graph, *parent, *bn);
  }
  const int bypass = bypass_node(graph, *bn);
  st |= bypass;
  if (bypass == 0) st |= remove_node(graph, bn);
  return st;
}

int zor_nn_graph_fold_batchnorm::fold_weights(zor_nn_node_base& conv, zor_nn_node_base& bn,
                                              bool& folded) {
  folded = false;
  zor_nn_tensor* w = zor_nn_helper::get_tensor(conv, ZOR_NN_PORT_INPUT, 1);
  zor_nn_tensor* b = zor_nn_helper::get_tensor(conv, ZOR_NN_PORT_INPUT, 2);
  zor_nn_tensor* s = zor_nn_helper::get_tensor(bn, ZOR_NN_PORT_INPUT, 1);
  zor_nn_tensor* t = zor_nn_helper::get_tensor(bn, ZOR_NN_PORT_INPUT, 2);
  if (w == nullptr || b == nullptr || s == nullptr || t == nullptr) return ZOR_NN_ERR_INVALID;
  if (w->quantization().is_per_channel_quant() || s->quantization().is_per_channel_quant())
    return ZOR_NN_ERR_NOT_SUPPORTED;
  // Checked before anything changes: scale and offset must be constants the bypass can leave
  // behind, and new weights or bias must reach no node but this convolution.
  if (!is_constant_input(bn, 1) || !is_constant_input(bn, 2)) return ZOR_NN_ERR_NOT_SUPPORTED;
  if (!feeds_only(conv.get_port(ZOR_NN_PORT_INPUT, 1)) ||
      !feeds_only(conv.get_port(ZOR_NN_PORT_INPUT, 2)))
    return ZOR_NN_OK;
  owned keep_w, keep_b, keep_s, keep_t;
  zor_nn_tensor* fw = float_view(w, keep_w, true);
  zor_nn_tensor* fb = float_view(b, keep_b, false);
  zor_nn_tensor* fs = float_view(s, keep_s, false);
  zor_nn_tensor* ft = float_view(t, keep_t, false);
  if (fw == nullptr || fb == nullptr || fs == nullptr || ft == nullptr) return ZOR_NN_ERR_ALLOC;
  owned new_w(w->clone(false));
  owned new_b(fb->clone(false));
  if (new_w == nullptr || new_b == nullptr) return ZOR_NN_ERR_ALLOC;
  int st = zor_nn_tensor_util::inplace_multiply(*fw, *fs);
  new_w->quantization().min = ZOR_NN_QUANT_UNSET;
  new_w->quantization().max = ZOR_NN_QUANT_UNSET;
  st |= zor_nn_tensor_util::convert(*fw, *new_w);
  st |= zor_nn_tensor_util::inplace_multiply(*new_b, *fs);
  st |= zor_nn_tensor_util::inplace_add(*new_b, *ft);
  if (st != 0) return st;
  folded = true;
  st = install(*this, conv, 1, new_w.release());
  st |= install(*this, conv, 2, new_b.release());
  return st;
}
