#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "compile_graphs.h"

namespace {

const int kChannels = 40;  // not a whole number of channel blocks

// in (1x16x16xC) -> 3x3 SAME depthwise over the (C, 3, 3, 1) weights `w`, no bias -> out
zor_nn_node_base* depthwise_graph(small_graph& t, zor_nn_node_base* w) {
  zor_nn_padding same;
  same.type = ZOR_NN_PADDING_SAME;
  zor_nn_node_base* in = t.input("in", {1, 16, 16, kChannels});
  zor_nn_node_base* n = t.op(ZOR_NN_OP_DEPTHWISE_CONV2D, "dw", {in, w},
                             {1, 16, 16, kChannels}, ZOR_NN_DATA_UINT8, small_graph::tf8(0, 6));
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
  EXPECT_EQ(0u, c.compile(t, generation)) << generation << c.log;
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

}  // namespace
