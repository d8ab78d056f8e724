/*
 * Checks how a deconvolution is turned into a convolution over rearranged weights, one small
 * sub-kernel per output phase. Each test builds a deconv_case graph with chosen taps, runs a
 * target on its node, and then looks at the sub-kernel bytes, the window geometry, the placed
 * constants or the refusal status. The sub-kernel tensor is read after process() has run, which
 * the subkernels() helper does itself.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "npu_hw.h"
#include "target_fixture.h"
#include "zor_nn_status.h"
#include "zor_nn_target_deconv.h"

namespace {

const zor_nn_quant kBiasQuant(ZOR_NN_QUANT_TF32, -1000.0f, 1000.0f, true, false);

// in [1, h, w, 1] -> deconv with weights [1, ky, kx, 1] of the given values -> out
struct deconv_case {
  small_graph s;
  fake_internal internal;
  perf_fixture perf;
  zor_nn_node_base* node;
  // The output size is taken as given, not derived: 4 inputs at stride 2 with 3 taps and padding 1
  // span (4 - 1) * 2 + 3 - 2 = 7 columns, yet the first phase row asks for 8. Padding is the same
  // on both sides of an axis.
  deconv_case(int h, int w, int ky, int kx, int sy, int sx, int pad_y, int pad_x, int out_h,
              int out_w, const std::vector<uint8_t>& taps, int channels = 1) {
    npu_hw::init(NPU_VERSION_1_1, false);
    zor_nn_node_base* in = s.input("in", {1, h, w, channels});
    std::vector<uint8_t> bytes;
    // Spreads each tap over all channel pairs in the (output, y, x, input) order of the weight
    // shape, so `taps` must hold ky * kx values. With 16 taps and 32 channels this makes 32 * 16 *
    // 32 = 16384 bytes.
    for (int o = 0; o < channels; ++o) {
      for (uint8_t t : taps) {
        for (int c = 0; c < channels; ++c) bytes.push_back(t);
      }
    }
    zor_nn_node_base* wn = s.constant("w", {channels, ky, kx, channels}, ZOR_NN_DATA_UINT8,
                                      small_graph::tf8(0, 1), bytes);
    zor_nn_node_base* bn = s.constant("b", {1, 1, 1, channels}, ZOR_NN_DATA_INT32, kBiasQuant);
    node = s.op(ZOR_NN_OP_DECONV, "deconv", {in, wn, bn}, {1, out_h, out_w, channels});
    node->prop_container().set_stride({1, sy, sx, 1});
    zor_nn_padding p;
    p.type = ZOR_NN_PADDING_CUSTOM;
    p.custom.pads = {{0, 0},
                     {static_cast<uint32_t>(pad_y), static_cast<uint32_t>(pad_y)},
                     {static_cast<uint32_t>(pad_x), static_cast<uint32_t>(pad_x)},
                     {0, 0}};
    node->prop_container().set_padding(p);
    s.output("out", node);
  }
  std::vector<uint8_t> subkernels(zor_nn_target_deconv& t) {
    t.process();
    zor_nn_tensor* k = t.get_subkernel_tensor();
    // An absent tensor or absent data gives an empty vector, which fails the callers' comparisons
    // instead of dereferencing null.
    if (k == nullptr || k->storage().data == nullptr) return {};
    return std::vector<uint8_t>(k->storage().data, k->storage().data + k->storage().size);
  }
};

TEST(TargetDeconv, PhasesTakeEveryStrideThTapReversed) {
  // Output column o sums in[i] * k[o + pad - i * stride]. In the first row column 0 needs k[1] =
  // 20 and a zero filler, while column 1 needs k[2] = 30 for i = 0 and k[0] = 10 for i = 1, hence
  // {20, 0, 30, 10}.
  struct {
    const char* what;
    int h, w, ky, kx, sx, pad, out_w;
    std::vector<uint8_t> taps, expected;
    int crop_x;
  } cases[] = {
      // Phase 0: (k1, zero); phase 1: (k2, k0).
      {"3 taps stride 2", 1, 4, 1, 3, 2, 1, 8, {10, 20, 30}, {20, 0, 30, 10}, 0},
      // The one tap goes to phase 1 and the window starts at column 1.
      {"1 tap stride 2", 1, 4, 1, 1, 2, 0, 8, {7}, {0, 7}, 1},
      // A 1x1 input with a 1x1 kernel: phase 0, window at 0.
      {"single pixel", 1, 1, 1, 1, 2, 0, 2, {7}, {7, 0}, 0},
  };
  for (const auto& k : cases) {
    deconv_case c(k.h, k.w, k.ky, k.kx, 1, k.sx, 0, k.pad, k.h, k.out_w, k.taps);
    zor_nn_target_deconv t(c.perf.model, *c.node, c.internal);
    EXPECT_EQ(k.expected, c.subkernels(t)) << k.what;
    zor_nn_target_deconv::geometry g;
    if (std::string(k.what) != "single pixel") {
      // The x stride and padding come before the y ones here, the reverse of deconv_case. The 1x1
      // input is checked by its bytes alone.
      ASSERT_EQ(ZOR_NN_OK, t.get_subkernel_geomertry({1, k.ky, k.kx, 1}, {1, k.h, k.out_w, 1}, k.sx,
                                                     1, k.pad, 0, g));
      EXPECT_EQ(k.crop_x, g.align_x) << k.what;
      EXPECT_EQ(0, g.sub_pad_x);
      EXPECT_EQ(0, g.expected_x % k.sx);
    }
  }
}

TEST(TargetDeconv, FourByFourStrideTwoHasNoZeroTaps) {
  std::vector<uint8_t> taps(16);
  // Values 1 to 16 contain no 0, so a zero in the result could only be filler. Stride 2 on both
  // axes gives 4 phases of 2x2 taps, which uses all 16 exactly.
  for (size_t i = 0; i < taps.size(); ++i) taps[i] = static_cast<uint8_t>(i + 1);
  deconv_case c(4, 4, 4, 4, 2, 2, 1, 1, 8, 8, taps);
  zor_nn_target_deconv t(c.perf.model, *c.node, c.internal);
  const std::vector<uint8_t> sub = c.subkernels(t);
  ASSERT_EQ(16u, sub.size());
  EXPECT_EQ(sub.end(), std::find(sub.begin(), sub.end(), 0));
  const zor_nn_tensor_shape expected_shape = {1, 4, 4, 1};
  EXPECT_EQ(expected_shape, t.get_subkernel_tensor()->shape());
}

TEST(TargetDeconv, LowersAndPlacesItsConstants) {
  deconv_case c(8, 8, 4, 4, 2, 2, 1, 1, 16, 16, std::vector<uint8_t>(16, 3), 32);
  zor_nn_target_deconv t(c.perf.model, *c.node, c.internal);
  ASSERT_EQ(ZOR_NN_OK, t.process());
  ASSERT_NE(nullptr, t.get_kernel());
  unsigned int st = 0, dy = 0;
  ASSERT_EQ(ZOR_NN_OK, t.get_data_size(st, dy));
  std::vector<uint8_t> network(st);
  t.set_data_offset(0, 0);
  EXPECT_EQ(ZOR_NN_OK, t.set_static_base_addr(network.data()));
  EXPECT_EQ(ZOR_NN_OK, t.generate_data());
}

TEST(TargetDeconv, RefusedGeometryLeavesNoKernel) {
  struct {
    const char* what;
    int pad;
    zor_nn_dims_info dilation;
    unsigned int status;
  } cases[] = {
      {"padding beyond the kernel", 3, {1, 1, 1, 1}, ZOR_NN_ERR_NOT_SUPPORTED},
      {"dilation", 1, {1, 2, 2, 1}, ZOR_NN_ERR_NOT_SUPPORTED},
  };
  for (const auto& k : cases) {
    // Padding 1 is accepted for three taps at stride 2 above, so the second row is refused for its
    // dilation alone.
    deconv_case c(4, 4, 3, 3, 2, 2, k.pad, k.pad, 8, 8, std::vector<uint8_t>(9, 1));
    c.node->prop_container().set_dilation(k.dilation);
    zor_nn_target_deconv t(c.perf.model, *c.node, c.internal);
    EXPECT_EQ(k.status, t.process()) << k.what;
    EXPECT_EQ(nullptr, t.get_kernel());
    EXPECT_FALSE(t.can_generate_code());
  }
  deconv_case c(4, 4, 3, 3, 2, 2, 1, 1, 8, 8, std::vector<uint8_t>(9, 1));
  // Input 1 is the weights, as the node takes in, w, b. Damaged weights are reported as invalid,
  // unlike the unsupported geometry above.
  small_graph::in_tensor(c.node, 1)->storage().layout.resize(2);
  zor_nn_target_deconv t(c.perf.model, *c.node, c.internal);
  EXPECT_EQ(ZOR_NN_ERR_INVALID, t.process());  // weights without three layout entries
}

}  // namespace
