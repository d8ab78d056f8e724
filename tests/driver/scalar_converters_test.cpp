/*
 * Checks the converters that move single values between float, 8-bit, 32-bit and 16-bit
 * fixed-point forms. For the formats with a delta and an offset, the real value is (q + offset) x
 * delta, and the way back is x / delta - offset. The 16-bit format uses a power-of-two shift
 * instead. Results that do not fit the target type are expected at its limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "npu_img_cvt.h"

namespace {

_quantize_cfg_t tf8(float min, float max) {
  _quantize_cfg_t q{};
  q.type = NPU_QUANT_TF8;
  q.min = min;
  q.max = max;
  q.delta = (max - min) / 255.0f;
  // The offset keeps its fraction: for -1..1 it is -1 / (2/255) = -127.5, so code 0 gives -1 and
  // code 255 gives 1. An empty range would divide by zero here.
  q.offset = min / q.delta;
  return q;
}

_quantize_cfg_t qmn(uint32_t shift) {
  _quantize_cfg_t q{};
  q.type = NPU_QUANT_FXP16;
  // The shift goes in as raw bits, with no numeric conversion to the field's type.
  std::memcpy(&q.fxp_scale, &shift, sizeof(shift));
  return q;
}

TEST(ScalarConverters, FloatToTF8) {
  struct Case {
    float x, min, max, delta;
    uint8_t want;
  } cases[] = {
      {0.5f, 0.0f, 1.0f, 1.0f / 256.0f, 128},
      {0.502f, 0.0f, 1.0f, 1.0f / 255.0f, 128},
      // 1/255 as a float lies above 1/255, so 0.5 lands just below 127.5.
      {0.5f, 0.0f, 1.0f, 1.0f / 255.0f, 127},
      {1.0f, 0.0f, 1.0f, 1.0f / 255.0f, 255},
      {0.0f, 0.0f, 1.0f, 1.0f / 255.0f, 0},
      {1.5f, 0.0f, 1.0f, 1e-9f, 255},  // above max whatever the delta
      {-0.1f, 0.0f, 1.0f, 1.0f / 255.0f, 0},
      {0.5f, 0.0f, 1.0f, 1e-9f, 255},  // scaled beyond a byte: held to 255
      {std::numeric_limits<float>::quiet_NaN(), 0.0f, 1.0f, 1.0f / 255.0f, 0},
  };
  for (const Case& c : cases) {
    _quantize_cfg_t q{};
    q.min = c.min, q.max = c.max, q.delta = c.delta;
    EXPECT_EQ(floatToTF8(c.x, q), c.want) << c.x << " delta " << c.delta;
  }
}

TEST(ScalarConverters, FloatToQmn16Saturates) {
  // 1.0 x 2^15 is 32768, one above the largest value, while -32768 below fits exactly.
  EXPECT_EQ(floatToQmn16(1.0f, qmn(15)), 32767);
  EXPECT_EQ(floatToQmn16(-1.0f, qmn(15)), -32768);
  EXPECT_EQ(floatToQmn16(0.5f, qmn(15)), 16384);
  EXPECT_EQ(floatToQmn16(-0.25f, qmn(8)), -64);
  EXPECT_EQ(floatToQmn16(3.0f, qmn(64)), 0);  // 2^shift counts as 0 from 64 on
}

TEST(ScalarConverters, FixedAndFloat) {
  _quantize_cfg_t a{};
  a.delta = 0.5f, a.offset = -2.0f;
  EXPECT_FLOAT_EQ(TF8ToFloat(10, a), 4.0f);
  EXPECT_FLOAT_EQ(TF32ToFloat(-6, a), -4.0f);
  _quantize_cfg_t b{};
  b.delta = 0.25f, b.offset = 2.0f;
  EXPECT_EQ(floatToFixed32(1.0f, b), 2);
  EXPECT_EQ(floatToFixed32(1.0e30f, b), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(TF8ToFixed32(10, a, b), 14);    // 4.0 / 0.25 - 2
  EXPECT_EQ(TF32ToFixed32(-6, a, b), -18);  // -4.0 / 0.25 - 2
  _quantize_cfg_t c = qmn(8);
  EXPECT_EQ(Qmn16ToFixed32(256, c, b), 2);  // 1.0 / 0.25 - 2
}

TEST(ScalarConverters, TF8ToTF8) {
  const _quantize_cfg_t q = tf8(-1.0f, 1.0f);
  // Equal source and target ranges must give every code back unchanged.
  for (int v = 0; v < 256; ++v) EXPECT_EQ(TF8ToTF8(static_cast<uint8_t>(v), q, q), v);
  // Onto a range half as wide: values outside it saturate, the rest round to nearest.
  const _quantize_cfg_t half = tf8(-0.5f, 0.5f);
  // Code 0 is -1.0 and code 255 is 1.0, both outside -0.5..0.5.
  EXPECT_EQ(TF8ToTF8(0, q, half), 0);
  EXPECT_EQ(TF8ToTF8(255, q, half), 255);
  EXPECT_EQ(TF8ToTF8(128, q, half), 129);  // 0.5 x 2/255 lies at 128.5 on the narrow range
}

}  // namespace
