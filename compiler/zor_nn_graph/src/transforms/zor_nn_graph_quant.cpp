/*
 * Walks the graph's nodes and rewrites the quantisation records of their tensors in place, so each
 * step builds on what earlier nodes left behind. transform() hands graph inputs to one helper and
 * operations to propagate_op_node_quant(), which looks the kind up in quant_propagation_map, tests
 * its group against mEnabled, and then copies a record itself or calls a handler. The handlers for
 * concatenation, convolution, cubic activations and multiplication can also reach back and change
 * the records of their input tensors. The first error from an operation ends the walk, and earlier
 * rewrites stay.
 */
#include "zor_nn_graph_quant.h"

#include <cfloat>
#include <cmath>
#include <vector>

#include "zor_nn_cubic_hswish.h"
#include "zor_nn_cubic_sigmoid.h"
#include "zor_nn_cubic_swish.h"
#include "zor_nn_cubic_tanh.h"
#include "zor_nn_graph_base.h"
#include "zor_nn_graph_transform_helper.h"
#include "zor_nn_graph_traverser_top.h"
#include "zor_nn_helper.h"
#include "zor_nn_logging.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"
#include "zor_nn_tensor_util.h"

// A kind without a row is skipped by propagate_op_node_quant(), so a new case in its switch has no
// effect until a row is added here. PRELU has a row but no case and passes through unchanged.
const std::map<zor_nn_op_type, zor_nn_propagate_quant_config> quant_propagation_map = {
    {ZOR_NN_OP_NOP, ZOR_NN_PROPAGATE_QUANT_1},
    {ZOR_NN_OP_CONV2D, ZOR_NN_PROPAGATE_QUANT_1},
    {ZOR_NN_OP_AVGPOOL, ZOR_NN_PROPAGATE_QUANT_2},
    {ZOR_NN_OP_MAXPOOL, ZOR_NN_PROPAGATE_QUANT_2},
    {ZOR_NN_OP_CONCAT, ZOR_NN_PROPAGATE_QUANT_1},
    {ZOR_NN_OP_ELEMENTWISE_MUL, ZOR_NN_PROPAGATE_QUANT_1},
    {ZOR_NN_OP_RESIZE_BILINEAR, ZOR_NN_PROPAGATE_QUANT_1},
    {ZOR_NN_OP_RESHAPE, ZOR_NN_PROPAGATE_QUANT_1},
    {ZOR_NN_OP_RELU, ZOR_NN_PROPAGATE_QUANT_2},
    {ZOR_NN_OP_PRELU, ZOR_NN_PROPAGATE_QUANT_1},
    {ZOR_NN_OP_SOFTMAX, ZOR_NN_PROPAGATE_QUANT_4},
    {ZOR_NN_OP_PAD, ZOR_NN_PROPAGATE_QUANT_1},
    {ZOR_NN_OP_SIGMOID, ZOR_NN_PROPAGATE_QUANT_4},
    {ZOR_NN_OP_TANH, ZOR_NN_PROPAGATE_QUANT_4},
    {ZOR_NN_OP_SWISH, ZOR_NN_PROPAGATE_QUANT_4},
    {ZOR_NN_OP_HSWISH, ZOR_NN_PROPAGATE_QUANT_4},
};

namespace {

// Absolute margin between two scales, not a relative one: a difference of 1e-7 still counts as
// equal.
constexpr double TOLERANCE = 1.1920928955078125e-07;  // 2^-23

bool complete(const zor_nn_quant& q) { return zor_nn_helper::is_quant_complete(q); }

// A scale the adjustment can divide by.
bool usable_scale(double s) { return std::isfinite(s) && s != 0.0; }

// Inclusive limits for the product of two stored values, and the largest stored value assumed for
// an operand whose data is not constant.
struct mul_width {
  int64_t low, high, default_max;
};

// 1: 8-bit, 2: 16-bit, 0: a pair of data types the accumulator check does not cover.
int width_of(zor_nn_data_type a, zor_nn_data_type b) {
  // The types must be identical: UINT8 with INT8 gives 0 although both are 8-bit, and the multiply
  // handler then returns ZOR_NN_ERR_NOT_SUPPORTED.
  if (a != b) return 0;
  if (a == ZOR_NN_DATA_UINT8 || a == ZOR_NN_DATA_INT8) return 1;
  if (a == ZOR_NN_DATA_UINT16 || a == ZOR_NN_DATA_INT16) return 2;
  return 0;
}

// Factor by which a product passes the limit on its own side, or 0.0 when it fits. Below the low
// limit both numbers are negative, so the ratio is positive too and any real excess is above 1.
// For 8-bit operands, 255 * 255 = 65025 gives 65025 / 32767, about 1.98.
double excess(int64_t p, const mul_width& w) {
  if (p > w.high) return static_cast<double>(p) / static_cast<double>(w.high);
  if (p < w.low) return static_cast<double>(p) / static_cast<double>(w.low);
  return 0.0;
}

}  // namespace

