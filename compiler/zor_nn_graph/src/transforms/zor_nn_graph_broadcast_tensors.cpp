/*
 * Makes the inputs of two-input add, sub and mul nodes match the output shape.
 * transform_subgraph() tries input 0, then input 1, through broadcast_input(), which either writes
 * a constant's repeated data into a new tensor or lets insert_resize() put a max pool and a resize
 * on the edge. Inputs that already have the output shape, or cannot be broadcast to it, stay as
 * they are. New tensors sit in unique_ptrs until a port holds them. mForce steers constants to the
 * inserted nodes and must be set before transform() runs.
 */
#include "zor_nn_graph_broadcast_tensors.h"

#include "zor_nn_factory.h"
#include "zor_nn_graph_base.h"
#include "zor_nn_graph_pass_util.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"
#include "zor_nn_tensor_base.h"
#include "zor_nn_tensor_util.h"

namespace {

const zor_nn_graph_pattern kPattern({{ZOR_NN_NODE_OP, ZOR_NN_OP_ELEMENTWISE_ADD},
                                     {ZOR_NN_NODE_OP, ZOR_NN_OP_ELEMENTWISE_SUB},
                                     {ZOR_NN_NODE_OP, ZOR_NN_OP_ELEMENTWISE_MUL}});

// A broadcast constant replaces the tensor on every port of the constant's edges: only
// element-wise consumers with the same output shape may read it.
bool consumers_take_shape(zor_nn_node_base& node, int i, const zor_nn_tensor& out) {
  zor_nn_node_base* k =
      static_cast<zor_nn_node_base*>(zor_nn_helper::get_connected_node(node, ZOR_NN_PORT_INPUT, i));
  zor_nn_port_base* kout = k == nullptr ? nullptr : k->get_port(ZOR_NN_PORT_OUTPUT, 0);
  if (kout == nullptr) return false;
  for (int c = 0; c < kout->pair_count(); ++c) {
    zor_nn_port_base* p = kout->pair_port(c);
    zor_nn_node_base* owner = p == nullptr ? nullptr : p->owner();
    // A convolution reading the same constant, for example, makes the answer false and sends the
    // caller to the inserted nodes instead.
    if (!zor_nn_pass::is_eltwise(owner)) return false;
    zor_nn_tensor* t = zor_nn_helper::get_tensor(*owner, ZOR_NN_PORT_OUTPUT, 0);
    if (t == nullptr || t->shape() != out.shape()) return false;
  }
  return true;
}

}  // namespace

zor_nn_graph_broadcast_tensors::zor_nn_graph_broadcast_tensors(zor_nn_factory& factory)
    : zor_nn_graph_transform_base(factory, "broadcast elementwise input tensors") {}

int zor_nn_graph_broadcast_tensors::force_dynamic_boardcast(bool force) {
  mForce = force;
  return ZOR_NN_OK;
}

int zor_nn_graph_broadcast_tensors::transform(zor_nn_graph_base& graph,
                                              zor_nn_graph_matcher& matcher, bool& changed) {
  return transform_matches(matcher, kPattern, changed, false, [&](zor_nn_sub_graph& sub, bool& ch) {
    return transform_subgraph(graph, sub, ch);
  });
}

