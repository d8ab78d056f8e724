// The sixteen-lane rows of buffer conversion give exactly what the scalar converters give, on
// plain and strided rows, for power-of-two deltas (multiplied by the reciprocal) and others, for
// the values at the ends of the range and on its rounding boundaries, and for settings the lanes
// leave to the scalar steps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "npu_conversion_utils.h"
#include "npu_img_cvt.h"

namespace {

constexpr uint32_t kW = 37;  // two whole blocks of sixteen and a tail

_npu_buffer_v2_t row(void* data, uint32_t bytes, uint32_t type, uint32_t x_stride, float delta,
                     uint32_t length = kW) {
  _npu_buffer_v2_t b;
  std::memset(&b, 0, sizeof b);
  b.mem.cpu_address = data;
  b.mem.size = bytes;
  b.desc.num_dims = 3;
  const uint32_t kinds[3] = {NPU_DIM_I, NPU_DIM_Y, NPU_DIM_X};
  const uint32_t lengths[3] = {1, 1, length};
  for (int k = 0; k < 3; ++k) {
    b.desc.dims[k].dimtype = kinds[k];
    b.desc.dims[k].length = lengths[k];
    b.desc.dims[k].stride = 1;
    b.desc.dims[k].blockSize = 1;
  }
  b.desc.dims[2].stride = x_stride;
  b.desc.quant.type = type;
  b.desc.quant.delta = delta;
  b.desc.quant.min = -1.0f;
  b.desc.quant.max = -1.0f + 254.5f * delta;
  b.desc.quant.offset = -1.0f / delta;
  return b;
}

TEST(ConversionLanesTest, RowsMatchTheScalarConverters) {
  const float deltas[] = {1.0f / 32.0f, 0.1f, 3.0f};
  const uint32_t strides[] = {1, 4};
  for (float delta : deltas) {
    std::vector<float> in(kW);
    for (uint32_t k = 0; k < kW; ++k) in[k] = -1.0f + delta * (static_cast<float>(k * 7) + 0.5f);
    in[1] = std::nextafter(-1.0f + 0.5f * delta, 0.0f);  // just below a rounding boundary
    in[2] = std::numeric_limits<float>::quiet_NaN();
    in[3] = std::numeric_limits<float>::infinity();
    in[4] = -std::numeric_limits<float>::infinity();
    in[5] = -1.0f - delta;            // below the minimum
    in[20] = -1.0f + 300.0f * delta;  // above the maximum
    for (uint32_t stride : strides) {
      std::vector<uint8_t> q(kW * stride, 0xAB);
      _npu_buffer_v2_t src = row(in.data(), kW * 4, NPU_QUANT_FLOAT, 1, delta);
      _npu_buffer_v2_t dst =
          row(q.data(), static_cast<uint32_t>(q.size()), NPU_QUANT_TF8, stride, delta);
      ASSERT_EQ(ConvertBufferFormat(&src, &dst), NPU_STS_SUCCESS);
      for (uint32_t k = 0; k < kW; ++k)
        EXPECT_EQ(q[k * stride], floatToTF8(in[k], dst.desc.quant))
            << delta << " " << stride << " " << k;
      if (stride > 1) {
        EXPECT_EQ(q[1], 0xAB);  // positions between elements untouched
      }

      std::vector<float> back(kW * stride, 0.0f);
      _npu_buffer_v2_t fdst =
          row(back.data(), static_cast<uint32_t>(back.size() * 4), NPU_QUANT_FLOAT, stride, delta);
      _npu_buffer_v2_t qsrc =
          row(q.data(), static_cast<uint32_t>(q.size()), NPU_QUANT_TF8, stride, delta);
      ASSERT_EQ(ConvertBufferFormat(&qsrc, &fdst), NPU_STS_SUCCESS);
      for (uint32_t k = 0; k < kW; ++k)
        EXPECT_EQ(back[k * stride], TF8ToFloat(q[k * stride], qsrc.desc.quant))
            << delta << " " << k;
    }
  }
}

// Converts the values in one plain row with the setting q and compares each byte with floatToTF8.
void expect_row_like_scalar(const std::vector<float>& in, const _quantize_cfg_t& q,
                            const std::string& what) {
  std::vector<float> values = in;
  std::vector<uint8_t> out(values.size(), 0xAB);
  const uint32_t n = static_cast<uint32_t>(values.size());
  _npu_buffer_v2_t src = row(values.data(), n * 4, NPU_QUANT_FLOAT, 1, q.delta, n);
  _npu_buffer_v2_t dst = row(out.data(), n, NPU_QUANT_TF8, 1, q.delta, n);
  dst.desc.quant = q;
  dst.desc.quant.type = NPU_QUANT_TF8;
  ASSERT_EQ(ConvertBufferFormat(&src, &dst), 0) << what;
  size_t wrong = 0;
  for (uint32_t k = 0; k < n; ++k) {
    const uint8_t want = floatToTF8(values[k], q);
    if (out[k] != want && wrong++ < 8)
      ADD_FAILURE() << what << ": " << std::hexfloat << values[k] << " gives " << int(out[k])
                    << ", not " << int(want);
  }
  EXPECT_EQ(wrong, 0u) << what;
}

_quantize_cfg_t setting(float min, float delta, float steps = 255.0f) {
  _quantize_cfg_t q{};
  q.type = NPU_QUANT_TF8;
  q.min = min;
  q.delta = delta;
  q.max = min + steps * delta;
  q.offset = min / delta;
  return q;
}

// The values where rounding and holding decide: non-numbers, infinities, the ends of the range and
// their neighbours, zeros, subnormals and the smallest normals (which NEON takes as zero and
// keeps), the largest floats, and the floats around each value whose quotient is k + 0.5 and k, for
// every k.
std::vector<float> edge_values(const _quantize_cfg_t& q) {
  const float inf = std::numeric_limits<float>::infinity();
  const float sub = std::numeric_limits<float>::denorm_min();
  const float normal = std::numeric_limits<float>::min();
  std::vector<float> v = {std::numeric_limits<float>::quiet_NaN(),
                          -std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::signaling_NaN(),
                          inf,
                          -inf,
                          0.0f,
                          -0.0f,
                          -std::numeric_limits<float>::max(),
                          std::numeric_limits<float>::max()};
  for (float f : {sub, 1e-40f, normal - sub, normal, 2.5f * normal})
    v.push_back(f), v.push_back(-f);
  for (float end : {q.min, q.max}) {
    float below = end, above = end;
    for (int k = 0; k < 4; ++k) {
      v.push_back(below), v.push_back(above);
      below = std::nextafter(below, -inf), above = std::nextafter(above, inf);
    }
  }
  for (int k = 0; k <= 256; ++k) {
    for (float step : {0.0f, 0.5f}) {
      const float at = static_cast<float>(q.min + (k + step) * static_cast<double>(q.delta));
      float below = at, above = at;
      for (int j = 0; j < 3; ++j) {
        v.push_back(below), v.push_back(above);
        below = std::nextafter(below, -inf), above = std::nextafter(above, inf);
      }
    }
  }
  return v;
}

TEST(ConversionLanesTest, EdgeValuesMatchTheScalarConverter) {
  struct Case {
    const char* what;
    _quantize_cfg_t q;
  } cases[] = {
      {"power-of-two delta", setting(-2.0f, 1.0f / 64.0f)},
      {"delta of a range over 255 steps", setting(-1.0f, 2.0f / 255.0f)},
      {"unit delta, quotients the values themselves", setting(0.0f, 1.0f)},
      {"large delta", setting(-383.0f, 3.0f)},
      // Past max values give 255 though max itself gives less.
      {"max below the last step", setting(-4.1f, 0.0372f, 200.3f)},
      {"max below the last step, power-of-two delta", setting(0.0f, 0.125f, 100.0f)},
      {"min above max", setting(1.0f, 0.01f, -30.0f)},
  };
  for (const Case& c : cases) expect_row_like_scalar(edge_values(c.q), c.q, c.what);
}

// For deltas that are not powers of two the lanes multiply by the reciprocal and divide only where
// a quotient lies near a rounding boundary; the bytes are those of the division.
TEST(ConversionLanesTest, ReciprocalQuotientsMatchDivisionOnARandomSample) {
  std::mt19937 rng(20240611);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int s = 0; s < 48; ++s) {
    const float delta = std::ldexp(1.0f + unit(rng), static_cast<int>(rng() % 24) - 16);
    const float min = -delta * std::floor(300.0f * unit(rng));
    const _quantize_cfg_t q = setting(min, delta, s % 4 == 0 ? 180.0f + 70.0f * unit(rng) : 255.0f);
    std::vector<float> values = edge_values(q);
    for (int k = 0; k < 4096; ++k) {
      const double steps = -10.0 + 275.0 * unit(rng);
      float v = static_cast<float>(min + steps * static_cast<double>(delta));
      if (k % 4 == 1) {
        // Up to eight units either side of a value whose quotient is a half.
        const double at = min + (std::floor(steps) + 0.5) * static_cast<double>(delta);
        const float inf = std::numeric_limits<float>::infinity();
        const float towards = rng() % 2 ? inf : -inf;
        v = static_cast<float>(at);
        for (uint32_t u = rng() % 9; u > 0; --u) v = std::nextafter(v, towards);
      } else if (k % 4 == 3) {
        const uint32_t bits = static_cast<uint32_t>(rng());
        std::memcpy(&v, &bits, 4);
      }
      values.push_back(v);
    }
    expect_row_like_scalar(values, q,
                           "delta " + std::to_string(delta) + " min " + std::to_string(min));
  }
}

