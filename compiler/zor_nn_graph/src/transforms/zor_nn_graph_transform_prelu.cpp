/*
 * Rewrites the quantisation records on both sides of a PRELU, in one of two ways chosen by the
 * input's type. A TF16 input gets one symmetric range shared with the output; for other types only
 * the output changes, to 16 bits with the input's step. transform_subgraph() first looks at the
 * neighbours, then inserts pools, and rewrites the records last.
 */
#include "zor_nn_graph_transform_prelu.h"

#include <algorithm>
#include <cmath>

#include "zor_nn_graph_pass_util.h"
#include "zor_nn_graph_transform_helper.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"

namespace {

const zor_nn_graph_pattern kPattern({{ZOR_NN_NODE_OP, ZOR_NN_OP_PRELU}});

constexpr float kEpsilon = 1.1920929e-7f;

zor_nn_data_type sixteen_bit(bool is_signed) {
  return is_signed ? ZOR_NN_DATA_INT16 : ZOR_NN_DATA_UINT16;
}

}  // namespace

zor_nn_graph_transform_prelu::zor_nn_graph_transform_prelu(zor_nn_factory& factory)
    : zor_nn_graph_transform_base(factory, "add 1x1 max pool after prelu") {}

int zor_nn_graph_transform_prelu::transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher,
                                            bool& changed) {
  return transform_matches(matcher, kPattern, changed, false, [&](zor_nn_sub_graph& sub, bool& ch) {
    return transform_subgraph(sub, graph, ch);
  });
}

int zor_nn_graph_transform_prelu::transform_subgraph(zor_nn_sub_graph& sub,
                                                     zor_nn_graph_base& graph, bool& changed) {
  zor_nn_node_base* node = subgraph_op_node(sub, 0, ZOR_NN_OP_PRELU);
  if (node == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_port_base* in = node->get_port(ZOR_NN_PORT_INPUT, 0);
  zor_nn_port_base* out = node->get_port(ZOR_NN_PORT_OUTPUT, 0);
  if (in == nullptr || out == nullptr || in->tensor() == nullptr || out->tensor() == nullptr)
    return ZOR_NN_ERR_INVALID;
  zor_nn_tensor* O = out->tensor();
  const zor_nn_quant& qi = in->tensor()->quantization();
  zor_nn_quant& qo = O->quantization();

  zor_nn_node_base* P = static_cast<zor_nn_node_base*>(
      zor_nn_helper::get_connected_node(*node, ZOR_NN_PORT_INPUT, 0));
  if (P == nullptr) return ZOR_NN_ERR_INVALID;
  // The input tensor's record may be overwritten below, so a producer of one of these kinds is
  // shielded by a pool. Only the TF16 branch uses this flag, since the other leaves the input's
  // record alone.
  const bool pool_before = zor_nn_pass::is_graph_input(P) || zor_nn_pass::is_constant(P) ||
                           zor_nn_pass::is_op(P, ZOR_NN_OP_CONCAT);
  bool pool_after = false;
  for (zor_nn_node_base* c : node->children()) {
    if (c == nullptr) return ZOR_NN_ERR_INVALID;
    if (c->type() == ZOR_NN_NODE_OUTPUT || zor_nn_pass::is_op(c, ZOR_NN_OP_CONCAT)) {
      pool_after = true;
      break;
    }
  }
  if (!zor_nn_helper::is_quant_complete(qi) || !zor_nn_helper::is_quant_complete(qo))
    return ZOR_NN_OK;
  zor_nn_graph_transform_helper helper(mFactory);

  if (qi.type == ZOR_NN_QUANT_TF16) {
    // Equal ranges that are symmetric to within kEpsilon, such as -3..3 on both sides, need no
    // work.
    if (zor_nn_helper::is_same_range(qi, qo) && std::fabs(qi.min + qi.max) < kEpsilon)
      return ZOR_NN_OK;
    // The largest magnitude of the four limits: an input of -1..3 and an output of -0.5..2 give m
    // = 3, so both become -3..3. It is computed before any pool goes in, while qi and qo still
    // hold the original limits.
    const float m = std::max(std::max(std::fabs(qi.max), std::fabs(qi.min)),
                             std::max(std::fabs(qo.max), std::fabs(qo.min)));
    if (pool_before) {
      const int st = helper.insert_1x1_maxpool(graph, *in);
      if (st != 0) return st;
    }
    const bool eight_bit_out = qo.type == ZOR_NN_QUANT_TF8;
    if (pool_after || eight_bit_out) {
      const int st = helper.insert_1x1_maxpool_after(graph, *out);
      if (st != 0) return st;
      if (eight_bit_out) {
        qo.type = ZOR_NN_QUANT_TF16;
        O->set_data_type(sixteen_bit(qo.is_signed));
      }
    }
    // The tensor is read from the port again because a pool may have been inserted in front of it;
    // qi still refers to the tensor seen at the start.
    zor_nn_helper::re_quantization(in->tensor()->quantization(), -m, m, false);
    zor_nn_helper::re_quantization(qo, -m, m, false);
    changed = true;
    return ZOR_NN_OK;
  }

  if (zor_nn_helper::is_same_range(qi, qo)) return ZOR_NN_OK;
  // The output works at 16 bits with the input's step, from the output's lowest value.
  const float lo = qo.tf.scale * static_cast<float>(qo.tf.qmin + qo.tf.offset);
  const float s = in->tensor()->quantization().tf.scale;
  // 65535 steps separate the lowest and highest 16-bit codes. With lo = -1 and s = 0.001 the range
  // is -1..64.535. The signedness comes from the input.
  const zor_nn_quant R(ZOR_NN_QUANT_TF16, lo, lo + s * 65535.0f, qi.is_signed, false);
  int st = ZOR_NN_OK;
  // The type test has to come before qo is assigned, because R would make an 8-bit output look
  // like a 16-bit one.
  if (pool_after || qo.type == ZOR_NN_QUANT_TF8) st = helper.insert_1x1_maxpool_after(graph, *out);
  O->set_data_type(sixteen_bit(R.is_signed));
  qo = R;
  if (st == 0) changed = true;
  return st;
}
