/*
 * Rewrites a stride-1 convolution followed by a depth-to-space rearrangement as one deconvolution
 * with the same result. transform() filters the matched pairs by bias and block size, then
 * transform_subgraph() repeats the shape checks, recovers the convolution's padding and builds the
 * new node. Its weight and bias constants are first created and connected, then filled through the
 * node's input ports, so that order matters. Only after that is the new node put into the data
 * path and the old pair bypassed and removed.
 */
#include "zor_nn_graph_transform_depth2space_deconv.h"

#include <cmath>
#include <cstdint>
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

namespace {

// The pattern names the depth-to-space node first and the convolution as its parent, but the
// matched subgraph lists the convolution at index 0 and the depth-to-space node at index 1.
const zor_nn_graph_pattern kPattern({{ZOR_NN_NODE_OP, ZOR_NN_OP_DEPTH2SPACE}},
                                    {zor_nn_graph_pattern({{ZOR_NN_NODE_OP, ZOR_NN_OP_CONV2D}})});

constexpr float kEpsilon = 1.1920929e-7f;

bool all_ones(const zor_nn_dims_info& v) {
  for (int x : v) {
    if (x != 1) return false;
  }
  return true;
}

// Innermost first: N, C, W, H.
bool is_channel_major(const zor_nn_tensor& t) {
  // The index arithmetic in generate_deconv_weights_data() holds for this order only: the filter
  // index varies fastest, then input channel, column and row.
  const zor_nn_data_layout& l = t.storage().layout;
  return l.size() == 4 && l[0].dim_index == ZOR_NN_DIM_N && l[1].dim_index == ZOR_NN_DIM_C &&
         l[2].dim_index == ZOR_NN_DIM_W && l[3].dim_index == ZOR_NN_DIM_H;
}

// Padding of one side that the convolution used, by the rule of its type.
int same_pad(int in, int k, int out, bool caffe) {
  // Total padding is in - 1 + k - out, halved for one side. With in = out = 32, k = 3 gives 2 and
  // so 1 for either type; k = 2 gives a total of 1, which becomes 0 for SAME and 1 for CAFFE_SAME.
  // The sum is 64-bit so that it cannot overflow.
  const int64_t e = int64_t{in} - 1 + k;
  if (e < out) return 0;
  return static_cast<int>((e - out + (caffe ? 1 : 0)) >> 1);
}

}  // namespace

zor_nn_graph_transform_depth2space_deconv::zor_nn_graph_transform_depth2space_deconv(
    zor_nn_factory& factory)
    : zor_nn_graph_transform_base(factory, "conv2d + depth2space") {}

bool zor_nn_graph_transform_depth2space_deconv::is_zero_bias(const zor_nn_tensor& bias) {
  const zor_nn_data_storage& s = bias.storage();
  if (bias.data_type() == ZOR_NN_DATA_FLOAT32) {
    // Too short to hold a single float, so there is no value that could differ from zero.
    if (s.size < 4) return true;
    if (s.data == nullptr) return false;
    for (uint32_t i = 0; i + 4 <= s.size; i += 4) {
      float v;
      std::memcpy(&v, s.data + s.offset + i, sizeof v);
      // Written as a negated comparison so that a NaN, which fails every comparison, also counts
      // as nonzero.
      if (!(std::fabs(v) <= kEpsilon)) return false;
    }
    return true;
  }
  // Integer codes stand for zero only with a zero offset.
  const zor_nn_quant& q = bias.quantization();
  // Both the tensor-wide offset and the per-channel ones count: with offset 3, a code of 0 would
  // stand for -3 times the scale.
  if (q.tf.offset != 0) return false;
  for (const zor_nn_quant_tf& tf : q.pc.channel_tf) {
    if (tf.offset != 0) return false;
  }
  if (s.size == 0) return true;
  if (s.data == nullptr) return false;
  // Testing single bytes works for any integer width, since an integer is zero exactly when all
  // its bytes are.
  for (uint32_t i = 0; i < s.size; ++i) {
    if (s.data[s.offset + i] != 0) return false;
  }
  return true;
}

