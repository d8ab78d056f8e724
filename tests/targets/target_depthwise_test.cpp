#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "compile_graphs.h"
#include "zor_nn_status.h"

namespace {

const int kChannels = 40;  // not a whole number of channel blocks

// in (1x16x16xC) -> 3x3 SAME depthwise over the (C, 3, 3, 1) weights `w`, no bias -> out
zor_nn_node_base* depthwise_graph(small_graph& t, zor_nn_node_base* w) {
  zor_nn_padding same;
  same.type = ZOR_NN_PADDING_SAME;
  zor_nn_node_base* in = t.input("in", {1, 16, 16, kChannels});
  zor_nn_node_base* n = t.op(ZOR_NN_OP_DEPTHWISE_CONV2D, "dw", {in, w}, {1, 16, 16, kChannels},
                             ZOR_NN_DATA_UINT8, small_graph::tf8(0, 6));
  n->prop_container().set_stride({1, 1, 1, 1});
  n->prop_container().set_padding(same);
  t.output("out", n);
  fix_tensor_ids(t);
  return n;
}

zor_nn_node_base* plain_weights(small_graph& t) {
  std::vector<uint8_t> w(kChannels * 9);
  for (size_t k = 0; k < w.size(); ++k) w[k] = static_cast<uint8_t>(k * 37 + 11);
  return t.constant("w", {kChannels, 3, 3, 1}, ZOR_NN_DATA_UINT8, small_graph::tf8(-1, 1), w);
}

struct compiled_bytes {
  std::vector<uint8_t> object, network;
};

compiled_bytes compile_bytes(small_graph& t, unsigned int generation) {
  compiled c;
  EXPECT_EQ(ZOR_NN_OK, c.compile(t, generation)) << generation << c.log;
  compiled_bytes b{c.object(), c.bin(ZOR_NN_BIN_NETWORK)};
  EXPECT_FALSE(b.object.empty());
  EXPECT_FALSE(b.network.empty());
  return b;
}

void expect_same_bytes(const compiled_bytes& a, const compiled_bytes& b, unsigned int generation) {
  EXPECT_EQ(a.object, b.object) << "hardware " << generation;
  EXPECT_EQ(a.network, b.network) << "hardware " << generation;
}

TEST(DepthwiseTarget, MissingBiasCompilesAsAnExplicitZeroBiasPerChannel) {
  for (unsigned int generation : {0u, 1u}) {
    small_graph inserted;
    zor_nn_node_base* dw = depthwise_graph(inserted, plain_weights(inserted));
    const compiled_bytes without = compile_bytes(inserted, generation);
    // The graph the compiler rewrote holds a bias for every channel.
    zor_nn_tensor* b = small_graph::in_tensor(dw, 2);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ((zor_nn_tensor_shape{1, 1, 1, kChannels}), b->shape());

    small_graph given;
    zor_nn_node_base* dw2 = depthwise_graph(given, plain_weights(given));
    given.link(given.constant_of<int32_t>("b", {1, 1, 1, kChannels}, ZOR_NN_DATA_INT32, kBiasQuant,
                                          std::vector<int32_t>(kChannels, 0)),
               dw2, 2);
    expect_same_bytes(without, compile_bytes(given, generation), generation);
  }
}

// Signed 8-bit weights quantised per channel (dimension 0 of the (C, 3, 3, 1) weights), channel
// n over [-range(n), range(n)]; the codes run over the whole signed range.
zor_nn_quant per_channel_quant(float (*range)(int)) {
  zor_nn_quant q;
  q.type = ZOR_NN_QUANT_TF8_PerChan;
  q.is_signed = true;
  for (int n = 0; n < kChannels; ++n) q.pc.channel_range.push_back({-range(n), range(n)});
  zor_nn_helper::compute_per_channel_delta_offset(q, true);
  return q;
}

std::vector<int8_t> weight_codes() {
  std::vector<int8_t> w(kChannels * 9);
  for (size_t k = 0; k < w.size(); ++k) {
    w[k] = static_cast<int8_t>(static_cast<int>(k * 37 % 255) - 127);
  }
  return w;
}

// Each code's real value in its own channel's record, quantised again in the per-tensor record:
// what the network must hold for per-channel weights.
template <typename T>
std::vector<T> requantised(const zor_nn_quant& from, const zor_nn_quant& to) {
  const std::vector<int8_t> codes = weight_codes();
  std::vector<T> out(codes.size());
  for (size_t k = 0; k < codes.size(); ++k) {
    const zor_nn_quant_tf& ch = from.pc.channel_tf[k / 9];
    const float real = ch.scale * static_cast<float>(codes[k] + ch.offset);
    float v = std::trunc(std::roundf(real / to.tf.scale) - static_cast<float>(to.tf.offset));
    v = std::fmax(static_cast<float>(to.tf.qmin), std::fmin(static_cast<float>(to.tf.qmax), v));
    out[k] = static_cast<T>(v);
  }
  return out;
}

// The compiled network of per-channel weights is the one of per-tensor weights whose codes were
// requantised here, channel by channel along dimension 0.
TEST(DepthwiseTarget, PerChannelWeightsReachTheNetworkInTheirOwnChannelsScale) {
  const struct {
    const char* what;
    float (*range)(int);
    zor_nn_data_type type;  // of the per-tensor weights they become
  } rows[] = {
      {"scales within 1 %", [](int n) { return 1.0f + 0.0002f * static_cast<float>(n); },
       ZOR_NN_DATA_INT8},
      {"scales wide apart", [](int n) { return 0.25f + 0.125f * static_cast<float>(n); },
       ZOR_NN_DATA_INT16},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const zor_nn_quant channels = per_channel_quant(r.range);
    zor_nn_quant copy = channels, per_tensor;
    ASSERT_EQ(ZOR_NN_OK, zor_nn_helper::channel_to_tensor_quant(copy, per_tensor, false));
    ASSERT_EQ(r.type == ZOR_NN_DATA_INT8 ? ZOR_NN_QUANT_TF8 : ZOR_NN_QUANT_TF16, per_tensor.type);
    for (unsigned int generation : {0u, 1u}) {
      small_graph t;
      depthwise_graph(t, t.constant_of<int8_t>("w", {kChannels, 3, 3, 1}, ZOR_NN_DATA_INT8,
                                               channels, weight_codes()));
      const compiled_bytes per_channel = compile_bytes(t, generation);

      small_graph ref;
      const zor_nn_tensor_shape ws{kChannels, 3, 3, 1};
      const zor_nn_quant& q = per_tensor;
      depthwise_graph(
          ref,
          r.type == ZOR_NN_DATA_INT8
              ? ref.constant_of<int8_t>("w", ws, r.type, q, requantised<int8_t>(channels, q))
              : ref.constant_of<int16_t>("w", ws, r.type, q, requantised<int16_t>(channels, q)));
      expect_same_bytes(per_channel, compile_bytes(ref, generation), generation);
    }
  }
}

TEST(DepthwiseTarget, PerChannelWeightsDeclaredChannelsLastStopTheTransformations) {
  // Their channel records do not run along dimension 0, so they cannot be requantised.
  for (unsigned int generation : {0u, 1u}) {
    small_graph t;
    depthwise_graph(
        t, t.constant_of<int8_t>("w", {1, 3, 3, kChannels}, ZOR_NN_DATA_INT8,
                                 per_channel_quant([](int) { return 1.0f; }), weight_codes()));
    compiled c;
    EXPECT_EQ(ZOR_NN_ERR_INVALID, c.compile(t, generation));
    EXPECT_NE(std::string::npos, c.log.find("handle per-channel weights ret = 5")) << c.log;
  }
}

}  // namespace