// mEnabled starts at 0, so the pass changes nothing until enable_quant() has switched on a group.
zor_nn_graph_quant::zor_nn_graph_quant(zor_nn_factory& factory)
    : zor_nn_graph_transform_base(factory, "fixing quantization") {}

zor_nn_graph_quant::~zor_nn_graph_quant() {}

int zor_nn_graph_quant::transform(zor_nn_graph_base& graph, zor_nn_graph_matcher&, bool& changed) {
  mGraph = &graph;
  // Producers come before their consumers, so a range filled in for one node is ready when the
  // next one copies it. Output nodes are walked as well but match neither branch.
  zor_nn_graph_traverser_top order(graph, TRAVERSE_OP | TRAVERSE_INPUT | TRAVERSE_OUTPUT);
  const unsigned int init = order.init();
  if (init != 0) return static_cast<int>(init);
  for (int i = 0; i < order.count(); ++i) {
    zor_nn_node_base* node = order[i];
    if (node->type() == ZOR_NN_NODE_INPUT) {
      propagate_input_node_quant(*node, changed);
    } else if (node->type() == ZOR_NN_NODE_OP) {
      const int st = propagate_op_node_quant(*node, changed);
      if (st != 0) return st;
    }
  }
  return ZOR_NN_OK;
}

int zor_nn_graph_quant::propagate_input_node_quant(zor_nn_node_base& node, bool& changed) {
  if ((mEnabled & ZOR_NN_PROPAGATE_QUANT_4) == 0) return ZOR_NN_OK;
  zor_nn_tensor* t = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_OUTPUT, 0);
  if (t == nullptr) return ZOR_NN_ERR_INVALID;
  // A graph input without a complete record has nothing upstream to copy from, so it gets the
  // range -1 to 1.
  if (!complete(t->quantization())) {
    zor_nn_helper::re_quantization(t->quantization(), -1.0f, 1.0f, false);
    changed = true;
  }
  return ZOR_NN_OK;
}

int zor_nn_graph_quant::propagate_op_node_quant(zor_nn_node_base& node, bool& changed) {
  auto entry = quant_propagation_map.find(node.op_type());
  if (entry == quant_propagation_map.end() || (entry->second & mEnabled) == 0) return ZOR_NN_OK;
  zor_nn_tensor* out_t = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_OUTPUT, 0);
  zor_nn_tensor* in_t = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, 0);
  if (out_t == nullptr || in_t == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_quant& out = out_t->quantization();
  zor_nn_quant& in = in_t->quantization();
  switch (node.op_type()) {
    case ZOR_NN_OP_NOP:
    case ZOR_NN_OP_AVGPOOL:
    case ZOR_NN_OP_MAXPOOL:
    case ZOR_NN_OP_RESIZE_BILINEAR:
    case ZOR_NN_OP_RESHAPE:
    case ZOR_NN_OP_PAD:
      // Copying goes forward only and fills gaps: a complete output is kept, and an incomplete
      // input is no error but leaves the output as it is.
      if (!complete(out) && complete(in)) {
        out = in;
        changed = true;
      }
      return ZOR_NN_OK;
    case ZOR_NN_OP_CONV2D:
      // Only a convolution whose id is NO_ID inherits its input's record. The input adjustment
      // below runs for both kinds.
      if (node.id() == zor_nn_node_base::NO_ID && !complete(out) && complete(in)) {
        out = in;
        changed = true;
      }
      return adjust_input_quant(node);
    case ZOR_NN_OP_CONCAT:
      return handle_concat(node, out, changed);
    case ZOR_NN_OP_ELEMENTWISE_MUL:
      return handle_elementwise_mul(node, out, changed);
    case ZOR_NN_OP_RELU:
      return handle_relu(in, out, changed);
    case ZOR_NN_OP_SOFTMAX:
      // Softmax results lie between 0 and 1, so this range replaces even a complete record.
      zor_nn_helper::re_quantization(out, 0.0f, 1.0f, false);
      changed = true;
      return ZOR_NN_OK;
    case ZOR_NN_OP_SIGMOID:
    case ZOR_NN_OP_TANH:
    case ZOR_NN_OP_SWISH:
    case ZOR_NN_OP_HSWISH:
      return handle_cubic(node, out, changed);
    default:
      return ZOR_NN_OK;
  }
}