int zor_nn_graph_transform_depth2space_deconv::get_original_padding(const zor_nn_padding& padding,
                                                                    int in_w, int in_h, int k_w,
                                                                    int k_h, int out_w, int out_h,
                                                                    int stride_w, int stride_h,
                                                                    int& pad_w, int& pad_h) {
  switch (padding.type) {
    case ZOR_NN_PADDING_NONE:
    case ZOR_NN_PADDING_VALID:
      pad_w = 0;
      pad_h = 0;
      return ZOR_NN_OK;
    case ZOR_NN_PADDING_SAME:
    case ZOR_NN_PADDING_CAFFE_SAME: {
      const bool caffe = padding.type == ZOR_NN_PADDING_CAFFE_SAME;
      // The stride multiplies the input extent less one.
      pad_w = same_pad(static_cast<int>(int64_t{in_w - 1} * stride_w + 1), k_w, out_w, caffe);
      pad_h = same_pad(static_cast<int>(int64_t{in_h - 1} * stride_h + 1), k_h, out_h, caffe);
      return ZOR_NN_OK;
    }
    case ZOR_NN_PADDING_CUSTOM: {
      const auto& pads = padding.custom.pads;
      // Entry 1 holds the height pads and entry 2 the width pads. Both sides must agree because
      // the result has room for one value per axis.
      if (pads.size() < 3 || pads[1].first != pads[1].second || pads[2].first != pads[2].second) {
        return ZOR_NN_ERR_NOT_SUPPORTED;
      }
      pad_w = static_cast<int>(pads[2].first);
      pad_h = static_cast<int>(pads[1].first);
      return ZOR_NN_OK;
    }
    default:
      return ZOR_NN_ERR_INVALID;
  }
}

// Derives s from the widths and confirms it on the heights and the filter count. A 16x16
// convolution output, a 32x32 final output and 12 filters give s = 2, as 12 is divisible by 4.
// Strides or dilations other than 1 give 0, since the kernel rearrangement assumes neither.
int zor_nn_graph_transform_depth2space_deconv::block_size(zor_nn_node_base& conv,
                                                          zor_nn_node_base& d2s) {
  const zor_nn_tensor* T = zor_nn_helper::get_tensor(conv, ZOR_NN_PORT_OUTPUT, 0);
  const zor_nn_tensor* W = zor_nn_helper::get_tensor(conv, ZOR_NN_PORT_INPUT, 1);
  const zor_nn_tensor* Y = zor_nn_helper::get_tensor(d2s, ZOR_NN_PORT_OUTPUT, 0);
  if (T == nullptr || W == nullptr || Y == nullptr) return 0;
  const zor_nn_tensor_shape& ts = T->shape();
  const zor_nn_tensor_shape& ws = W->shape();
  const zor_nn_tensor_shape& ys = Y->shape();
  if (ts.size() != 4 || ws.size() != 4 || ys.size() != 4) return 0;
  if (!all_ones(conv.prop_container().stride()) || !all_ones(conv.prop_container().dilation())) {
    return 0;
  }
  if (ts[2] < 1) return 0;
  const int64_t s = ys[2] / ts[2];
  if (s < 1) return 0;
  // The division above truncates, so multiplying back rejects uneven ratios: 33 / 16 gives 2, but
  // 16 * 2 is not 33.
  if (int64_t{ts[2]} * s != ys[2] || int64_t{ts[1]} * s != ys[1]) return 0;
  // Each output channel of the deconvolution is gathered from s * s filters, so the filter count
  // has to divide evenly.
  if (ws[0] < 1 || ws[0] % (s * s) != 0) return 0;
  return static_cast<int>(s);
}