// Settings whose min, max or delta lie near the subnormals, where NEON (which takes subnormals as
// zero) leaves the lanes to the scalar steps or keeps them only where a subnormal cannot decide a
// byte: the values include subnormals, the smallest normals and values a subnormal away from min.
TEST(ConversionLanesTest, SettingsNearSubnormalsMatchTheScalarConverter) {
  const float normal = std::numeric_limits<float>::min(),
              sub = std::numeric_limits<float>::denorm_min();
  struct Case {
    const char* what;
    float min, max, delta;
  } cases[] = {
      {"min 0 up to a positive max", 0.0f, 6.0f, 6.0f / 255.0f},
      {"min 0, max below the last step", 0.0f, 0.5f, 1.0f / 64.0f},
      {"min 0, max negative", 0.0f, -0.3f, 0.01f},
      {"min 0, max 0", 0.0f, 0.0f, 0.01f},
      {"min 0, max tiny", 0.0f, 1e-35f, 0.01f},
      {"min 0, max not a number", 0.0f, std::numeric_limits<float>::quiet_NaN(), 0.01f},
      {"min -1, max 0 below the last step", -1.0f, 0.0f, 1.0f / 128.0f},
      {"min 2^-100", 0x1p-100f, 1.0f, 1.0f / 255.0f},
      {"min 2^-101", 0x1p-101f, 1.0f, 1.0f / 255.0f},
      {"min -2^-101", -0x1p-101f, 1.0f, 0.004f},
      {"subnormal min", 1e-39f, 1.0f, 0.004f},
      {"negative subnormal min", -1e-39f, 1.0f, 1.0f / 256.0f},
      {"min and delta near the smallest normal", -3.0f * normal, 250.0f * normal, normal},
      {"min and delta near the smallest normal, half steps", -(2.0f * normal - sub),
       100.0f * normal, 4.0f * normal},
      {"delta 2^-110 from min 0", 0.0f, 255.0f * 0x1p-110f, 0x1p-110f},
  };
  for (const Case& c : cases) {
    _quantize_cfg_t q = setting(c.min, c.delta);
    q.max = c.max;
    std::vector<float> values = edge_values(q);
    for (float v : {c.min, c.max, c.delta}) {
      for (float d : {sub, 7.0f * sub, normal - sub})
        values.push_back(v + d), values.push_back(v - d), values.push_back(d - v);
    }
    expect_row_like_scalar(values, q, c.what);
  }
}

