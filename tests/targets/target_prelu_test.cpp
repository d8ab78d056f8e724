/*
 * Follows PReLU slopes from float constants to the 16-bit fixed-point coefficients in the network
 * buffer. One shift is chosen for the whole slope tensor from its largest magnitude, the
 * multiplier parameters repeat it, and generate_data() stores one scaled value for each output
 * channel. Some unsuitable slopes are refused at lowering and others not before the data is
 * generated, so the tests also pin down which call reports the error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "npu_hw.h"
#include "target_fixture.h"
#include "zor_nn_factory.h"
#include "zor_nn_status.h"
#include "zor_nn_target_prelu.h"
#include "zor_nn_tensor.h"

namespace {

// in [1, 8, 8, 32] -> PRELU with float slopes -> out.
struct prelu_case {
  small_graph s;
  fake_internal internal;
  perf_fixture perf;
  zor_nn_node_base* node;
  // The slope count is free, so that cases can give one slope, one per channel or a count in
  // between.
  explicit prelu_case(const std::vector<float>& slopes,
                      zor_nn_fused_activation act = ZOR_NN_ACTIVATION_PRELU) {
    npu_hw::init(NPU_VERSION_1_1, false);
    zor_nn_node_base* in = s.input("in", {1, 8, 8, 32});
    zor_nn_node_base* a = s.constant_of<float>("slope", {1, 1, 1, static_cast<int>(slopes.size())},
                                               ZOR_NN_DATA_FLOAT32, zor_nn_quant(), slopes);
    node = s.op(ZOR_NN_OP_PRELU, "prelu", {in, a}, {1, 8, 8, 32});
    node->prop_container().set_fused_activation(act);
    s.output("out", node);
  }
};

// The caller owns the tensor and deletes it.
zor_nn_tensor* float_tensor(const std::vector<float>& values) {
  zor_nn_tensor* t = zor_nn_factory::get()->create_tensor(
      "s", ZOR_NN_DATA_FLOAT32, {1, 1, 1, static_cast<int>(values.size())}, zor_nn_quant());
  // The storage has to exist before the copy below; its data pointer and offset are used there.
  zor_nn_helper::alloc_tensor(*t, {ZOR_NN_DIM_C, ZOR_NN_DIM_W, ZOR_NN_DIM_H, ZOR_NN_DIM_N});
  std::memcpy(t->storage().data + t->storage().offset, values.data(), values.size() * 4);
  return t;
}

// The scale is 2 to the power of minus the shift. A largest slope of 3 gets shift 13, as 3 x 8192
// = 24576 fits a signed 16-bit value while shift 14 would give 49152. A slope of -4 also gets 13
// and lands exactly on -32768. The shift stays within 0 to 15: zero slopes take the upper end, a
// NaN or a magnitude of 32768 and more the lower.
TEST(TargetPrelu, ShiftKeepsTheLargestSlopeMagnitudeInSixteenBits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    std::vector<float> slopes;
    int shift;
  } cases[] = {
      {{0.25f, -1.0f, 0.5f}, 15},
      {{0.0f, 0.0f}, 15},
      {{3.0f, 0.1f}, 13},
      {{-4.0f, 0.5f}, 13},
      {{40000.0f}, 0},
      {{0.5f, nan}, 0},
      {{32768.0f}, 0},
  };
  for (const auto& c : cases) {
    zor_nn_tensor* t = float_tensor(c.slopes);
    float scale = 0.0f;
    // Neither start value is a valid result, so both outputs must be written by the call.
    int shift = -1;
    EXPECT_EQ(ZOR_NN_OK, zor_nn_target_prelu::calc_coeff_delta(*t, scale, shift));
    EXPECT_EQ(c.shift, shift) << c.slopes[0];
    EXPECT_FLOAT_EQ(std::ldexp(1.0f, -c.shift), scale) << c.slopes[0];
    delete t;
  }
  // A quantised slope tensor is judged by its range.
  zor_nn_tensor* q = zor_nn_factory::get()->create_tensor("q", ZOR_NN_DATA_UINT8, {1, 1, 1, 4},
                                                          small_graph::tf8(-2.5f, 1.0f, true));
  float scale = 0.0f;
  int shift = -1;
  // No storage was allocated for q, so there are no values to scan. The range -2.5 to 1 has
  // magnitude 2.5, and 2.5 x 8192 = 20480 fits at shift 13.
  EXPECT_EQ(ZOR_NN_OK, zor_nn_target_prelu::calc_coeff_delta(*q, scale, shift));
  EXPECT_EQ(13, shift);
  delete q;
}

TEST(TargetPrelu, LowersAndStoresOneCoefficientPerChannel) {
  for (const std::vector<float>& slopes :
       {std::vector<float>(32, 0.5f), std::vector<float>{0.25f}}) {
    prelu_case c(slopes);
    zor_nn_target_prelu t(c.perf.model, *c.node, c.internal);
    ASSERT_EQ(ZOR_NN_OK, t.process()) << slopes.size();
    // A lone slope of 0.25 would still fit at shift 16, so this also shows the cap at 15.
    EXPECT_EQ(15, t.coeff_shift());
    int m = 9, p = 0, k = 9, bits = 0;
    float scale = 0.0f;
    EXPECT_EQ(ZOR_NN_OK, t.get_m_p_k(m, p, k, bits, scale));
    EXPECT_EQ(0, m);
    // The fixed-point position equals the coefficient shift, while m and k are cleared from their
    // start value 9.
    EXPECT_EQ(15, p);
    EXPECT_EQ(0, k);
    unsigned int st = 0, dy = 0;
    ASSERT_EQ(ZOR_NN_OK, t.get_data_size(st, dy));
    // 32 channels of two bytes each, also when a single slope was given.
    ASSERT_GE(st, 64u);
    EXPECT_GT(dy, 0u);
    std::vector<uint8_t> network(st, 0xEE);
    t.set_data_offset(0, 0);
    ASSERT_EQ(ZOR_NN_OK, t.set_static_base_addr(network.data()));
    ASSERT_EQ(ZOR_NN_OK, t.generate_data());
    // 0.5 becomes 16384 and 0.25 becomes 8192. The single slope has to be repeated for all 32
    // channels.
    const int16_t want = static_cast<int16_t>(slopes[0] * 32768.0f);
    for (int i = 0; i < 32; ++i) {
      int16_t v;
      // Copied bytewise because the buffer is a byte array with no promise of 16-bit alignment.
      std::memcpy(&v, network.data() + t.coeff()->storage().offset + 2 * i, 2);
      EXPECT_EQ(want, v) << "channel " << i << " of " << slopes.size();
    }
  }
}

TEST(TargetPrelu, RefusesWhatTheKernelCannotCarry) {
  {  // Without the fused PReLU activation the kernel lays out no coefficients.
    prelu_case c(std::vector<float>(32, 0.5f), ZOR_NN_ACTIVATION_NONE);
    zor_nn_target_prelu t(c.perf.model, *c.node, c.internal);
    EXPECT_EQ(ZOR_NN_ERR_INVALID, t.process());
  }
  {  // Neither one nor every channel.
    prelu_case c(std::vector<float>(4, 0.5f));
    zor_nn_target_prelu t(c.perf.model, *c.node, c.internal);
    // Lowering, sizing and placement accept four slopes for 32 channels; the mismatch is reported
    // when the coefficients are written.
    ASSERT_EQ(ZOR_NN_OK, t.process());
    unsigned int st = 0, dy = 0;
    ASSERT_EQ(ZOR_NN_OK, t.get_data_size(st, dy));
    std::vector<uint8_t> network(st);
    t.set_data_offset(0, 0);
    ASSERT_EQ(ZOR_NN_OK, t.set_static_base_addr(network.data()));
    EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, t.generate_data());
  }
  {  // Addresses before processing.
    prelu_case c({0.5f});
    zor_nn_target_prelu t(c.perf.model, *c.node, c.internal);
    uint8_t b[4];
    // process() has not run, so there is nothing yet to give an address to.
    EXPECT_EQ(ZOR_NN_ERR_INVALID, t.set_static_base_addr(b));
  }
}

}  // namespace