int zor_nn_graph_transform_depth2space_deconv::transform(zor_nn_graph_base& graph,
                                                         zor_nn_graph_matcher& matcher,
                                                         bool& changed) {
  return transform_matches(
      matcher, kPattern, changed, false, [&](zor_nn_sub_graph& sub, bool& ch) -> int {
        zor_nn_node_base* conv = subgraph_op_node(sub, 0, ZOR_NN_OP_CONV2D);
        zor_nn_node_base* d2s = subgraph_op_node(sub, 1, -1);
        if (conv == nullptr || d2s == nullptr) return ZOR_NN_ERR_INVALID;
        const zor_nn_tensor* B = zor_nn_helper::get_tensor(*conv, ZOR_NN_PORT_INPUT, 2);
        // A convolution bias has one value per filter, while the deconvolution has one per output
        // channel, shared by all s * s positions of a block. Differing values could not be
        // expressed, so a pair with a nonzero bias is left alone.
        if (B != nullptr && !is_zero_bias(*B)) return ZOR_NN_OK;
        // Tested here as well because transform_subgraph() also returns ZOR_NN_OK for a pair it
        // leaves alone, which would then be reported as a change.
        if (B != nullptr && block_size(*conv, *d2s) == 0) return ZOR_NN_OK;
        const int st = transform_subgraph(sub, graph);
        if (st == 0) ch = true;
        return st;
      });
}

