/*
 * Checks softmax over 8-bit or float scores, with results written as floats or as 8-bit codes, and
 * the dequantization used on quantized scores. npu_softmax takes the scale and offset as plain
 * arguments, while npu_tf_softmax reads them from a record and writes the range of an 8-bit result
 * back into the destination's quant fields. The case that reads driver messages widens the log
 * mask first and narrows it at its end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "driver_fixture.h"
#include "driver_log_match.h"
#include "npu_softmax.h"
#include "os_api.h"

namespace {

// Some cases raise the log mask to read the driver's messages.
class Softmax : public driver_state_test {};

TEST_F(Softmax, EqualScoresAsFloats) {
  const uint8_t scores[2] = {7, 7};
  float p[2] = {};
  // Both scores become (7 - 3) x 0.5 = 2, and equal scores share the total of 1 evenly.
  ASSERT_EQ(npu_softmax(0.5f, -3.0f, 2, scores, 2, NPU_QUANT_FLOAT, p, sizeof(p), nullptr, nullptr,
                        nullptr, nullptr),
            NPU_STS_SUCCESS);
  EXPECT_FLOAT_EQ(p[0], 0.5f);
  EXPECT_FLOAT_EQ(p[1], 0.5f);
}

TEST_F(Softmax, LargeScoresDoNotOverflow) {
  // (q + o) x d reaches 255: expf of it alone would overflow every sum.
  const uint8_t scores[3] = {253, 254, 255};
  float p[3] = {};
  ASSERT_EQ(npu_softmax(1.0f, 0.0f, 3, scores, 3, NPU_QUANT_FLOAT, p, sizeof(p), nullptr, nullptr,
                        nullptr, nullptr),
            NPU_STS_SUCCESS);
  // The expected values are taken relative to the largest score, giving exponents -2, -1 and 0.
  // The sum is about 1.503, so the last probability is about 0.665.
  const double e1 = std::exp(-1.0), e2 = std::exp(-2.0), s = 1 + e1 + e2;
  EXPECT_NEAR(p[0], e2 / s, 1e-6);
  EXPECT_NEAR(p[1], e1 / s, 1e-6);
  EXPECT_NEAR(p[2], 1 / s, 1e-6);
}

TEST_F(Softmax, RefusedArguments) {
  const uint8_t scores[2] = {1, 2};
  uint8_t out[3];
  // The three calls ask for three scores from two bytes, for two results in one byte, and for an
  // FXP16 result.
  EXPECT_EQ(
      npu_softmax(1, 0, 3, scores, 2, NPU_QUANT_TF8, out, 3, nullptr, nullptr, nullptr, nullptr),
      NPU_STS_INVALID_PARAM);
  EXPECT_EQ(
      npu_softmax(1, 0, 2, scores, 2, NPU_QUANT_TF8, out, 1, nullptr, nullptr, nullptr, nullptr),
      NPU_STS_INVALID_PARAM);
  EXPECT_EQ(
      npu_softmax(1, 0, 2, scores, 2, NPU_QUANT_FXP16, out, 3, nullptr, nullptr, nullptr, nullptr),
      NPU_STS_INVALID_PARAM);
}

TEST_F(Softmax, TF8ResultOfFloatScores) {
  // Scores whose probabilities are 0.1, 0.2 and 0.7.
  float scores[3] = {std::log(0.1f), std::log(0.2f), std::log(0.7f)};
  npu_softmax_record_t rec{};
  rec.num_elements = 3;
  rec.data = scores;
  rec.quant.type = NPU_QUANT_FLOAT;
  uint8_t out[8] = {};
  npu_buffer_v1_t dst{};
  dst.quant.type = NPU_QUANT_TF8;
  dst.size = 3;
  dst.data = out;
  ASSERT_EQ(npu_tf_softmax(&rec, &dst), NPU_STS_SUCCESS);
  EXPECT_EQ(out[0], 0);
  // The 8-bit range runs from the smallest to the largest probability, so 0.2 lies at 0.1 / 0.6 x
  // 255, about 42.5, and is expected as 42.
  EXPECT_EQ(out[1], 42);
  EXPECT_EQ(out[2], 255);
  EXPECT_NEAR(dst.quant.min, 0.1f, 1e-6);
  EXPECT_NEAR(dst.quant.max, 0.7f, 1e-6);
  EXPECT_NEAR(dst.quant.delta, 0.6f / 255.0f, 1e-8);
  EXPECT_NEAR(dst.quant.offset, dst.quant.min / dst.quant.delta, 1e-3);
  EXPECT_EQ(out[3], 0);  // only the destination's size is written
}

TEST_F(Softmax, TF8SourceIntoFloatsAndUnknownTypes) {
  npu_sim_clear_log();
  os_log_set_mask(0xFF);
  uint8_t q[2] = {4, 4};
  npu_softmax_record_t rec{};
  rec.num_elements = 2;
  rec.data = q;
  rec.quant.type = NPU_QUANT_TF8;
  rec.quant.delta = 0.25f;
  float out[2] = {};
  npu_buffer_v1_t dst{};
  dst.quant.type = NPU_QUANT_FLOAT;
  dst.size = 4;  // room for one float only
  dst.data = out;
  ASSERT_EQ(npu_tf_softmax(&rec, &dst), NPU_STS_SUCCESS);
  // The result is 0.5 and not 1, so the sum still runs over both scores although only one result
  // is stored.
  EXPECT_FLOAT_EQ(out[0], 0.5f);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_TRUE(driver_logged("Dequantize from TF8 format"));
  rec.quant.type = NPU_QUANT_FXP8;
  EXPECT_EQ(npu_tf_softmax(&rec, &dst), NPU_STS_INVALID_PARAM);
  EXPECT_TRUE(driver_logged("Missing input quanType"));
  EXPECT_TRUE(driver_logged("Failed in dequantization"));
  // At four bytes a float this count needs 2^32 bytes, one more than a 32-bit size can hold. The
  // status differs from that of the unknown type still set in the record.
  rec.num_elements = 0x40000000u;
  EXPECT_EQ(npu_tf_softmax(&rec, &dst), NPU_STS_FAILURE);
  EXPECT_EQ(npu_tf_softmax(nullptr, &dst), NPU_STS_INVALID_PARAM);
  os_log_set_mask(0x0F);
}

TEST(Dequantization, WritesEveryElement) {
  uint8_t q[3] = {0, 10, 255};
  npu_softmax_record_t rec{};
  rec.num_elements = 3;
  rec.data = q;
  rec.quant.delta = 0.5f;
  rec.quant.offset = -10.0f;
  float out[3];
  // Three floats need 12 bytes, so 11 is refused and 12 is just enough.
  EXPECT_EQ(npu_dequantization(&rec, out, 11), NPU_STS_INVALID_PARAM);
  ASSERT_EQ(npu_dequantization(&rec, out, 12), NPU_STS_SUCCESS);
  // (0 - 10) x 0.5 = -5; the last element gives (255 - 10) x 0.5 = 122.5.
  EXPECT_EQ(out[0], -5.0f);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_EQ(out[2], 122.5f);
}

}  // namespace
