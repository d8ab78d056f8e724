/*
 * Turns an activation that stands alone into an operation that leaves values as they are and
 * carries the activation as a fused property. transform() passes matched subgraphs to
 * transform_subgraph(), which reads tensors, quantization and consumers from the old node before
 * it edits the graph. TF16 on both sides leads to a pass-through max pool, TF8 on both sides to a
 * multiplication by a constant of ones, and other combinations are refused. The new node takes
 * over id, name, output tensor and consumers, and the activation is removed last.
 */
#include "zor_nn_graph_transform_cubic.h"

#include <cstring>
#include <memory>
#include <vector>

#include "zor_nn_factory.h"
#include "zor_nn_graph_base.h"
#include "zor_nn_graph_pass_util.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"
#include "zor_nn_tensor_util.h"

namespace {

const zor_nn_graph_pattern kPattern({{ZOR_NN_NODE_OP, ZOR_NN_OP_SIGMOID},
                                     {ZOR_NN_NODE_OP, ZOR_NN_OP_TANH},
                                     {ZOR_NN_NODE_OP, ZOR_NN_OP_SWISH},
                                     {ZOR_NN_NODE_OP, ZOR_NN_OP_HSWISH},
                                     {ZOR_NN_NODE_OP, ZOR_NN_OP_LEAKYRELU}});

// Every byte 128 under scale 1/128 is exactly 1.0.
constexpr uint8_t kOneCode = 128;
constexpr float kOneScale = 0.0078125f;
// The largest 8-bit code gives the end of the range: 255 * 0.0078125 = 1.9921875.
constexpr float kOnesMax = 1.9921875f;

}  // namespace

zor_nn_graph_transform_cubic::zor_nn_graph_transform_cubic(zor_nn_factory& factory)
    : zor_nn_graph_transform_base(factory, "standalone cubic approximation node") {}

int zor_nn_graph_transform_cubic::transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher,
                                            bool& changed) {
  return transform_matches(matcher, kPattern, changed, true, [&](zor_nn_sub_graph& sub, bool&) {
    return transform_subgraph(sub, graph);
  });
}