// TF8 to float for every byte, bit for bit: settings the lanes take (whole offsets the lanes add as
// integers, up to 2^23 in magnitude, and others) and, under NEON, settings whose sums or products
// would be subnormal or non-numbers, left to the scalar steps.
TEST(ConversionLanesTest, EveryByteToFloatMatchesTheScalarConverter) {
  const float normal = std::numeric_limits<float>::min(),
              sub = std::numeric_limits<float>::denorm_min();
  uint32_t nan_bits = 0x7FC01234u;
  float payload_nan;
  std::memcpy(&payload_nan, &nan_bits, 4);
  struct Case {
    const char* what;
    float offset, delta;
  } cases[] = {
      {"offset -128", -128.0f, 1.0f / 32.0f},
      {"offset not a whole number", -77.3f, 0.0372f},
      {"whole offset, delta not a power of two", -128.0f, 0.1f},
      {"negative zero offset", -0.0f, -0.5f},
      {"whole offset at 2^23", 0x1p23f, 0.1f},
      {"whole offset at -2^23", -0x1p23f, 3.0f},
      {"whole offset just past 2^23", 0x1p23f + 2.0f, 0.1f},
      {"whole offset far past 2^23", -0x1p40f, 0x1p-20f},
      {"offset 0", 0.0f, 0.5f},
      {"zero delta", -3.0f, 0.0f},
      {"negative delta", -128.0f, -0.25f},
      {"offset just above -1", -(1.0f - 0x1p-24f), 1.0f},
      {"delta at the edge for a small offset", 0x1p-30f, 0x1p-96f},
      {"delta below the edge for a small offset", 0x1p-30f, 0x1p-97f},
      {"smallest normal delta", -128.0f, normal},
      {"subnormal delta", -128.0f, 1e-40f},
      {"subnormal offset", 1e-40f, 1.0f},
      {"smallest subnormal offset, large delta", sub, 0x1p100f},
      {"large values overflow", 250.0f, 3e37f},
      {"non-number offset with a payload", payload_nan, 0.5f},
      {"non-number delta with a payload", -1.0f, -payload_nan},
      {"infinite delta", -1.0f, std::numeric_limits<float>::infinity()},
      {"infinite offset", -std::numeric_limits<float>::infinity(), 0.5f},
  };
  constexpr uint32_t kBytes = 256 + 7;  // every byte, then a tail shorter than a vector
  for (const Case& c : cases) {
    std::vector<uint8_t> in(kBytes);
    for (uint32_t k = 0; k < kBytes; ++k) in[k] = static_cast<uint8_t>(k);
    std::vector<float> out(kBytes);
    _npu_buffer_v2_t src = row(in.data(), kBytes, NPU_QUANT_TF8, 1, c.delta, kBytes);
    _npu_buffer_v2_t dst = row(out.data(), kBytes * 4, NPU_QUANT_FLOAT, 1, c.delta, kBytes);
    src.desc.quant.offset = c.offset;
    ASSERT_EQ(ConvertBufferFormat(&src, &dst), NPU_STS_SUCCESS) << c.what;
    size_t wrong = 0;
    for (uint32_t k = 0; k < kBytes; ++k) {
      const float want = TF8ToFloat(in[k], src.desc.quant);
      if (std::memcmp(&out[k], &want, 4) != 0 && wrong++ < 4)
        ADD_FAILURE() << c.what << ": byte " << k << " gives " << std::hexfloat << out[k]
                      << ", not " << want;
    }
    EXPECT_EQ(wrong, 0u) << c.what;
  }
}