// Expects the caller to have established that the bias is zero: the bias values are not looked at
// here, and the new bias is filled with zeros.
int zor_nn_graph_transform_depth2space_deconv::transform_subgraph(zor_nn_sub_graph& sub,
                                                                  zor_nn_graph_base& graph) {
  zor_nn_node_base* conv = subgraph_op_node(sub, 0, ZOR_NN_OP_CONV2D);
  zor_nn_node_base* d2s = subgraph_op_node(sub, 1, ZOR_NN_OP_DEPTH2SPACE);
  if (conv == nullptr || d2s == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_tensor* I = zor_nn_helper::get_tensor(*conv, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* W = zor_nn_helper::get_tensor(*conv, ZOR_NN_PORT_INPUT, 1);
  zor_nn_tensor* B = zor_nn_helper::get_tensor(*conv, ZOR_NN_PORT_INPUT, 2);
  zor_nn_tensor* Y = zor_nn_helper::get_tensor(*d2s, ZOR_NN_PORT_OUTPUT, 0);
  zor_nn_tensor* T = zor_nn_helper::get_tensor(*conv, ZOR_NN_PORT_OUTPUT, 0);
  if (I == nullptr || W == nullptr || B == nullptr || Y == nullptr || T == nullptr)
    return ZOR_NN_ERR_INVALID;
  if (I->shape().size() != 4) return ZOR_NN_ERR_INVALID;
  // Everything the rewrite relies on is checked before the first edit.
  const int s = block_size(*conv, *d2s);
  if (s == 0) return ZOR_NN_OK;
  const zor_nn_tensor_shape ws = W->shape();
  const int O = ws[0], KH = ws[1], KW = ws[2], Ci = ws[3];
  int ph = 0, pw = 0;
  // Width comes before height in this argument list, while shapes are indexed with height at 1 and
  // width at 2. The stride is 1 because block_size() accepts no other.
  const int pst =
      get_original_padding(conv->prop_container().padding(), I->shape()[2], I->shape()[1], KW, KH,
                           T->shape()[2], T->shape()[1], 1, 1, pw, ph);
  if (pst != 0) return pst;
  // Computed in 64 bits, so that a large kernel cannot wrap around and pass the storage check.
  const int64_t wbytes = int64_t{O} * KH * KW * Ci * W->element_size();
  if (!is_channel_major(*W) || W->storage().data == nullptr || W->element_size() < 1 ||
      int64_t{W->storage().size} < wbytes) {
    return ZOR_NN_ERR_INVALID;
  }

  zor_nn_node_base* D = zor_nn_pass::create_op(mFactory, graph, ZOR_NN_OP_DECONV);
  if (D == nullptr) return ZOR_NN_ERR_ALLOC;
  unsigned int st = D->set_id(d2s->id()) | D->set_name("Deconv_" + d2s->name());
  D->append_combined_id(conv->id());
  D->append_combined_id(d2s->id());
  if (st != 0) return static_cast<int>(st);

  // Depth-to-space only moves values, so the deconvolution produces the convolution's values and
  // its output needs that tensor's quantization.
  Y->set_quantization(T->quantization());
  st = D->get_port(ZOR_NN_PORT_OUTPUT, 0)->set_tensor(Y);
  if (st != 0) return static_cast<int>(st);

  zor_nn_padding pad;
  pad.type = ZOR_NN_PADDING_CUSTOM;
  // With KH = 3, ph = 1 and s = 2 the padding is 2 * (3 - 1 - 1) = 2, and 16 input rows give (16 -
  // 1) * 2 + 6 - 2 * 2 = 32 output rows. Being a multiple of s, the padding keeps a kernel row's
  // remainder equal to the output row's position in its block.
  const uint32_t PH = static_cast<uint32_t>(s * (KH - ph - 1));
  const uint32_t PW = static_cast<uint32_t>(s * (KW - pw - 1));
  pad.custom.pads = {{0, 0}, {PH, PH}, {PW, PW}, {0, 0}};
  st = D->prop_container().set_stride({1, s, s, 1}) | D->prop_container().set_padding(pad);
  if (st != 0) return static_cast<int>(st);

  // For 12 filters of 3x3 and s = 2 the new kernel has 3 output channels and measures 6x6, which
  // is the same number of weights.
  const int K = O / (s * s);
  zor_nn_tensor_shape wshape{K, KH * s, KW * s, Ci};
  zor_nn_tensor_shape bshape{K, 1, 1, 1};
  // Each constant has to be connected before it is filled, because the generate functions find it
  // through the deconvolution's input port.
  int es = create_deconv_wb_node(graph, *D, *W, wshape, 1);
  es |= generate_deconv_weights_data(*D, *W, s);
  es |= create_deconv_wb_node(graph, *D, *B, bshape, 2);
  es |= generate_deconv_bias_data(*D);
  if (es != 0) return es;

  int is = inject_node(graph, *D, *conv);
  // Constants go from the convolution only; one that feeds nothing else is removed.
  const std::vector<zor_nn_node_base*> parents(conv->parents().begin(), conv->parents().end());
  for (zor_nn_node_base* parent : parents) {
    if (!zor_nn_pass::is_constant(parent)) continue;
    is |= disconnect_node(graph, *parent, *conv);
    if (parent->children().empty()) is |= remove_node(graph, parent);
    if (is != 0) return is;
  }
  is |= bypass_node(graph, *conv);
  is |= bypass_node(graph, *d2s);
  is |= remove_node(graph, conv);
  is |= remove_node(graph, d2s);
  return is;
}

int zor_nn_graph_transform_depth2space_deconv::create_deconv_wb_node(zor_nn_graph_base& graph,
                                                                     zor_nn_node_base& node,
                                                                     zor_nn_tensor& model,
                                                                     zor_nn_tensor_shape& shape,
                                                                     int kind) {
  zor_nn_node* k = mFactory.create_node(ZOR_NN_NODE_CONSTANT_DATA, ZOR_NN_OP_NOP);
  if (k == nullptr) return ZOR_NN_ERR_ALLOC;
  // Held until the graph owns it, so that unwinding frees it too.
  std::unique_ptr<zor_nn_node_base> held_node(static_cast<zor_nn_node_base*>(k));
  if (graph.add_node(k) != 0) return ZOR_NN_ERR_ALLOC;
  held_node.release();
  // The kind serves twice: it selects the name here and is the index of the input port further
  // down.
  const std::string name = kind == 1 ? "Weights" : "Bias";
  k->set_id(0xFFFFFFFFu);
  k->set_name(name);
  // Held until its port takes it, likewise.
  std::unique_ptr<zor_nn_tensor> t(
      mFactory.create_tensor(name, model.data_type(), shape, model.quantization()));
  if (t == nullptr) return ZOR_NN_ERR_ALLOC;
  zor_nn_port_base* kout = k->port(ZOR_NN_PORT_OUTPUT, 0);
  zor_nn_port_base* target = node.get_port(ZOR_NN_PORT_INPUT, kind);
  if (kout == nullptr || target == nullptr || shape.size() != 4) return ZOR_NN_ERR_INVALID;
  // zor_nn_helper::alloc_tensor sizes, owns and lays out the storage: N, C, W, H innermost first.
  const unsigned int as =
      zor_nn_helper::alloc_tensor(*t, {ZOR_NN_DIM_N, ZOR_NN_DIM_C, ZOR_NN_DIM_W, ZOR_NN_DIM_H});
  if (as != 0) return static_cast<int>(as);
  // The port takes the tensor only after allocation succeeded, so the error returns above leave it
  // to the guard.
  kout->set_tensor(t.release());
  return static_cast<int>(graph.add_edge(kout, target));
}

int zor_nn_graph_transform_depth2space_deconv::generate_deconv_weights_data(
    zor_nn_node_base& deconv, zor_nn_tensor& W, int s) {
  zor_nn_tensor* X = zor_nn_helper::get_tensor(deconv, ZOR_NN_PORT_INPUT, 1);
  if (X == nullptr || s < 1) return ZOR_NN_ERR_INVALID;
  zor_nn_data_storage& xs = X->storage();
  if (xs.data == nullptr) return ZOR_NN_ERR_INVALID;
  std::memset(xs.data + xs.offset, 0, xs.size);
  const zor_nn_tensor_shape& xsh = X->shape();
  const zor_nn_tensor_shape& wsh = W.shape();
  if (xsh.size() != 4 || wsh.size() != 4) return ZOR_NN_ERR_INVALID;
  const int64_t K = xsh[0], KHs = xsh[1], KWs = xsh[2], Ci = xsh[3];
  const int64_t O = wsh[0], KH = wsh[1], KW = wsh[2];
  if (!is_channel_major(W) && Ci > 0 && K > 0) return ZOR_NN_ERR_INVALID;
  const int64_t elem = X->element_size();
  // Weights are copied as raw bytes without conversion, so both tensors need the same element
  // size.
  if (elem < 1 || elem != W.element_size()) return ZOR_NN_ERR_INVALID;
  // Refuse weights whose storage does not hold their shape.
  const zor_nn_data_storage& wst = W.storage();
  const int64_t wbytes = O * KH * KW * wsh[3] * elem;
  if (wst.data == nullptr || wsh[3] != Ci || int64_t{wst.size} < wbytes ||
      int64_t{xs.size} < K * KHs * KWs * Ci * elem) {
    return ZOR_NN_ERR_INVALID;
  }
  const uint8_t* src = wst.data + wst.offset;
  uint8_t* dst = xs.data + xs.offset;
  for (int64_t y = 0; y < KHs; ++y) {
    for (int64_t x = 0; x < KWs; ++x) {
      for (int64_t c = 0; c < Ci; ++c) {
        for (int64_t k = 0; k < K; ++k) {
          // The remainders of y and x pick the position in the block and thus the filter group,
          // the quotients pick the flipped source row and column. With s = 2, K = 3 and a 3x3
          // source kernel, y = 3, x = 2, k = 1 gives n = (1 * 2 + 0) * 3 + 1 = 7 and h = w = 3 - 1
          // - 1 = 1. The flip is needed because a deconvolution spreads each input over the
          // outputs, where a convolution gathers inputs for each output.
          const int64_t n = ((y % s) * s + (x % s)) * K + k;
          const int64_t h = KH - 1 - y / s;
          const int64_t w = KW - 1 - x / s;
          // Continuing that example with O = 12, Ci = 4 and c = 0: from = 7 + 12 * 4 * (1 + 3 * 1)
          // = 199 and to = 1 + 3 * 4 * (2 + 6 * 3) = 241. Each source weight is used exactly once.
          const int64_t from = n + O * (c + Ci * (w + KW * h));
          const int64_t to = k + K * (c + Ci * (x + KWs * y));
          std::memcpy(dst + to * elem, src + from * elem, static_cast<size_t>(elem));
        }
      }
    }
  }
  return ZOR_NN_OK;
}

int zor_nn_graph_transform_depth2space_deconv::generate_deconv_bias_data(zor_nn_node_base& deconv) {
  zor_nn_tensor* B = zor_nn_helper::get_tensor(deconv, ZOR_NN_PORT_INPUT, 2);
  if (B == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_data_storage& s = B->storage();
  // Zero bytes mean a real zero here, because is_zero_bias() has ruled out nonzero offsets and the
  // new tensor is created with the old bias's quantization.
  if (s.data != nullptr) std::memset(s.data + s.offset, 0, s.size);
  return ZOR_NN_OK;
}