int zor_nn_graph_broadcast_tensors::transform_subgraph(zor_nn_graph_base& graph,
                                                       zor_nn_sub_graph& sub, bool& changed) {
  zor_nn_node_base* node = subgraph_op_node(sub, 0, -1);
  if (node == nullptr || node->port_count(ZOR_NN_PORT_INPUT) != 2) return ZOR_NN_ERR_INVALID;
  zor_nn_tensor* t0 = zor_nn_helper::get_tensor(*node, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* t1 = zor_nn_helper::get_tensor(*node, ZOR_NN_PORT_INPUT, 1);
  zor_nn_tensor* out = zor_nn_helper::get_tensor(*node, ZOR_NN_PORT_OUTPUT, 0);
  if (t0 == nullptr || t1 == nullptr || out == nullptr) return ZOR_NN_ERR_INVALID;
  // Equal inputs are left alone. Otherwise both may need work: {1, 8, 1, 4} and {1, 1, 8, 4} both
  // differ from an output of {1, 8, 8, 4}, so one is tried after the other.
  if (t0->shape() == t1->shape()) return ZOR_NN_OK;
  const int s0 = broadcast_input(graph, *node, 0, *t0, *out, changed);
  if (s0 != 0) return s0;
  return broadcast_input(graph, *node, 1, *t1, *out, changed);
}

int zor_nn_graph_broadcast_tensors::broadcast_input(zor_nn_graph_base& graph,
                                                    zor_nn_node_base& node, int i, zor_nn_tensor& t,
                                                    zor_nn_tensor& out, bool& changed) {
  if (t.shape() == out.shape() || !zor_nn_tensor_util::can_broadcast(t, out)) return ZOR_NN_OK;
  int w, h, c, n;
  // The extents are not used; the calls serve for their status, which is ORed so that one failure
  // stops the work before anything is created.
  unsigned int st = zor_nn_helper::get_tensor_dims(t, w, h, c, n);
  st |= zor_nn_helper::get_tensor_dims(out, w, h, c, n);
  bool constant = false;
  st |= zor_nn_helper::is_constant_tensor(node, ZOR_NN_PORT_INPUT, i, constant);
  if (st != 0) return static_cast<int>(st);
  // Held until a port takes it, so that unwinding frees it too.
  std::unique_ptr<zor_nn_tensor> B(mFactory.create_tensor(t.name() + "_broadcasted", t.data_type(),
                                                          out.shape(), t.quantization()));
  if (B == nullptr) return ZOR_NN_ERR_ALLOC;
  if (!constant || mForce || !consumers_take_shape(node, i, out)) {
    return insert_resize(graph, node, i, t, std::move(B), changed);
  }
  const unsigned int as = zor_nn_helper::alloc_tensor(*B, t.layout());
  if (as != 0) return static_cast<int>(as);
  // The data is copied before the swap, since replace_tensor may take t from its last holder.
  const int bs = zor_nn_tensor_util::broadcast(t, *B);
  const int rs = replace_tensor(&node, ZOR_NN_PORT_INPUT, static_cast<unsigned int>(i), B.get());
  // A non-zero reference count means a port took the new tensor, so the unique_ptr must let go;
  // otherwise it frees the tensor on return.
  if (static_cast<zor_nn_tensor_base*>(B.get())->ref_count() != 0) B.release();
  changed = true;
  return bs | rs;
}

int zor_nn_graph_broadcast_tensors::insert_resize(zor_nn_graph_base& graph, zor_nn_node_base& node,
                                                  int i, zor_nn_tensor& t,
                                                  std::unique_ptr<zor_nn_tensor> B, bool& changed) {
  const zor_nn_tensor_shape& ts = t.shape();
  const zor_nn_tensor_shape& os = B->shape();
  // The resize may change height and width alone, so batch and channels must match already. {1, 1,
  // 1, 16} fits an output of {1, 8, 8, 16}, but {1, 8, 8, 1} does not: the graph then stays
  // unchanged and B is freed on return.
  const bool fits = (ts[1] == 1 || ts[1] == os[1]) && (ts[2] == 1 || ts[2] == os[2]) &&
                    ts[0] == os[0] && ts[3] == os[3];
  if (!fits) return ZOR_NN_OK;
  zor_nn_node_base* M = zor_nn_pass::create_op(mFactory, graph, ZOR_NN_OP_MAXPOOL);
  zor_nn_node_base* R = zor_nn_pass::create_op(mFactory, graph, ZOR_NN_OP_RESIZE_NEAREST_NEIGHBOR);
  if (M == nullptr || R == nullptr) return ZOR_NN_ERR_ALLOC;
  // Held until its port takes it, like B.
  std::unique_ptr<zor_nn_tensor> D(
      mFactory.create_tensor(t.name() + "_d32", t.data_type(), t.shape(), t.quantization()));
  if (D == nullptr) return ZOR_NN_ERR_ALLOC;
  unsigned int ps = M->set_id(0xFFFFFFFFu) | M->set_name(B->name());
  ps |=
      M->prop_container().set_pooling({1, 1, 1, 1}) | M->prop_container().set_stride({1, 1, 1, 1});
  ps |= R->set_id(0xFFFFFFFFu) | R->set_name(D->name());
  zor_nn_resize resize;
  resize.same_scale = false;
  resize.align_corners = false;
  zor_nn_padding none;
  ps |= R->prop_container().set_resize(resize) | R->prop_container().set_padding(none);
  // P must be looked up while the old edge still exists; that edge then gives way to the chain P,
  // M, R, node, which ends at input i.
  zor_nn_node* P = zor_nn_helper::get_connected_node(node, ZOR_NN_PORT_INPUT, i);
  if (P == nullptr) return ZOR_NN_ERR_INVALID;
  int st = disconnect_node(graph, *P, node);
  st |= connect_node(graph, *P, *M, 0, 0);
  st |= connect_node(graph, *M, *R, 0, 0);
  st |= connect_node(graph, *R, node, 0, i);
  // The tensors follow once the edges exist, since replace_tensor also reaches the ports across an
  // edge: R then reads D in t's shape and node reads B in the output shape.
  const int ds = replace_tensor(M, ZOR_NN_PORT_OUTPUT, 0, D.get());
  if (M->get_port(ZOR_NN_PORT_OUTPUT, 0)->tensor() == D.get()) D.release();
  const int bs = replace_tensor(R, ZOR_NN_PORT_OUTPUT, 0, B.get());
  if (R->get_port(ZOR_NN_PORT_OUTPUT, 0)->tensor() == B.get()) B.release();
  // The graph has been altered by now, so changed is set even when a collected status is non-zero.
  changed = true;
  return st | ds | bs | static_cast<int>(ps);
}
