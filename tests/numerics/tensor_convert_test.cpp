/*
 * Checks the conversion of tensor data between types, quantisation records and layouts. One entry
 * point serves biases, per-channel weights, dequantisation to float and quantisation from float,
 * and it picks the route from the two tensors' types, records and layouts; the slow 4-D conversion
 * is also called directly. A test builds source and destination, fills the source, converts, and
 * reads back the whole destination, pads included. Expected values follow real = scale * (q +
 * offset), so a result is real / scale - offset, rounded and limited to the destination.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "tensor_fixture.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor_util.h"

namespace {

typedef zor_nn_tensor_util util;

zor_nn_quant none() {
  zor_nn_quant q;
  q.type = ZOR_NN_QUANT_NONE;
  return q;
}

// Signed 8-bit per-channel weights, one (scale, offset) per channel.
zor_nn_quant per_channel(const std::vector<std::pair<float, int>>& channels) {
  zor_nn_quant q;
  q.type = ZOR_NN_QUANT_TF8_PerChan;
  q.is_signed = true;
  for (const auto& c : channels) {
    zor_nn_quant_tf t;
    t.scale = c.first;
    t.offset = c.second;
    t.qmin = -128;
    t.qmax = 127;
    q.pc.channel_tf.push_back(t);
    // The range is the same nominal one for each channel and does not match the scales; it keeps
    // the range list as long as the scale list. The expected results come from scale and offset.
    q.pc.channel_range.push_back({-1.0f, 1.0f});
  }
  return q;
}

TEST(ConvertBias, FloatIntoThirtyTwoBitsWithFillAndLeftPad) {
  tensor_ptr src = make_tensor(ZOR_NN_DATA_FLOAT32, {1, 1, 1, 8}, flat({8}, 3), none());
  fill<float>(*src, {0.0f, 1.0f, -1.0f, 2.5f, 100.0f, -0.25f, 3.0f, 0.5f});
  // The record holds one position of left pad, ten values and one of right pad, two values more
  // than the source has.
  tensor_ptr dst = make_tensor(ZOR_NN_DATA_INT32, {1, 1, 1, 10}, {{3, 1, 10, 12}},
                               tf_quant(ZOR_NN_QUANT_TF32, true, 0.5f, 3));
  int32_t* out = reinterpret_cast<int32_t*>(dst->storage().data);
  // A marker in the left pad: it must still be there afterwards, which shows that writing starts
  // at position 1.
  out[0] = 1234;
  ASSERT_EQ(ZOR_NN_OK, util::convert(*src, *dst));
  // trunc(roundf(x / 0.5) - 3); positions 8 and 9 get -3; the left pad is untouched.
  EXPECT_EQ((std::vector<int32_t>{1234, -3, -1, -5, 2, 197, -4, 3, -2, -3, -3, 0}),
            read<int32_t>(*dst));

  // Nothing to write.
  tensor_ptr none_dst = make_tensor(ZOR_NN_DATA_INT32, {1, 1, 1, 0}, {{3, 0, 0, 0}},
                                    tf_quant(ZOR_NN_QUANT_TF32, true, 0.5f, 3), 4);
  // A destination with no positions is a success, not an error, and the four bytes behind it are
  // left alone.
  EXPECT_EQ(ZOR_NN_OK, util::convert(*src, *none_dst));
  EXPECT_EQ(0, read<int32_t>(*none_dst)[0]);
}

TEST(ConvertBias, FloatIntoThirtyTwoBitsSaturates) {
  tensor_ptr src = make_tensor(ZOR_NN_DATA_FLOAT32, {1, 1, 1, 6}, flat({6}, 3), none());
  // The last value, 2^31 - 128, is the largest float below 2^31, so it has to pass unchanged while
  // anything larger saturates.
  fill<float>(*src, {3e9f, -3e9f, INFINITY, -INFINITY, NAN, 2147483520.0f});
  tensor_ptr dst = make_tensor(ZOR_NN_DATA_INT32, {1, 1, 1, 6}, flat({6}, 3),
                               tf_quant(ZOR_NN_QUANT_TF32, true, 1.0f, 0));
  ASSERT_EQ(ZOR_NN_OK, util::convert(*src, *dst));
  EXPECT_EQ((std::vector<int32_t>{INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN, 0, 2147483520}),
            read<int32_t>(*dst));
}

// Values at the rounding edges: halves go away from zero, values just below a half do not, and
// from 2^23 on every float is integral; each result is trunc(roundf(x) - 3).
TEST(ConvertBias, RoundsAtTheEdgesAsRoundf) {
  // These values defeat the shortcut of adding 0.5 and truncating: 0.49999997 + 0.5 rounds to 1 in
  // single precision, and 8388609 + 0.5 rounds to 8388610. 8388607.5 lies just under 2^23, where
  // floats still have a fraction.
  const std::vector<float> x = {0.5f,         -0.5f,       1.5f,       -2.5f,      0.49999997f,
                                -0.49999997f, 0.99999994f, -0.0f,      1e-45f,     -1e-45f,
                                8388607.5f,   -8388607.5f, 8388607.0f, 8388609.0f, 16777216.0f,
                                -12345.5f,    12344.501f};
  const int n = static_cast<int>(x.size());
  const uint32_t count = static_cast<uint32_t>(n);
  tensor_ptr src = make_tensor(ZOR_NN_DATA_FLOAT32, {1, 1, 1, n}, flat({count}, 3), none());
  fill<float>(*src, x);
  tensor_ptr dst = make_tensor(ZOR_NN_DATA_INT32, {1, 1, 1, n}, flat({count}, 3),
                               tf_quant(ZOR_NN_QUANT_TF32, true, 1.0f, 3));
  ASSERT_EQ(ZOR_NN_OK, util::convert(*src, *dst));
  std::vector<int32_t> want;
  for (float v : x) want.push_back(static_cast<int32_t>(std::roundf(v) - 3.0f));
  EXPECT_EQ(want, read<int32_t>(*dst));
}

// trunc(roundf(x) - o) saturated to 32 bits, NaN giving 0: the rule of every 32-bit bias.
int32_t rounded_minus(float x, int o) {
  // Rounding comes before the offset is subtracted, and the subtraction is done in float, so a
  // large result may be rounded once more there.
  const float y = std::roundf(x) - static_cast<float>(o);
  // NaN must be caught first: both comparisons below are false for it, and casting it to an
  // integer is undefined.
  if (std::isnan(y)) return 0;
  // INT32_MAX has no exact float, so the limit is written as 2^31 and the comparison includes it;
  // casting 2^31 itself would overflow.
  if (y >= 2147483648.0f) return INT32_MAX;
  if (y <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(y);
}

// 32-bit sources, float and integer, at the rounding and saturation edges. The conversion may take
// positions in groups, so each list is converted in every rotation: every value meets every place
// of a group and the tail, next to every other. The destination is two positions longer (fill).
TEST(ConvertBias, ThirtyTwoBitSourcesRoundAndSaturateAtEveryPosition) {
  const std::vector<float> floats = {0.5f,  -0.5f,      2.5f,        -2.5f,       0.49999997f,
                                     1.0f,  8388607.5f, -8388607.5f, 16777216.0f, 3e9f,
                                     -3e9f, INFINITY,   -INFINITY,   NAN,         2147483520.0f};
  // A source code stands for s_src * (raw + o_src); the expected result is that value over s_dst,
  // rounded, minus o_dst.
  struct int_case {
    float s_src, s_dst;
    int o_src, o_dst;
    std::vector<int32_t> raw;
    const char* name;
  };
  // In the first list 1 / 2 = 0.5 rounds to 1 and gives -2. In the second, 2147483 + 4 over 0.001
  // just exceeds the 32-bit limit, while -2147484 + 4 stays just inside it. In the third, 0 / 0
  // gives 0 and the other codes go to the limits. In the last, INT32_MAX - 3 + 10 does not fit in
  // 32 bits.
  const int_case ints[] = {
      {1.0f, 2.0f, 0, 3, {1, -1, 3, -3, 5, -5, 0, 7, 16777217, -16777217, 2, -2, 9}, "halves"},
      {1.0f, 1e-3f, 4, -2, {3000000, -3000000, 2147483, -2147484, 1, 0, -4, 100, 7}, "saturated"},
      {1.0f, 0.0f, 0, 0, {0, 1, -1, 0, 5, -5, 0, 2, 3}, "by zero: infinities and NaN"},
      {0.75f, 1.0f, 10, 1, {INT32_MAX - 3, 1, 2, 3, INT32_MIN, -9, 4, -10, 5}, "q past 32 bits"},
  };
  for (size_t shift = 0; shift < floats.size(); ++shift) {
    const uint32_t n = static_cast<uint32_t>(floats.size());
    std::vector<float> x(n);
    // Rotation moves the value at index shift to position 0; running shift over the full length
    // puts each value once in each position.
    for (uint32_t i = 0; i < n; ++i) x[i] = floats[(i + shift) % n];
    tensor_ptr src = make_tensor(ZOR_NN_DATA_FLOAT32, {1, 1, 1, int(n)}, flat({n}, 3), none());
    fill<float>(*src, x);
    tensor_ptr dst = make_tensor(ZOR_NN_DATA_INT32, {1, 1, 1, int(n + 2)}, flat({n + 2}, 3),
                                 tf_quant(ZOR_NN_QUANT_TF32, true, 0.5f, -3));
    ASSERT_EQ(ZOR_NN_OK, util::convert(*src, *dst));
    // The two extra positions keep this initial 3, the code of real 0 for an offset of -3.
    std::vector<int32_t> want(n + 2, 3);
    for (uint32_t i = 0; i < n; ++i) want[i] = rounded_minus(x[i] / 0.5f, -3);
    EXPECT_EQ(want, read<int32_t>(*dst)) << "floats rotated by " << shift;
  }
  for (const int_case& k : ints) {
    const uint32_t n = static_cast<uint32_t>(k.raw.size());
    for (uint32_t shift = 0; shift < n; ++shift) {
      std::vector<int32_t> raw(n);
      for (uint32_t i = 0; i < n; ++i) raw[i] = k.raw[(i + shift) % n];
      tensor_ptr src = make_tensor(ZOR_NN_DATA_INT32, {1, 1, 1, int(n)}, flat({n}, 3),
                                   tf_quant(ZOR_NN_QUANT_TF32, true, k.s_src, k.o_src));
      fill<int32_t>(*src, raw);
      tensor_ptr dst = make_tensor(ZOR_NN_DATA_INT32, {1, 1, 1, int(n + 2)}, flat({n + 2}, 3),
                                   tf_quant(ZOR_NN_QUANT_TF32, true, k.s_dst, k.o_dst));
      ASSERT_EQ(ZOR_NN_OK, util::convert(*src, *dst)) << k.name;
      // The fill is again the code of real 0, here -o_dst.
      std::vector<int32_t> want(n + 2, -k.o_dst);
      for (uint32_t i = 0; i < n; ++i) {
        // The sum is formed in 64 bits, since a wrapped 32-bit sum would change the sign of the
        // result. Conversion to float then rounds it: 16777217 becomes 16777216.
        const float q = static_cast<float>(int64_t{raw[i]} + k.o_src);
        // Multiply first, then divide: a ratio s_src / s_dst computed beforehand could round
        // differently and miss an exact comparison.
        want[i] = rounded_minus(k.s_src * q / k.s_dst, k.o_dst);
      }
      EXPECT_EQ(want, read<int32_t>(*dst)) << k.name << ", rotated by " << shift;
    }
  }
}

TEST(ConvertBias, SixteenBitsSaturateAndClampToTheDestinationRange) {
  tensor_ptr src = make_tensor(ZOR_NN_DATA_FLOAT32, {1, 1, 1, 3}, flat({3}, 3), none());
  fill<float>(*src, {1e6f, -1e6f, 7.0f});
  tensor_ptr dst = make_tensor(ZOR_NN_DATA_INT16, {1, 1, 1, 4}, flat({4}, 3),
                               tf_quant(ZOR_NN_QUANT_TF16, true, 1.0f, 0));
  ASSERT_EQ(ZOR_NN_OK, util::convert(*src, *dst));
  // The million saturates on both sides, 7 passes through, and the fourth position, which has no
  // source value, gets the code of real 0.
  EXPECT_EQ((std::vector<int16_t>{32767, -32768, 7, 0}), read<int16_t>(*dst));

  // An 8-bit source scaled by s_src / s_dst into an unsigned 16-bit range: clamped at 0.
  tensor_ptr q8 = make_tensor(ZOR_NN_DATA_UINT8, {1, 1, 1, 2}, flat({2}, 3),
                              tf_quant(ZOR_NN_QUANT_TF8, false, 2.0f, -10));
  fill<uint8_t>(*q8, {0, 30});
  // The tensor type is INT16 but the record is unsigned, and the record decides: 2 * (0 - 10) =
  // -20 would fit the type yet becomes 0, while 2 * (30 - 10) = 40 is kept.
  tensor_ptr u16 = make_tensor(ZOR_NN_DATA_INT16, {1, 1, 1, 2}, flat({2}, 3),
                               tf_quant(ZOR_NN_QUANT_TF16, false, 1.0f, 0));
  ASSERT_EQ(ZOR_NN_OK, util::convert(*q8, *u16));
  EXPECT_EQ((std::vector<int16_t>{0, 40}), read<int16_t>(*u16));
}

TEST(ConvertBias, Refusals) {
  const zor_nn_quant q32 = tf_quant(ZOR_NN_QUANT_TF32, true, 1.0f, 0);
  // Per-channel sources are not biases: no step takes them.
  tensor_ptr pc = make_tensor(ZOR_NN_DATA_INT8, {2, 1, 1, 1}, flat({2}, 0),
                              per_channel({{1.0f, 0}, {1.0f, 0}}));
  tensor_ptr dst = make_tensor(ZOR_NN_DATA_INT32, {1, 1, 1, 2}, flat({2}, 3), q32);
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, util::convert(*pc, *dst));
  // Storage smaller than the record's positions, on either side.
  tensor_ptr f = make_tensor(ZOR_NN_DATA_FLOAT32, {1, 1, 1, 4}, flat({4}, 3), none(), 8);
  // The destination is large enough here, so the refusal can only come from the source, which has
  // 8 of the 16 bytes its record needs.
  tensor_ptr d4 = make_tensor(ZOR_NN_DATA_INT32, {1, 1, 1, 4}, flat({4}, 3), q32);
  EXPECT_EQ(ZOR_NN_ERR_ALLOC, util::convert(*f, *d4));
  tensor_ptr f4 = make_tensor(ZOR_NN_DATA_FLOAT32, {1, 1, 1, 4}, flat({4}, 3), none());
  // With a left pad of 2 the four values end at position 6, which takes 24 bytes; 20 would be
  // enough only if the pad were ignored.
  tensor_ptr short_dst = make_tensor(ZOR_NN_DATA_INT32, {1, 1, 1, 4}, {{3, 2, 4, 6}}, q32, 20);
  EXPECT_EQ(ZOR_NN_ERR_ALLOC, util::convert(*f4, *short_dst));
  // The sizes are checked before writing starts, so not even the values that would fit are stored.
  EXPECT_EQ((std::vector<int32_t>(5, 0)), read<int32_t>(*short_dst));
  // A float source needs no quantisation; a missing buffer is 5.
  tensor_ptr quantised = make_tensor(ZOR_NN_DATA_FLOAT32, {1, 1, 1, 4}, flat({4}, 3), q32);
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, util::convert(*quantised, *d4));
  // The tensor owns the buffer, so the pointer is cleared to keep it from being freed again. The
  // record and size stay, leaving the missing data as the reason for the refusal.
  delete[] f4->storage().data;
  f4->storage().data = nullptr;
  EXPECT_EQ(ZOR_NN_ERR_INVALID, util::convert(*f4, *d4));
}

TEST(ConvertPerChannel, RequantisesEachChannelInItsOrder) {
  // Two output channels of three values in order C, W, H, N: channel n owns 3 consecutive values.
  const zor_nn_quant pc = per_channel({{1.0f, 0}, {2.0f, 1}});
  tensor_ptr src =
      make_tensor(ZOR_NN_DATA_INT8, {2, 1, 1, 3}, dense({2, 1, 1, 3}, {3, 2, 1, 0}), pc);
  // Both channels hold the same codes, so a difference in the output comes from their records:
  // code 1 gives 1 in channel 0 and 2 * (1 + 1) = 4 in channel 1.
  fill<int8_t>(*src, {1, -2, 100, 1, -2, 100});
  tensor_ptr dst = make_tensor(ZOR_NN_DATA_INT8, {2, 1, 1, 3}, dense({2, 1, 1, 3}, {3, 2, 1, 0}),
                               tf_quant(ZOR_NN_QUANT_TF8, true, 1.0f, 0));
  ASSERT_EQ(ZOR_NN_OK, util::convert(*src, *dst));
  // Channel 1: 2 * (q + 1), clamped to 127.
  EXPECT_EQ((std::vector<int8_t>{1, -2, 100, 4, -2, 127}), read<int8_t>(*dst));

  // Order N, C, W, H interleaves the channels; a 16-bit destination keeps the wide value.
  tensor_ptr nc =
      make_tensor(ZOR_NN_DATA_INT8, {2, 1, 1, 2}, dense({2, 1, 1, 2}, {0, 3, 2, 1}), pc);
  // Neighbouring values now belong to channels 0 and 1 in turn: 100 gives 100, then 2 * (100 + 1)
  // = 202, which sixteen bits can hold.
  fill<int8_t>(*nc, {100, 100, 1, 1});
  tensor_ptr wide = make_tensor(ZOR_NN_DATA_INT16, {2, 1, 1, 2}, dense({2, 1, 1, 2}, {0, 3, 2, 1}),
                                tf_quant(ZOR_NN_QUANT_TF16, true, 1.0f, 0));
  ASSERT_EQ(ZOR_NN_OK, util::convert(*nc, *wide));
  EXPECT_EQ((std::vector<int16_t>{100, 202, 1, 4}), read<int16_t>(*wide));

  // Order C, N, W, H with no channels would divide by zero: refused.
  zor_nn_quant none_pc = per_channel({});
  tensor_ptr z =
      make_tensor(ZOR_NN_DATA_INT8, {0, 1, 1, 2}, dense({0, 1, 1, 2}, {3, 0, 2, 1}), none_pc, 1);
  // The tensor was made with one byte and is now declared empty, so its size agrees with a shape
  // of no elements and the zero channel count is left to be refused.
  z->storage().size = 0;
  tensor_ptr zd = make_tensor(ZOR_NN_DATA_INT8, {0, 1, 1, 2}, dense({0, 1, 1, 2}, {3, 0, 2, 1}),
                              tf_quant(ZOR_NN_QUANT_TF8, true, 1.0f, 0), 1);
  zd->storage().size = 0;
  EXPECT_EQ(ZOR_NN_ERR_INVALID, util::convert(*z, *zd));
  // A channel count other than the destination's batch is 5.
  tensor_ptr three =
      make_tensor(ZOR_NN_DATA_INT8, {3, 1, 1, 2}, dense({3, 1, 1, 2}, {3, 2, 1, 0}), pc);
  tensor_ptr three_dst =
      make_tensor(ZOR_NN_DATA_INT8, {3, 1, 1, 2}, dense({3, 1, 1, 2}, {3, 2, 1, 0}),
                  tf_quant(ZOR_NN_QUANT_TF8, true, 1.0f, 0));
  // The batch is 3 but the record describes two channels, so the third would have no scale or
  // offset.
  EXPECT_EQ(ZOR_NN_ERR_INVALID, util::convert(*three, *three_dst));
}

TEST(ConvertDequantise, PerTensorPerChannelAndRefusals) {
  tensor_ptr u8 = make_tensor(ZOR_NN_DATA_UINT8, {1, 1, 1, 3}, dense({1, 1, 1, 3}, {3, 2, 1, 0}),
                              tf_quant(ZOR_NN_QUANT_TF8, false, 0.5f, -128));
  // 0.5 * (q - 128) gives -64, 0 and 63.5.
  fill<uint8_t>(*u8, {0, 128, 255});
  tensor_ptr f =
      make_tensor(ZOR_NN_DATA_FLOAT32, {1, 1, 1, 3}, dense({1, 1, 1, 3}, {3, 2, 1, 0}), none());
  ASSERT_EQ(ZOR_NN_OK, util::convert(*u8, *f));
  EXPECT_EQ((std::vector<float>{-64.0f, 0.0f, 63.5f}), read<float>(*f));

  // Channel innermost: every element uses its own channel's record.
  tensor_ptr pc = make_tensor(ZOR_NN_DATA_INT8, {1, 1, 2, 2}, dense({1, 1, 2, 2}, {3, 2, 1, 0}),
                              per_channel({{1.0f, 0}, {0.5f, 2}}));
  // The channel is dimension C here, not N as in the requantisation test, so records alternate
  // from one element to the next: 3 gives 3, 4 gives 0.5 * (4 + 2) = 3, -1 gives -1 and -2 gives
  // 0.
  fill<int8_t>(*pc, {3, 4, -1, -2});
  // (A destination of the source's own four records would be taken by the requantisation.)
  tensor_ptr pf =
      make_tensor(ZOR_NN_DATA_FLOAT32, {1, 1, 2, 2}, {{3, 0, 2, 2}, {2, 0, 2, 2}}, none());
  ASSERT_EQ(ZOR_NN_OK, util::convert(*pc, *pf));
  EXPECT_EQ((std::vector<float>{3.0f, 3.0f, -1.0f, 0.0f}), read<float>(*pf));

  // A destination quantisation other than NONE, a short destination, and s16 into u8.
  tensor_ptr fq = make_tensor(ZOR_NN_DATA_FLOAT32, {1, 1, 1, 3}, dense({1, 1, 1, 3}, {3, 2, 1, 0}),
                              tf_quant(ZOR_NN_QUANT_TF8, false, 1.0f, 0));
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, util::convert(*u8, *fq));
  tensor_ptr short_f =
      make_tensor(ZOR_NN_DATA_FLOAT32, {1, 1, 1, 3}, dense({1, 1, 1, 3}, {3, 2, 1, 0}), none(), 8);
  // Three floats take 12 bytes and the destination has 8.
  EXPECT_EQ(ZOR_NN_ERR_ALLOC, util::convert(*u8, *short_f));
  tensor_ptr s16 = make_tensor(ZOR_NN_DATA_INT16, {1, 1, 1, 3}, dense({1, 1, 1, 3}, {3, 2, 1, 0}),
                               tf_quant(ZOR_NN_QUANT_TF16, true, 1.0f, 0));
  tensor_ptr u8b = make_tensor(ZOR_NN_DATA_UINT8, {1, 1, 1, 3}, dense({1, 1, 1, 3}, {3, 2, 1, 0}),
                               tf_quant(ZOR_NN_QUANT_TF8, false, 1.0f, 0));
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, util::convert(*s16, *u8b));
}

TEST(ConvertQuantise, DerivesAMissingRangeFromTheData) {
  tensor_ptr f =
      make_tensor(ZOR_NN_DATA_FLOAT32, {1, 1, 1, 3}, dense({1, 1, 1, 3}, {3, 2, 1, 0}), none());
  fill<float>(*f, {0.0f, 2.55f, 1.0f});
  // Only type and signedness are set; the missing bounds tell the conversion to take them from the
  // data.
  zor_nn_quant open;
  open.type = ZOR_NN_QUANT_TF8;
  open.is_signed = false;
  tensor_ptr q =
      make_tensor(ZOR_NN_DATA_UINT8, {1, 1, 1, 3}, dense({1, 1, 1, 3}, {3, 2, 1, 0}), open);
  ASSERT_EQ(ZOR_NN_OK, util::convert(*f, *q));
  // The derived range is stored in the destination's record, where a later reader needs it to
  // interpret the codes. It spans 0 to 2.55, a step of 0.01, so 1.0 becomes 100.
  EXPECT_FLOAT_EQ(0.0f, q->quantization().min);
  EXPECT_FLOAT_EQ(2.55f, q->quantization().max);
  const std::vector<uint8_t> got = read<uint8_t>(*q);
  EXPECT_EQ(0, got[0]);
  EXPECT_EQ(255, got[1]);
  EXPECT_EQ(100, got[2]);
}

TEST(ConvertSlow, PairsOfTypesAndLowBits) {
  const zor_nn_data_layout l = dense({1, 1, 1, 1}, {3, 2, 1, 0});
  tensor_ptr u8 =
      make_tensor(ZOR_NN_DATA_UINT8, {1, 1, 1, 1}, l, tf_quant(ZOR_NN_QUANT_TF8, false, 300.0f, 0));
  fill<uint8_t>(*u8, {1});
  tensor_ptr s8 =
      make_tensor(ZOR_NN_DATA_INT8, {1, 1, 1, 1}, l, tf_quant(ZOR_NN_QUANT_TF8, true, 1.0f, 0));
  // Unlike the conversions above, this one does not saturate.
  ASSERT_EQ(ZOR_NN_OK, util::convert_4d_slow(*u8, *s8));
  EXPECT_EQ(44, read<int8_t>(*s8)[0]);  // 300 keeps its low eight bits
  // The pair is directional: u8 into s8 is accepted, but s8 into u8 is not, and neither is u16
  // into s8 below.
  EXPECT_EQ(ZOR_NN_ERR_INVALID, util::convert_4d_slow(*s8, *u8));
  tensor_ptr u16 =
      make_tensor(ZOR_NN_DATA_UINT16, {1, 1, 1, 1}, l, tf_quant(ZOR_NN_QUANT_TF16, false, 1.0f, 0));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, util::convert_4d_slow(*u16, *s8));
  // Shapes that differ are refused before anything is written.
  tensor_ptr other = make_tensor(ZOR_NN_DATA_INT8, {1, 1, 1, 2}, dense({1, 1, 1, 2}, {3, 2, 1, 0}),
                                 tf_quant(ZOR_NN_QUANT_TF8, true, 1.0f, 0));
  // The type pair is the accepted one, so the refusal is due to the shapes, one channel against
  // two.
  EXPECT_EQ(ZOR_NN_ERR_INVALID, util::convert_4d_slow(*u8, *other));
  EXPECT_EQ((std::vector<int8_t>{0, 0}), read<int8_t>(*other));
}

}  // namespace