int zor_nn_graph_quant::handle_relu(zor_nn_quant& in, zor_nn_quant& out, bool& changed) {
  // Negative values are cut off by the activation, so an input range of -3 to 5 gives an output
  // range of 0 to 5. A complete output record wins over this.
  if (complete(out) || !complete(in)) return ZOR_NN_OK;
  zor_nn_helper::re_quantization(out, 0.0f, in.max, false);
  changed = true;
  return ZOR_NN_OK;
}

int zor_nn_graph_quant::handle_concat(zor_nn_node_base& node, zor_nn_quant& out, bool& changed) {
  float lo = FLT_MAX;
  float hi = FLT_MIN;
  // A complete output range is imposed on the inputs. Otherwise the union of the input ranges is
  // taken: -1 to 2 and 0 to 6 give -1 to 6.
  if (complete(out)) {
    lo = out.min;
    hi = out.max;
  } else {
    for (int i = 0; i < node.port_count(ZOR_NN_PORT_INPUT); ++i) {
      zor_nn_tensor* t = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, i);
      if (t == nullptr) return ZOR_NN_ERR_INVALID;
      const zor_nn_quant& q = t->quantization();
      hi = hi > q.max ? hi : q.max;
      lo = lo < q.min ? lo : q.min;
    }
  }
  // The common range is written only after all inputs have been read, since the loop below
  // overwrites the very records it was computed from.
  zor_nn_helper::re_quantization(out, lo, hi, false);
  for (int i = 0; i < node.port_count(ZOR_NN_PORT_INPUT); ++i) {
    zor_nn_tensor* t = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, i);
    if (t == nullptr) return ZOR_NN_ERR_INVALID;
    zor_nn_helper::re_quantization(t->quantization(), lo, hi, false);
    changed = true;
  }
  return ZOR_NN_OK;
}

// Compares the input scale with the one implied by bias and weights, as a bias scale is normally
// input scale times weight scale. With input 0.02, weights 0.5 and bias 0.015, r is 0.03 and k is
// 1.5, so an input range of -1 to 1 becomes -1.5 to 1.5. The scale is only ever raised; a smaller
// r leaves it alone.
int zor_nn_graph_quant::adjust_input_quant(zor_nn_node_base& node) {
  zor_nn_tensor* in = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* w = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, 1);
  zor_nn_tensor* b = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, 2);
  if (in == nullptr || w == nullptr || b == nullptr) return ZOR_NN_ERR_INVALID;
  if (w->quantization().is_per_channel_quant()) {
    zor_nn_logging::warn("Skipping quantization check for per-channel quant.");
    return ZOR_NN_OK;
  }
  double d_in = 0.0, d_w = 0.0, d_b = 0.0;
  unsigned int st = zor_nn_helper::get_quant_delta(in, d_in, ZOR_NN_QUANT_NONE) |
                    zor_nn_helper::get_quant_delta(w, d_w, ZOR_NN_QUANT_NONE);
  // A bias without quantisation has no scale to compare with, so the check ends here.
  if (b->quantization().type == ZOR_NN_QUANT_NONE) return ZOR_NN_OK;
  st |= zor_nn_helper::get_quant_delta(b, d_b, ZOR_NN_QUANT_TF32);
  if (st != 0) return static_cast<int>(st);
  // A zero or unset scale in the model would give infinite ranges: leave the input as it is.
  if (!usable_scale(d_in) || !usable_scale(d_w) || !std::isfinite(d_b)) return ZOR_NN_OK;
  const double r = d_b / d_w;
  if (!(r - d_in > TOLERANCE)) return ZOR_NN_OK;
  zor_nn_port_base* port = node.get_port(ZOR_NN_PORT_INPUT, 0);
  // The input tensor is written by its producers, so a single one that cannot requantise is enough
  // to keep the old scale.
  for (int i = 0; i < port->pair_count(); ++i) {
    zor_nn_port_base* peer = port->pair_port(i);
    zor_nn_node_base* producer = peer == nullptr ? nullptr : peer->owner();
    if (producer == nullptr || !zor_nn_helper::if_support_requant(*producer)) return ZOR_NN_OK;
  }
  zor_nn_logging::info("Adjusting input quant from %f to %f", d_in, r);
  const double k = r / d_in;
  zor_nn_quant& q = in->quantization();
  zor_nn_helper::re_quantization(q, static_cast<float>(k * q.min), static_cast<float>(k * q.max),
                                 false);
  return ZOR_NN_OK;
}

