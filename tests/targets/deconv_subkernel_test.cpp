#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "npu_hw.h"
#include "target_fixture.h"
#include "zor_nn_status.h"
#include "zor_nn_target_deconv.h"

// The sub-kernel arrangement over two dimensions, several channels and both weight storage
// orders; a lowering that fails after the kernel choice.

namespace {

const zor_nn_quant kBiasQuant(ZOR_NN_QUANT_TF32, -1000.0f, 1000.0f, true, false);

// in {1, 4, 4, ni} -> deconv (k x k, stride 2, padding 1) -> out; weights {no, k, k, ni}
struct subkernel_case {
  small_graph s;
  fake_internal internal;
  perf_fixture perf;
  zor_nn_node_base* deconv;
  zor_nn_tensor* weights;
  subkernel_case(int k, int ni, int no, const std::vector<uint8_t>& taps = {}) {
    npu_hw::init(NPU_VERSION_1_1, false);
    zor_nn_node_base* in = s.input("in", {1, 4, 4, ni});
    zor_nn_node_base* w =
        s.constant("w", {no, k, k, ni}, ZOR_NN_DATA_UINT8, small_graph::tf8(-1, 1), taps);
    weights = small_graph::out_tensor(w);
    zor_nn_node_base* b = s.constant("b", {1, 1, 1, no}, ZOR_NN_DATA_INT32, kBiasQuant);
    const int out = 3 * 2 + k - 2;
    deconv = s.op(ZOR_NN_OP_DECONV, "deconv", {in, w, b}, {1, out, out, no}, ZOR_NN_DATA_UINT8,
                  small_graph::tf8(0, 6));
    zor_nn_padding p;
    p.type = ZOR_NN_PADDING_CUSTOM;
    p.custom.pads = {{0, 0}, {1, 1}, {1, 1}, {0, 0}};
    deconv->prop_container().set_stride({1, 2, 2, 1});
    deconv->prop_container().set_padding(p);
    s.output("out", deconv);
  }
  std::vector<uint8_t> subkernels() {
    zor_nn_target_deconv t(perf.model, *deconv, internal);
    t.process();
    zor_nn_tensor* sk = t.get_subkernel_tensor();
    if (sk == nullptr || sk->storage().data == nullptr) return {};
    const uint8_t* p = sk->storage().data + sk->storage().offset;
    return std::vector<uint8_t>(p, p + sk->storage().size);
  }
};

// Row r and column q of a 4 x 4 kernel hold 10 r + q. Each phase takes every second tap in
// reverse: rows 2, 0 for y phase 0 and 3, 1 for phase 1, the same for columns.
TEST(DeconvSubkernels, FourByFourSplitsIntoReversedPhases) {
  std::vector<uint8_t> taps;
  for (int r = 0; r < 4; ++r)
    for (int q = 0; q < 4; ++q) taps.push_back(static_cast<uint8_t>(10 * r + q));
  subkernel_case c(4, 1, 1, taps);
  const std::vector<uint8_t> expected = {22, 20, 23, 21, 2,  0,  3,  1,
                                         32, 30, 33, 31, 12, 10, 13, 11};
  EXPECT_EQ(expected, c.subkernels());
}

// Element (n, y, x, c) holds 40 n + 10 y + 3 x + c whether the weights are stored channels
// innermost or batch innermost: the arrangement is the same.
TEST(DeconvSubkernels, BatchInnermostWeightsArrangeAlike) {
  std::vector<std::vector<uint8_t>> results;
  for (bool batch_inner : {false, true}) {
    subkernel_case c(3, 2, 2);
    if (batch_inner) {
      zor_nn_helper::alloc_tensor(*c.weights,
                                  {ZOR_NN_DIM_N, ZOR_NN_DIM_C, ZOR_NN_DIM_W, ZOR_NN_DIM_H});
    }
    uint8_t* p = c.weights->storage().data + c.weights->storage().offset;
    for (int n = 0; n < 2; ++n)
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
          for (int ch = 0; ch < 2; ++ch) {
            const int i =
                batch_inner ? n + 2 * (ch + 2 * (x + 3 * y)) : ch + 2 * (x + 3 * (y + 3 * n));
            p[i] = static_cast<uint8_t>(40 * n + 10 * y + 3 * x + ch);
          }
    results.push_back(c.subkernels());
  }
  ASSERT_EQ(2u * 4 * 4 * 2, results[0].size());
  EXPECT_EQ(results[0], results[1]);
  // Batch 1, y phase 1, tap 0 (row 2), x phase 1, tap 0 (column 2), channel 1.
  const size_t i = 1 + 2 * (0 + 2 * (1 + 2 * (0 + 2 * (1 + 2 * 1))));
  EXPECT_EQ(40 + 20 + 6 + 1, results[0][i]);
}

// The search succeeds, but the output cannot be laid out: the chosen kernel goes with the
// failure.
TEST(DeconvTargetFailure, OutputThatCannotBeLaidOutLeavesNoKernel) {
  subkernel_case c(3, 16, 32);
  small_graph::out_tensor(c.deconv)->set_data_type(ZOR_NN_DATA_INVALID);
  zor_nn_target_deconv t(c.perf.model, *c.deconv, c.internal);
  EXPECT_EQ(ZOR_NN_ERR_INVALID, t.process());
  EXPECT_GT(t.get_candidate_count(), 0u);
  EXPECT_EQ(nullptr, t.get_kernel());
  EXPECT_FALSE(t.can_generate_code());
}

// Found by the compile fuzzer (a hang): a vertical stride of millions over a 3 x 3 kernel. The
// table is almost all zero phases; with a stride of 2^20 it must still hold the stored zero (5,
// the negated offset) everywhere but at the nine taps. One batch and channel: element (py, px, jx)
// is at (py * 2 + px) * 2 + jx. Row r goes to phase py = 2^20 - 3 + r; with x stride 2 column q
// goes to (px, jx) = (1, 1), (0, 0), (1, 0) for q = 0, 1, 2.
TEST(DeconvSubkernels, AStrideFarAboveTheKernelLeavesOnlyTheTaps) {
  const int sy = 1 << 20;
  std::vector<uint8_t> taps;
  for (int r = 0; r < 3; ++r)
    for (int q = 0; q < 3; ++q) taps.push_back(static_cast<uint8_t>(10 * r + q + 100));
  zor_nn_quant q = small_graph::tf8(-1, 1);
  q.tf.offset = -5;
  npu_hw::init(NPU_VERSION_1_1, false);
  small_graph s;
  fake_internal internal;
  perf_fixture perf;
  zor_nn_node_base* in = s.input("in", {1, 4, 4, 1});
  zor_nn_node_base* w = s.constant("w", {1, 3, 3, 1}, ZOR_NN_DATA_UINT8, q, taps);
  zor_nn_node_base* d = s.op(ZOR_NN_OP_DECONV, "deconv", {in, w}, {1, 8, 8, 1});
  d->prop_container().set_stride({1, sy, 2, 1});
  zor_nn_target_deconv t(perf.model, *d, internal);
  ASSERT_EQ(ZOR_NN_OK, t.create_subkernel_tensor());
  const zor_nn_tensor* sk = t.get_subkernel_tensor();
  ASSERT_EQ(4u * sy, sk->storage().size);
  const uint8_t* table = sk->storage().data + sk->storage().offset;
  const size_t column[3] = {1 * 2 + 1, 0 * 2 + 0, 1 * 2 + 0};  // px * 2 + jx for q = 0, 1, 2
  std::vector<uint8_t> expected(4u * sy, 5);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) expected[size_t(sy - 3 + r) * 4 + column[c]] = taps[r * 3 + c];
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), table));
}

}  // namespace
