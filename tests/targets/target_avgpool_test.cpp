/*
 * Checks the tensor of weights that average pooling builds when padding is left out of the
 * divisor: one window of bytes per output position, each byte holding the quantised reciprocal of
 * the number of input elements that window covers. avgpool_case builds a one-node graph and a
 * target is made from its node; the windows then come from process(), or from initialize()
 * followed by create_subkernel_tensor(). While the counts share a small enough common multiple the
 * bytes are exact fractions, otherwise they are quantised over the span of the reciprocals.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "npu_hw.h"
#include "target_fixture.h"
#include "zor_nn_status.h"
#include "zor_nn_target_avgpool.h"
#include "zor_nn_tensor.h"

namespace {

// in [1, in, in, 32] -> AVGPOOL without the padding in the divisor -> out.
struct avgpool_case {
  small_graph s;
  fake_internal internal;
  perf_fixture perf;
  zor_nn_node_base* node;
  avgpool_case(int in_size, int window, int stride, int out_size,
               const std::vector<std::pair<uint32_t, uint32_t>>& pads) {
    npu_hw::init(NPU_VERSION_1_1, false);
    zor_nn_node_base* in = s.input("in", {1, in_size, in_size, 32});
    node = s.op(ZOR_NN_OP_AVGPOOL, "avg", {in}, {1, out_size, out_size, 32});
    zor_nn_padding p;
    p.type = ZOR_NN_PADDING_CUSTOM;
    // Pads follow the order of the shape {1, in, in, 32}: pads[0] belongs to the second dimension,
    // pads[1] to the third, and batch and channels get none.
    p.custom.pads = {{0, 0}, pads[0], pads[1], {0, 0}};
    node->prop_container().set_stride({1, stride, stride, 1});
    node->prop_container().set_pooling({1, window, window, 1});
    node->prop_container().set_padding(p);
    node->prop_container().set_include_padding(false);
    s.output("out", node);
  }
};

std::vector<uint8_t> window_bytes(const zor_nn_tensor& t) {
  // The tensor's bytes start at data + offset, and its size counts from there.
  const uint8_t* d = t.storage().data + t.storage().offset;
  return std::vector<uint8_t>(d, d + t.storage().size);
}

TEST(TargetAvgpool, BorderWindowsDivideByWhatTheyCover) {
  // 3x3 over 4x4 with one pad each side: corners 4, edges 6, inside 9 elements.
  avgpool_case c(4, 3, 1, 4, {{1, 1}, {1, 1}});
  zor_nn_target_avgpool t(c.perf.model, *c.node, c.internal);
  ASSERT_EQ(ZOR_NN_OK, t.process());
  zor_nn_tensor* sub = t.get_subkernel_tensor();
  ASSERT_NE(nullptr, sub);
  // The counts 4, 6 and 9 have 36 as their least common multiple, so the scale is 1/36 and the
  // bytes are 36/4 = 9, 36/6 = 6 and 36/9 = 4. A corner's 9 times 1/36 is exactly 1/4.
  EXPECT_NEAR(1.0 / 36.0, sub->quantization().tf.scale, 1e-7) << "exact mode";
  const std::vector<uint8_t> bytes = window_bytes(*sub);
  ASSERT_EQ(16u * 9, bytes.size());
  const uint8_t want[4][4] = {{9, 6, 6, 9}, {6, 4, 4, 6}, {6, 4, 4, 6}, {9, 6, 6, 9}};
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      for (int b = 0; b < 9; ++b) {
        ASSERT_EQ(want[y][x], bytes[(y * 4 + x) * 9 + b]) << x << "," << y;
      }
    }
  }
  // custom starts at 9, so the 0 expected below can only come from the call.
  int l = 0, r = 0, top = 0, bottom = 0, custom = 9;
  t.get_scaling_padding(l, r, top, bottom, custom);
  EXPECT_EQ((std::vector<int>{1, 1, 1, 1, 0}), (std::vector<int>{l, r, top, bottom, custom}));

  unsigned int st = 0, dy = 0;
  ASSERT_EQ(ZOR_NN_OK, t.get_data_size(st, dy));
  ASSERT_GE(st, 16u * 9);
  std::vector<uint8_t> network(st);
  t.set_data_offset(0, 0);
  ASSERT_EQ(ZOR_NN_OK, t.set_static_base_addr(network.data()));
  EXPECT_EQ(ZOR_NN_OK, t.generate_data());
}

TEST(TargetAvgpool, CountsBeyondTheExactRangeAreQuantisedOverTheirSpan) {
  // 11x11 windows, stride 1, over 11x11 with pads (4, 0) and (2, 0): counts 7..11 by 11, so the
  // least common multiple over the smallest count is far past 254.
  avgpool_case c(11, 11, 1, 5, {{2, 0}, {4, 0}});
  zor_nn_target_avgpool t(c.perf.model, *c.node, c.internal);
  ASSERT_EQ(ZOR_NN_OK, t.initialize());
  ASSERT_EQ(ZOR_NN_OK, t.create_subkernel_tensor());
  const zor_nn_quant& q = t.get_subkernel_tensor()->quantization();
  // The smallest reciprocal belongs to a window fully inside the input, 11 x 11 = 121 elements.
  // The first window loses 4 along one side and 2 along the other and keeps 7 x 9 = 63, which
  // gives the largest.
  EXPECT_NEAR(1.0 / (11 * 11), q.min, 1e-4);
  EXPECT_NEAR(1.0 / (7 * 9), q.max, 1e-4);
}

TEST(TargetAvgpool, SubkernelWindowsFollowOutputOrderAndGcd) {
  // 2x2 outputs of a 3x3 window, stride 1, over 3x3 padded on the bottom and right.
  avgpool_case c(3, 3, 1, 2, {{0, 1}, {0, 1}});
  zor_nn_target_avgpool t(c.perf.model, *c.node, c.internal);
  ASSERT_EQ(ZOR_NN_OK, t.initialize());
  ASSERT_EQ(ZOR_NN_OK, t.create_subkernel_tensor());
  const std::vector<uint8_t> bytes = window_bytes(*t.get_subkernel_tensor());
  // Four windows of nine bytes, row by row: bytes 0 to 8 are the first output, 9 to 17 the one
  // beside it and 27 to 35 the last.
  ASSERT_EQ(36u, bytes.size());
  // Counts 9, 6 / 6, 4: lcm 36, values 4, 6 / 6, 9.
  for (int b = 9; b < 18; ++b) EXPECT_EQ(6, bytes[b]) << b;
  EXPECT_EQ(4, bytes[0]);
  EXPECT_EQ(9, bytes[35]);
  EXPECT_EQ(6, find_gcd(12, 18));
  EXPECT_EQ(5, find_gcd(5, 0));
}

TEST(TargetAvgpool, GeometryThatCannotBeWalkedIsRefused) {
  {  // A zero stride would never leave the first window.
    avgpool_case c(4, 3, 1, 4, {{1, 1}, {1, 1}});
    c.node->prop_container().set_stride({1, 0, 1, 1});
    zor_nn_target_avgpool t(c.perf.model, *c.node, c.internal);
    EXPECT_EQ(ZOR_NN_ERR_INVALID, t.process());
  }
  {  // A window over padding only.
    // With two pads in front, the first window of 2 at stride 2 covers no input element, and a
    // count of 0 has no reciprocal. initialize() still accepts this geometry; the refusal comes
    // when the windows are counted, and no tensor is left behind.
    avgpool_case c(2, 2, 2, 2, {{0, 0}, {2, 0}});
    zor_nn_target_avgpool t(c.perf.model, *c.node, c.internal);
    ASSERT_EQ(ZOR_NN_OK, t.initialize());
    EXPECT_EQ(ZOR_NN_ERR_INVALID, t.create_subkernel_tensor());
    EXPECT_EQ(nullptr, t.get_subkernel_tensor());
  }
}

}  // namespace