// Lets the activation's cubic approximation adjust the input range according to the output scale.
// The new range is stored in the input tensor, so the producer has to write with it. Exactly one
// input port with exactly one producer is required.
int zor_nn_graph_quant::handle_cubic(zor_nn_node_base& node, zor_nn_quant&, bool& changed) {
  zor_nn_tensor* out = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_OUTPUT, 0);
  if (out == nullptr) return ZOR_NN_ERR_INVALID;
  const bool out_complete = complete(out->quantization());
  const float s_out = out->quantization().tf.scale;
  zor_nn_port_base* port = node.get_port(ZOR_NN_PORT_INPUT, 0);
  if (node.port_count(ZOR_NN_PORT_INPUT) != 1 || port == nullptr || port->pair_count() != 1 ||
      port->pair_port(0) == nullptr || port->pair_port(0)->owner() == nullptr)
    return ZOR_NN_ERR_INVALID;
  zor_nn_node_base* producer = port->pair_port(0)->owner();
  zor_nn_tensor* in = port->tensor();
  if (in == nullptr) return ZOR_NN_ERR_INVALID;
  int st = out_complete && complete(in->quantization()) ? ZOR_NN_OK : ZOR_NN_ERR_INVALID;
  float lo = in->quantization().min;
  float hi = in->quantization().max;
  const float old_lo = lo;
  const float old_hi = hi;
  switch (node.op_type()) {
    case ZOR_NN_OP_SIGMOID:
      zor_nn_cubic_sigmoid::tweak_input_range(s_out, &lo, &hi);
      break;
    case ZOR_NN_OP_TANH:
      zor_nn_cubic_tanh::tweak_input_range(s_out, &lo, &hi);
      break;
    case ZOR_NN_OP_SWISH:
      zor_nn_cubic_swish::tweak_input_range(s_out, &lo, &hi);
      break;
    case ZOR_NN_OP_HSWISH:
      zor_nn_cubic_hswish::tweak_input_range(s_out, &lo, &hi);
      break;
    default:
      zor_nn_logging::error("unknown cubic approximation type %d",
                            static_cast<int>(node.op_type()));
      return ZOR_NN_ERR_INVALID;
  }
  // Exact comparison is enough here, because a range that was not adjusted still equals its saved
  // copy.
  if (lo == old_lo && hi == old_hi) return ZOR_NN_OK;
  // The narrowed range must not reach the producer's other consumers.
  if (producer->op_type() == ZOR_NN_OP_NOP || producer->children().size() >= 2) {
    // mGraph is set by transform(), so a direct call of this handler cannot insert a pool before a
    // transform has run.
    if (mGraph == nullptr) return ZOR_NN_ERR_INVALID;
    zor_nn_graph_transform_helper helper(mFactory);
    // The pool goes in front of this port only. The port is asked for its tensor again afterwards,
    // so that the new range lands on the pool's side and not on the tensor shared with other
    // consumers.
    st = helper.insert_1x1_maxpool(*mGraph, *port);
    in = port->tensor();
    if (in == nullptr) return ZOR_NN_ERR_INVALID;
  }
  st |= static_cast<int>(zor_nn_helper::re_quantization(in->quantization(), lo, hi, false));
  changed = true;
  return st;
}