// Deltas that are not normal positive numbers and non-finite ends take the scalar steps.
TEST(ConversionLanesTest, SettingsBeyondTheLanesMatchTheScalarConverter) {
  const float inf = std::numeric_limits<float>::infinity(),
              nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    float min, max, delta;
  } cases[] = {
      {"zero delta", -1.0f, 1.0f, 0.0f},
      {"negative delta", -1.0f, 1.0f, -2.0f / 255.0f},
      {"non-number delta", -1.0f, 1.0f, nan},
      {"infinite delta", -1.0f, 1.0f, inf},
      {"subnormal delta", 0.0f, 1e-38f, 1e-40f},
      {"delta whose reciprocal is subnormal", -1e38f, 1e38f, 1e37f},
      {"no lower end", -inf, 1.0f, 2.0f / 255.0f},
      {"non-number min", nan, 1.0f, 2.0f / 255.0f},
      {"no upper end", -1.0f, inf, 2.0f / 255.0f},
  };
  for (const Case& c : cases) {
    _quantize_cfg_t q = setting(c.min, c.delta);
    q.max = c.max;
    std::vector<float> values = edge_values(setting(-1.0f, 2.0f / 255.0f));
    for (float v : {c.min, c.max, c.delta, 1e-39f, 3e38f}) values.push_back(v);
    expect_row_like_scalar(values, q, c.what);
  }
}

}  // namespace
