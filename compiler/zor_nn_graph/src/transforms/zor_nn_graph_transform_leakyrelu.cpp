/*
 * Turns a PRELU whose slope tensor holds one value throughout into a leaky ReLU that keeps the
 * slope as a property. The slope is read and checked first, then the output range is adjusted and
 * tested for whether the new form can handle it. Only after that is the new node built: it takes
 * over the old node's id, name, output tensor, producer and consumers, and the old node is removed
 * last.
 */
#include "zor_nn_graph_transform_leakyrelu.h"

#include <cmath>
#include <vector>

#include "zor_nn_cubic_leakyrelu.h"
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

const zor_nn_graph_pattern kPattern({{ZOR_NN_NODE_OP, ZOR_NN_OP_PRELU}});

// An absolute tolerance for treating two range limits as equal; ranges that differ by 0.001, say,
// do not count as copied.
constexpr float kEpsilon = 1.1920929e-7f;

}  // namespace

zor_nn_graph_transform_leakyrelu::zor_nn_graph_transform_leakyrelu(zor_nn_factory& factory)
    : zor_nn_graph_transform_base(factory, "transform prelu to leakyrelu") {}

int zor_nn_graph_transform_leakyrelu::transform(zor_nn_graph_base& graph,
                                                zor_nn_graph_matcher& matcher, bool& changed) {
  return transform_matches(matcher, kPattern, changed, false, [&](zor_nn_sub_graph& sub, bool& ch) {
    bool flag = false;
    const int st = transform_subgraph(sub, graph, &flag);
    if (st == 0 && flag) ch = true;
    return st;
  });
}

int zor_nn_graph_transform_leakyrelu::transform_subgraph(zor_nn_sub_graph& sub,
                                                         zor_nn_graph_base& graph, bool* changed) {
  zor_nn_node_base* node = subgraph_op_node(sub, 0, ZOR_NN_OP_PRELU);
  if (node == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_port_base* in = node->get_port(ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* I = zor_nn_helper::get_tensor(*node, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* A = zor_nn_helper::get_tensor(*node, ZOR_NN_PORT_INPUT, 1);
  zor_nn_port_base* out = node->get_port(ZOR_NN_PORT_OUTPUT, 0);
  zor_nn_tensor* O = out == nullptr ? nullptr : out->tensor();
  zor_nn_port_base* S = in != nullptr && in->pair_count() > 0 ? in->pair_port(0) : nullptr;
  if (out == nullptr || I == nullptr || A == nullptr || O == nullptr || S == nullptr)
    return ZOR_NN_ERR_INVALID;

  float alpha = 0.0f;
  if (zor_nn_pass::first_value(*A, alpha) != 0) return ZOR_NN_ERR_INVALID;
  // Nonzero means the slopes are not all equal to alpha. One property could not express them, so
  // the PRELU stays and the call still succeeds.
  if (zor_nn_tensor_util::is_tensor_single_value(*A, alpha) != 0) return ZOR_NN_OK;

  zor_nn_quant& qo = O->quantization();
  const zor_nn_quant& qi = I->quantization();
  unsigned int rq = 0;
  // The output record was copied from the input: its negative side shrinks by alpha. A
  // negative alpha would move the minimum above zero and clip every output.
  if (alpha >= 0.0f && qo.min < 0.0f && std::fabs(qi.min - qo.min) < kEpsilon &&
      std::fabs(qi.max - qo.max) < kEpsilon) {
    // With a range of -6 to 6 and an alpha of 0.1, the new range is about -0.6 to 6. qo refers to
    // O's own record, so the check below sees the new range. That range also holds for the PRELU,
    // which computes the same values.
    rq = zor_nn_helper::re_quantization(qo, alpha * qo.min, qo.max, false);
  }
  if (!zor_nn_cubic_leakyrelu::cubicable(qo.type == ZOR_NN_QUANT_TF16, qo.min, qo.max, alpha)) {
    return ZOR_NN_OK;
  }
  std::vector<zor_nn_port_base*> consumers;
  // Taken before any edge changes, because the consumers are needed again once the new node
  // exists.
  if (zor_nn_pass::output_consumers(*node, consumers) != 0) return ZOR_NN_ERR_INVALID;
  zor_nn_node_base* L = zor_nn_pass::create_op(mFactory, graph, ZOR_NN_OP_LEAKYRELU);
  if (L == nullptr) return ZOR_NN_ERR_ALLOC;
  L->set_id(node->id());
  L->set_name(node->name());
  // Also brings in the status of the range update above, which has not been looked at until now.
  const unsigned int ps = L->prop_container().set_leakyrelu_alpha(alpha) | rq;
  if (ps != 0) return static_cast<int>(ps);
  zor_nn_port_base* lin = L->get_port(ZOR_NN_PORT_INPUT, 0);
  zor_nn_port_base* lout = L->get_port(ZOR_NN_PORT_OUTPUT, 0);
  if (lin == nullptr || lout == nullptr) return ZOR_NN_ERR_INVALID;
  // The tensor is reused, so consumers see the same output under the new node. The slope input
  // gets no edge, as alpha is now a property.
  unsigned int st = lout->set_tensor(O);
  st |= graph.add_edge(S, lin);
  for (zor_nn_port_base* c : consumers) st |= graph.add_edge(lout, c);
  // No edge of the old node is removed explicitly; they are left to remove_node, which runs after
  // the new edges are in place.
  const int rs = static_cast<int>(st) | remove_node(graph, node);
  if (rs != 0) return rs;
  *changed = true;
  return ZOR_NN_OK;
}