// Raises operand scales until the product of the stored values fits the accumulator. A larger
// scale means smaller stored numbers for the same real values, so scaling by x shrinks the product
// by about x.
int zor_nn_graph_quant::handle_elementwise_mul(zor_nn_node_base& node, zor_nn_quant&,
                                               bool& changed) {
  if (node.port_count(ZOR_NN_PORT_INPUT) != 2) return ZOR_NN_ERR_INVALID;
  zor_nn_tensor* a = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* b = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, 1);
  zor_nn_node* pa = zor_nn_helper::get_connected_node(node, ZOR_NN_PORT_INPUT, 0);
  zor_nn_node* pb = zor_nn_helper::get_connected_node(node, ZOR_NN_PORT_INPUT, 1);
  if (a == nullptr || b == nullptr || pa == nullptr || pb == nullptr) return ZOR_NN_ERR_INVALID;
  const int width = width_of(a->data_type(), b->data_type());
  if (width == 0) return ZOR_NN_ERR_NOT_SUPPORTED;
  const mul_width w = width == 1 ? mul_width{-32768, 32767, 255}
                                 : mul_width{INT64_C(-2147483648), INT64_C(2147483647), 65535};
  // An operand that is not constant may take any stored value from 0 to default_max; for a
  // constant the real extremes of its data replace these bounds.
  int32_t min_a = 0, max_a = static_cast<int32_t>(w.default_max);
  int32_t min_b = 0, max_b = static_cast<int32_t>(w.default_max);
  int st = ZOR_NN_OK;
  if (pa->type() == ZOR_NN_NODE_CONSTANT_DATA)
    st |= zor_nn_tensor_util::get_min_max(*a, min_a, max_a);
  if (pb->type() == ZOR_NN_NODE_CONSTANT_DATA)
    st |= zor_nn_tensor_util::get_min_max(*b, min_b, max_b);
  zor_nn_quant& qa = a->quantization();
  zor_nn_quant& qb = b->quantization();
  // Bounds and products in 64 bits: a 16-bit corner product passes 32 bits.
  const int64_t a_lo = int64_t{min_a} + qa.tf.offset, a_hi = int64_t{max_a} + qa.tf.offset;
  const int64_t b_lo = int64_t{min_b} + qb.tf.offset, b_hi = int64_t{max_b} + qb.tf.offset;
  double x = 0.0;
  // The extremes of a product of two ranges lie at their corners, so four products are enough.
  // Offsets of 0 give 65025 as the worst 8-bit case, while offsets of -128 give 16384, which fits.
  for (int64_t p : {a_lo * b_lo, a_lo * b_hi, a_hi * b_lo, a_hi * b_hi})
    x = std::fmax(x, excess(p, w));
  if (x < 1.0) return ZOR_NN_OK;
  float s_a = qa.tf.scale;
  float s_b = qb.tf.scale;
  const bool op_a = pa->type() == ZOR_NN_NODE_OP;
  const bool op_b = pb->type() == ZOR_NN_NODE_OP;
  // Two computed operands share the correction: an excess of 1.98 raises each scale by its square
  // root, about 1.41. With only one computed operand, that one takes the whole factor, because the
  // scale of a constant or a graph input is kept.
  if (op_a && op_b) {
    s_a = static_cast<float>(static_cast<double>(s_a) * std::sqrt(x));
    s_b = static_cast<float>(static_cast<double>(s_b) * std::sqrt(x));
  } else if (op_a) {
    s_a = static_cast<float>(static_cast<double>(s_a) * x);
  } else if (op_b) {
    s_b = static_cast<float>(static_cast<double>(s_b) * x);
  } else {
    zor_nn_logging::warn("Elementwise multiply might saturate!");
    return ZOR_NN_OK;
  }
  // Offsets stay as they are; only the scales move. An operand that was not scaled is written back
  // with its old values.
  st |= static_cast<int>(zor_nn_helper::re_quantization_delta_offset(qa, s_a, qa.tf.offset, false));
  st |= static_cast<int>(zor_nn_helper::re_quantization_delta_offset(qb, s_b, qb.tf.offset, false));
  if (st == 0) changed = true;
  return st;
}