int zor_nn_graph_transform_cubic::transform_subgraph(zor_nn_sub_graph& sub,
                                                     zor_nn_graph_base& graph) {
  // The pattern admits five operation types, so the lookup names none and the type is tested
  // afterwards.
  zor_nn_node_base* act = subgraph_op_node(sub, 0, -1);
  if (act == nullptr || !zor_nn_helper::is_cubic_activation_op(act->op_type()))
    return ZOR_NN_ERR_INVALID;
  zor_nn_port_base* in = act->get_port(ZOR_NN_PORT_INPUT, 0);
  zor_nn_port_base* out = act->get_port(ZOR_NN_PORT_OUTPUT, 0);
  if (in == nullptr || out == nullptr || in->tensor() == nullptr || out->tensor() == nullptr ||
      in->pair_count() < 1 || in->pair_port(0) == nullptr) {
    return ZOR_NN_ERR_INVALID;
  }
  zor_nn_port_base* source = in->pair_port(0);
  zor_nn_tensor* I = in->tensor();
  zor_nn_tensor* O = out->tensor();
  std::vector<zor_nn_port_base*> consumers;
  // Collected before the first edit, because the old node's edges go away with it and the new
  // output port has to feed the same ports.
  if (zor_nn_pass::output_consumers(*act, consumers) != 0) return ZOR_NN_ERR_INVALID;
  const zor_nn_quant_type ti = I->quantization().type;
  const zor_nn_quant_type to = O->quantization().type;
  // The input's range travels with the activation to whichever node carries it.
  const float min = I->quantization().min;
  const float max = I->quantization().max;

  if (ti == ZOR_NN_QUANT_TF16 && to == ZOR_NN_QUANT_TF16) {
    zor_nn_node_base* pool = zor_nn_pass::create_op(mFactory, graph, ZOR_NN_OP_MAXPOOL);
    if (pool == nullptr) return ZOR_NN_ERR_ALLOC;
    pool->set_id(act->id());
    pool->set_name(act->name());
    zor_nn_prop_container& props = pool->prop_container();
    const unsigned int ps = zor_nn_pass::set_pass_through_pool(props) |
                            zor_nn_pass::carry_cubic_activation(*act, props, min, max);
    if (ps != 0) return static_cast<int>(ps);
    zor_nn_port_base* pin = pool->get_port(ZOR_NN_PORT_INPUT, 0);
    zor_nn_port_base* pout = pool->get_port(ZOR_NN_PORT_OUTPUT, 0);
    if (pin == nullptr || pout == nullptr) return ZOR_NN_ERR_INVALID;
    // The new port takes O while the activation still holds it, so the tensor already has its new
    // place when remove_node drops the old node.
    unsigned int st = pout->set_tensor(O);
    st |= graph.add_edge(source, pin);
    for (zor_nn_port_base* c : consumers) st |= graph.add_edge(pout, c);
    return static_cast<int>(st) | remove_node(graph, act);
  }
  // Mixed types end here too, such as a TF16 input with a TF8 output; the graph has not been
  // edited yet.
  if (ti != ZOR_NN_QUANT_TF8 || to != ZOR_NN_QUANT_TF8) return ZOR_NN_ERR_NOT_SUPPORTED;

  zor_nn_node* ones_node = mFactory.create_node(ZOR_NN_NODE_CONSTANT_DATA, ZOR_NN_OP_NOP);
  if (ones_node == nullptr) return ZOR_NN_ERR_ALLOC;
  std::unique_ptr<zor_nn_node_base> held_node(static_cast<zor_nn_node_base*>(ones_node));
  if (graph.add_node(ones_node) != 0) return ZOR_NN_ERR_ALLOC;
  // The graph owns the node from here on, so the guard has to let go or the node would be freed
  // twice.
  zor_nn_node_base* konst = held_node.release();
  if (source->tensor() == nullptr) return ZOR_NN_ERR_INVALID;
  const zor_nn_quant ones_q(ZOR_NN_QUANT_TF8, 0.0f, kOnesMax, false, 0, kOneScale, false);
  // Held until its port takes it, so that unwinding frees it too.
  std::unique_ptr<zor_nn_tensor> held_ones(
      mFactory.create_tensor("", ZOR_NN_DATA_UINT8, I->shape(), ones_q));
  zor_nn_tensor* ones = held_ones.get();
  if (ones == nullptr) return ZOR_NN_ERR_ALLOC;
  // The constant has the input's full shape, so each element meets its own 1.0 and no broadcasting
  // is needed.
  if (zor_nn_helper::alloc_tensor(*ones,
                                  zor_nn_tensor_util::get_tensor_layout(ZOR_NN_LAYOUT_NHWC)) != 0) {
    return ZOR_NN_ERR_ALLOC;
  }
  zor_nn_data_storage& s = ones->storage();
  // One byte is one element and all elements are equal, so the fill does not depend on the order
  // of the layout.
  std::memset(s.data + s.offset, kOneCode, s.size);

  zor_nn_node_base* mul = zor_nn_pass::create_op(mFactory, graph, ZOR_NN_OP_ELEMENTWISE_MUL);
  if (mul == nullptr) return ZOR_NN_ERR_ALLOC;
  unsigned int st = mul->set_id(act->id()) | mul->set_name(act->name());
  st |= zor_nn_pass::carry_cubic_activation(*act, mul->prop_container(), min, max);
  zor_nn_port_base* kout = konst->get_port(ZOR_NN_PORT_OUTPUT, 0);
  zor_nn_port_base* m0 = mul->port(ZOR_NN_PORT_INPUT, 0);
  zor_nn_port_base* m1 = mul->port(ZOR_NN_PORT_INPUT, 1);
  zor_nn_port_base* mout = mul->get_port(ZOR_NN_PORT_OUTPUT, 0);
  if (kout == nullptr || m0 == nullptr || m1 == nullptr || mout == nullptr)
    return ZOR_NN_ERR_INVALID;
  // The guard gives the tensor up only after the port checks, so the early return above still
  // frees it.
  st |= kout->set_tensor(held_ones.release());
  st |= graph.add_edge(kout, m1);
  st |= graph.add_edge(source, m0);
  st |= mout->set_tensor(O);
  for (zor_nn_port_base* c : consumers) st |= graph.add_edge(mout, c);
  // Status codes are combined by OR, so zero means that all steps succeeded; the removal runs even
  // after an earlier failure.
  return static_cast<int>(st) | remove_node(graph, act);
}
