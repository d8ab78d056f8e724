/*
 * Pins down the quantization arithmetic of zor_nn_helper: integer ranges, scale and offset,
 * per-channel folding, the M, P, K requantiser and single-value conversion. The mapping under test
 * is real = (q + offset) * scale, so offset = round(min / scale) - qmin. Records are built by
 * record, per_channel or mpk_record with the fields a test needs, then changed in place or read by
 * a helper call. Warnings are compared through the captured log.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "../graph/compiler_log_capture.h"
#include "zor_nn_helper.h"
#include "zor_nn_status.h"

namespace {

using H = zor_nn_helper;

// Comparing the bit pattern demands the exact float, with no tolerance; memcpy reads it without
// breaking the aliasing rules.
uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

zor_nn_quant record(zor_nn_quant_type type, bool is_signed) {
  zor_nn_quant q;
  q.type = type;
  q.is_signed = is_signed;
  return q;
}

// Expected values derived independently: IEEE single rounding after every single-precision step,
// the scale quotient in double, min divided by that unrounded quotient, halves away from zero.
// Rows 1-3, 5, 6, 9 and 10 were also checked by hand (e.g. row 5: 6/255 = 0.0235294,
// -0.3 / 0.0235294 = -12.75 -> -13).
TEST(ReQuantization, TableOfRanges) {
  // In the first row the scale is 2/255, min over scale is -127.5 and rounds to -128, and qmin 0
  // leaves the offset at -128; the signed row subtracts a qmin of -128 and gets 0. The range is
  // not stretched to contain zero: [0.5, 4] gives 36 + 128 = 164 and [-2.2, -0.1] gives -267, so
  // an offset may lie outside qmin to qmax.
  const struct {
    zor_nn_quant_type type;
    bool is_signed, symmetric;
    float min, max;
    int64_t qmin, qmax;
    uint32_t scale_bits;
    int32_t offset;
  } cases[] = {
      {ZOR_NN_QUANT_TF8, false, false, -1.0f, 1.0f, 0, 255, 0x3c008081, -128},
      {ZOR_NN_QUANT_TF8, true, false, -1.0f, 1.0f, -128, 127, 0x3c008081, 0},
      {ZOR_NN_QUANT_TF8, true, true, -1.0f, 1.0f, -127, 127, 0x3c010204, 0},
      {ZOR_NN_QUANT_TF8, false, false, 0.0f, 6.0f, 0, 255, 0x3cc0c0c1, 0},
      {ZOR_NN_QUANT_TF8, false, false, -0.3f, 5.7f, 0, 255, 0x3cc0c0c1, -13},
      {ZOR_NN_QUANT_TF16, true, false, -3.5f, 10.25f, -32768, 32767, 0x395c00dc, 16086},
      {ZOR_NN_QUANT_TF32, true, false, -2048.0f, 2048.0f, INT32_MIN, INT32_MAX, 0x35800000, 0},
      {ZOR_NN_QUANT_TF16, false, false, -1.0f, 1.0f, 0, 65535, 0x38000080, -32768},
      {ZOR_NN_QUANT_TF8, true, false, 0.5f, 4.0f, -128, 127, 0x3c60e0e1, 164},
      {ZOR_NN_QUANT_TF8, false, false, -2.2f, -0.1f, 0, 255, 0x3c06ed54, -267},
      {ZOR_NN_QUANT_TF16_PerChan, true, true, -1.0f, 1.0f, -32767, 32767, 0x38000100, 0},
  };
  for (const auto& c : cases) {
    zor_nn_quant q = record(c.type, c.is_signed);
    // Seeded with a value no row expects, so the call has to set it.
    unsigned int status = 99;
    const std::string log =
        compiler_log_of([&] { status = H::re_quantization(q, c.min, c.max, c.symmetric); });
    SCOPED_TRACE(testing::Message() << c.type << " [" << c.min << ", " << c.max << "]");
    EXPECT_EQ(ZOR_NN_OK, status);
    EXPECT_EQ("", log);
    EXPECT_EQ(c.min, q.min);
    EXPECT_EQ(c.max, q.max);
    EXPECT_EQ(c.qmin, q.tf.qmin);
    EXPECT_EQ(c.qmax, q.tf.qmax);
    EXPECT_EQ(c.scale_bits, bits_of(q.tf.scale));
    EXPECT_EQ(c.offset, q.tf.offset);
  }
}

TEST(ReQuantization, StatusesAndWarnings) {
  // Symmetric asked of an unsigned record: 5, but everything is still stored.
  zor_nn_quant u = record(ZOR_NN_QUANT_TF8, false);
  std::string log = compiler_log_of(
      [&] { EXPECT_EQ(ZOR_NN_ERR_INVALID, H::re_quantization(u, 0.0f, 2.55f, true)); });
  EXPECT_EQ(0, u.tf.qmin);
  EXPECT_EQ(255, u.tf.qmax);
  EXPECT_FLOAT_EQ(0.01f, u.tf.scale);
  EXPECT_EQ(0, u.tf.offset);
  EXPECT_EQ("", log);

  // min == max: zero scale, offset 0, one zero-scale warning and no symmetric warning.
  zor_nn_quant z = record(ZOR_NN_QUANT_TF8, true);
  // A stale offset, to show that the zero-scale path resets it instead of leaving it.
  z.tf.offset = 5;
  log = compiler_log_of([&] { EXPECT_EQ(ZOR_NN_OK, H::re_quantization(z, 3.0f, 3.0f, true)); });
  EXPECT_EQ(0.0f, z.tf.scale);
  EXPECT_EQ(0, z.tf.offset);
  EXPECT_EQ("Bad quantization: zero scale!\n", log);

  // A kind without integer range: 2, and the new min and max are stored.
  zor_nn_quant m = record(ZOR_NN_QUANT_QMN8, true);
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, H::re_quantization(m, 0.0f, 0.0f, false));
  EXPECT_EQ(0.0f, m.min);
  EXPECT_EQ(0.0f, m.max);
  EXPECT_EQ(0, m.tf.offset);
  // Its bounds come from the model file as they stand, the most negative bound too.
  m.tf.qmin = INT64_MIN;
  // The width from INT64_MIN to 255 does not fit in int64_t, so it cannot be formed by a plain
  // 64-bit subtraction.
  m.tf.qmax = 255;
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, H::re_quantization(m, -1.0f, 1.0f, false));
  EXPECT_EQ(INT64_MIN, m.tf.qmin);
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, H::re_quantization_delta_offset(m, 1.0f, -5, false));
  // qmin + offset is -2^63 - 5, again outside int64_t. In a float the 5 is far below the rounding
  // step, so at scale 1 the minimum is exactly -2^63.
  EXPECT_EQ(-0x1p63f, m.min);

  // An off-centre range asked to be symmetric warns about the non-zero offset.
  zor_nn_quant s = record(ZOR_NN_QUANT_TF8, true);
  // The scale is 2.54 / 254 = 0.01 and min 0 sits at qmin -127, so the offset is 0 + 127 = 127.
  // Symmetric quantization means offset 0, hence the warning.
  log = compiler_log_of([&] { EXPECT_EQ(ZOR_NN_OK, H::re_quantization(s, 0.0f, 2.54f, true)); });
  EXPECT_EQ(127, s.tf.offset);
  EXPECT_EQ("Bad symetric quantization!\n", log);
}

TEST(ReQuantization, IntegerRanges) {
  const struct {
    uint32_t type;
    bool is_signed, symmetric;
    unsigned int status;
    int64_t qmin, qmax;
  } cases[] = {
      {ZOR_NN_QUANT_TF8, false, false, ZOR_NN_OK, 0, 255},
      {ZOR_NN_QUANT_TF8_PerChan, true, true, ZOR_NN_OK, -127, 127},
      {ZOR_NN_QUANT_TF16, true, false, ZOR_NN_OK, -32768, 32767},
      {ZOR_NN_QUANT_TF32_PerChan, false, true, ZOR_NN_ERR_INVALID, 0, 4294967295LL},
      {ZOR_NN_QUANT_NONE, true, false, ZOR_NN_OK, -7, 9},  // left as it was
      {ZOR_NN_QUANT_NONE, true, true, 0, -9, 9},           // symmetric still mirrors
      {ZOR_NN_QUANT_NONE, false, true, 5, -7, 9},
      {ZOR_NN_QUANT_QMN16, true, false, ZOR_NN_ERR_NOT_SUPPORTED, -7, 9},
      {ZOR_NN_QUANT_TF64, true, false, ZOR_NN_ERR_NOT_SUPPORTED, -7, 9},
      {11, true, false, ZOR_NN_ERR_NOT_SUPPORTED, -7, 9},
  };
  for (const auto& c : cases) {
    zor_nn_quant_tf tf;
    // These seeds show what a row leaves alone. NONE keeps -7 to 9, or mirrors the upper bound to
    // -9 when signed and symmetric; the unsupported kinds change neither bound. Unsigned with
    // symmetric set is an error, yet TF32 per-channel still gets its range.
    tf.qmin = -7;
    tf.qmax = 9;
    EXPECT_EQ(c.status, H::set_quantized_range(tf, static_cast<zor_nn_quant_type>(c.type),
                                               c.is_signed, c.symmetric))
        << c.type;
    EXPECT_EQ(c.qmin, tf.qmin) << c.type;
    EXPECT_EQ(c.qmax, tf.qmax) << c.type;
  }
}

TEST(ReQuantization, FromScaleAndOffset) {
  zor_nn_quant q = record(ZOR_NN_QUANT_TF8, false);
  std::string log = compiler_log_of(
      [&] { EXPECT_EQ(ZOR_NN_OK, H::re_quantization_delta_offset(q, 0.5f, -10, false)); });
  // The range follows from the integer bounds: (0 - 10) * 0.5 = -5 and (255 - 10) * 0.5 = 122.5.
  EXPECT_EQ(-5.0f, q.min);
  EXPECT_EQ(122.5f, q.max);
  EXPECT_EQ(-10, q.tf.offset);
  EXPECT_EQ("", log);

  // Symmetric gives qmin -32767, so the range runs from -32767 + 3 to 32767 + 3 steps of 0.25. The
  // non-zero offset triggers the warning, whose text here lacks the exclamation mark that
  // re_quantization prints.
  zor_nn_quant s = record(ZOR_NN_QUANT_TF16, true);
  log = compiler_log_of(
      [&] { EXPECT_EQ(ZOR_NN_OK, H::re_quantization_delta_offset(s, 0.25f, 3, true)); });
  EXPECT_EQ(-32764.0f * 0.25f, s.min);
  EXPECT_EQ(32770.0f * 0.25f, s.max);
  EXPECT_EQ("Bad symetric quantization\n", log);

  zor_nn_quant u = record(ZOR_NN_QUANT_TF8, false);
  EXPECT_EQ(ZOR_NN_ERR_INVALID, H::re_quantization_delta_offset(u, 1.0f, 0, true));
  // As with re_quantization, the error for a symmetric request on an unsigned record does not stop
  // the range from being stored.
  EXPECT_EQ(255.0f, u.max);
}

// Sets the channel ranges and leaves channel_tf empty, the state before any per-channel scale is
// computed.
zor_nn_quant per_channel(zor_nn_quant_type type, bool is_signed,
                         std::vector<std::pair<float, float>> ranges) {
  zor_nn_quant q = record(type, is_signed);
  q.pc.channel_range = std::move(ranges);
  return q;
}

TEST(PerChannel, DeltaOffsetAndGlobalFold) {
  zor_nn_quant u = per_channel(ZOR_NN_QUANT_TF8_PerChan, false, {{-1.0f, 1.0f}, {0.0f, 2.0f}});
  // Unlike re_quantization, this accepts a symmetric request on an unsigned record and gives
  // offset 0; the asymmetric rule would give -128 for [-1, 1].
  EXPECT_EQ(ZOR_NN_OK, H::compute_per_channel_delta_offset(u, true));
  ASSERT_EQ(2u, u.pc.channel_tf.size());
  for (const auto& tf : u.pc.channel_tf) {
    EXPECT_EQ(0, tf.qmin);
    EXPECT_EQ(255, tf.qmax);
    EXPECT_EQ(0, tf.offset);
  }
  EXPECT_FLOAT_EQ(2.0f / 255.0f, u.pc.channel_tf[1].scale);

  zor_nn_quant a = per_channel(ZOR_NN_QUANT_TF8_PerChan, false, {{0.0f, 2.55f}, {-0.3f, 5.7f}});
  // Five stale entries against two ranges: the result must shrink to one entry per channel.
  a.pc.channel_tf.resize(5);
  EXPECT_EQ(ZOR_NN_OK, H::compute_per_channel_delta_offset(a, false));
  ASSERT_EQ(2u, a.pc.channel_tf.size());
  EXPECT_EQ(0, a.pc.channel_tf[0].offset);
  EXPECT_EQ(-13, a.pc.channel_tf[1].offset);

  zor_nn_quant s = per_channel(ZOR_NN_QUANT_TF16_PerChan, true, {{-2.0f, 1.0f}});
  EXPECT_EQ(ZOR_NN_OK, H::compute_per_channel_delta_offset(s, true));
  EXPECT_EQ(-32767, s.pc.channel_tf[0].qmin);
  // The scale comes from the full width 1 - (-2) = 3 over 65534 steps, not from twice the larger
  // magnitude.
  EXPECT_FLOAT_EQ(3.0f / 65534.0f, s.pc.channel_tf[0].scale);

  zor_nn_quant none = record(ZOR_NN_QUANT_TF8_PerChan, true);
  none.pc.channel_tf.resize(3);
  // Having no channels is valid here and clears the old entries, while the global fold below
  // refuses it.
  EXPECT_EQ(ZOR_NN_OK, H::compute_per_channel_delta_offset(none, false));
  EXPECT_TRUE(none.pc.channel_tf.empty());
  EXPECT_EQ(ZOR_NN_ERR_INVALID, H::compute_global_quant(none, false));

  zor_nn_quant g = per_channel(ZOR_NN_QUANT_TF8_PerChan, true, {{-1.0f, 0.5f}, {-0.2f, 2.0f}});
  // Folds to the smallest minimum and the largest maximum, -1 and 2, and keeps the per-channel
  // type. The symmetric call after it widens both sides to the larger magnitude, -2 to 2, and
  // takes -127 as the lower bound.
  EXPECT_EQ(ZOR_NN_OK, H::compute_global_quant(g, false));
  EXPECT_EQ(-1.0f, g.min);
  EXPECT_EQ(2.0f, g.max);
  EXPECT_EQ(ZOR_NN_QUANT_TF8_PerChan, g.type);
  EXPECT_EQ(-128, g.tf.qmin);
  EXPECT_EQ(ZOR_NN_OK, H::compute_global_quant(g, true));
  EXPECT_EQ(-2.0f, g.min);
  EXPECT_EQ(2.0f, g.max);
  EXPECT_EQ(-127, g.tf.qmin);

  // Every channel maximum at or below zero: the fold's maximum starts at FLT_MIN.
  zor_nn_quant neg = per_channel(ZOR_NN_QUANT_TF8_PerChan, true, {{-3.0f, -1.0f}});
  H::compute_global_quant(neg, false);
  EXPECT_EQ(FLT_MIN, neg.max);
}

TEST(PerChannel, ChannelToTensor) {
  const struct {
    const char* what;
    zor_nn_quant_type in_type;
    // The two scales decide the outcome. 0.0102 is 2 % above 0.010 and counts as spread; 0.0100999
    // is just under 1 % above and counts as close. Close 8-bit and 16-bit channels keep their
    // width, spread 8-bit ones move to 16 bits and spread 16-bit ones are refused. The forced rows
    // end in TF8 and warn for the large spreads; 32-bit input is refused even with equal scales.
    float scale0, scale1;
    bool force;
    unsigned int status;
    uint32_t out_type;
    int warnings;
    bool ranges_left;
  } cases[] = {
      {"8-bit spread", ZOR_NN_QUANT_TF8_PerChan, 0.010f, 0.0102f, false, ZOR_NN_OK,
       ZOR_NN_QUANT_TF16, 0, false},
      {"8-bit close", ZOR_NN_QUANT_TF8_PerChan, 0.010f, 0.0100999f, false, ZOR_NN_OK,
       ZOR_NN_QUANT_TF8, 0, false},
      {"16-bit spread", ZOR_NN_QUANT_TF16_PerChan, 0.010f, 0.0102f, false, ZOR_NN_ERR_NOT_SUPPORTED,
       ZOR_NN_QUANT_NONE, 0, false},
      {"16-bit close", ZOR_NN_QUANT_TF16_PerChan, 0.010f, 0.0100999f, false, ZOR_NN_OK,
       ZOR_NN_QUANT_TF16, 0, false},
      {"forced small", ZOR_NN_QUANT_TF8_PerChan, 0.010f, 0.01005f, true, ZOR_NN_OK,
       ZOR_NN_QUANT_TF8, 0, false},
      {"forced large", ZOR_NN_QUANT_TF8_PerChan, 0.010f, 0.015f, true, ZOR_NN_OK, ZOR_NN_QUANT_TF8,
       1, false},
      {"forced 16-bit", ZOR_NN_QUANT_TF16_PerChan, 0.010f, 0.03f, true, ZOR_NN_OK, ZOR_NN_QUANT_TF8,
       1, false},
      {"32-bit close", ZOR_NN_QUANT_TF32_PerChan, 0.010f, 0.010f, false, ZOR_NN_ERR_NOT_SUPPORTED,
       ZOR_NN_QUANT_NONE, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zor_nn_quant in = per_channel(c.in_type, true, {{-1.27f, 1.27f}, {-2.54f, 2.0f}});
    in.pc.channel_tf.resize(2);
    in.pc.channel_tf[0].scale = c.scale0;
    in.pc.channel_tf[1].scale = c.scale1;
    zor_nn_quant out;
    // The opposite of the input's signedness, so the check below proves that it is taken from the
    // input, even in the refused rows.
    out.is_signed = false;
    unsigned int status = 99;
    const std::string log =
        compiler_log_of([&] { status = H::channel_to_tensor_quant(in, out, c.force); });
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(c.out_type, out.type);
    EXPECT_EQ(c.warnings,
              count_of(log, "Forcing per-tensor quantization, may result in accuracy loss."));
    EXPECT_EQ(c.ranges_left, !out.pc.channel_range.empty());
    EXPECT_TRUE(out.is_signed);
    EXPECT_TRUE(out.pc.channel_tf.empty());
    EXPECT_EQ(2u, in.pc.channel_range.size());
    if (out.type == ZOR_NN_QUANT_TF8 || out.type == ZOR_NN_QUANT_TF16) {
      EXPECT_EQ(-2.54f, out.min);  // symmetric over the largest magnitude
      EXPECT_EQ(2.54f, out.max);
      EXPECT_EQ(0, out.tf.offset);
      EXPECT_EQ(-out.tf.qmax, out.tf.qmin);
    }
  }

  zor_nn_quant empty = record(ZOR_NN_QUANT_TF8_PerChan, true);
  zor_nn_quant out;
  EXPECT_EQ(ZOR_NN_ERR_INVALID, H::channel_to_tensor_quant(empty, out, false));
  EXPECT_EQ(ZOR_NN_QUANT_NONE, out.type);

  // Missing per-channel parameters are derived first (symmetrically) on the input itself.
  zor_nn_quant fresh = per_channel(ZOR_NN_QUANT_TF8_PerChan, true, {{-1.0f, 1.0f}, {-1.0f, 1.0f}});
  // Input and output are the same object, so the ranges have to be folded before they are cleared.
  // The derived channel_tf stays, while channel_range ends up empty.
  EXPECT_EQ(ZOR_NN_OK, H::channel_to_tensor_quant(fresh, fresh, false));
  EXPECT_EQ(2u, fresh.pc.channel_tf.size());
  EXPECT_EQ(ZOR_NN_QUANT_TF8, fresh.type);
  EXPECT_TRUE(fresh.pc.channel_range.empty());
  EXPECT_FLOAT_EQ(2.0f / 254.0f, fresh.tf.scale);
}

TEST(QuantPredicates, CompleteAndSameRange) {
  zor_nn_quant tf8 = record(ZOR_NN_QUANT_TF8, true);
  EXPECT_FALSE(H::is_quant_complete(tf8));
  zor_nn_quant done(ZOR_NN_QUANT_TF8, -1.0f, 1.0f, true, false);
  EXPECT_TRUE(H::is_quant_complete(done));
  // A valid real range is not enough: with qmin equal to qmax the record is incomplete.
  zor_nn_quant no_range = done;
  no_range.tf.qmin = no_range.tf.qmax = 0;
  EXPECT_FALSE(H::is_quant_complete(no_range));
  zor_nn_quant pc = record(ZOR_NN_QUANT_TF16_PerChan, true);
  EXPECT_FALSE(H::is_quant_complete(pc));
  // For this per-channel kind one channel range is sufficient; no scale has been computed yet.
  pc.pc.channel_range.push_back({0.0f, 1.0f});
  EXPECT_TRUE(H::is_quant_complete(pc));
  EXPECT_TRUE(H::is_quant_complete(record(ZOR_NN_QUANT_QMN8, true)));
  EXPECT_TRUE(H::is_quant_complete(record(ZOR_NN_QUANT_TF64, true)));

  zor_nn_quant tf8b = record(ZOR_NN_QUANT_TF8, true);
  EXPECT_TRUE(H::is_same_range(tf8, tf8b));   // both incomplete
  EXPECT_FALSE(H::is_same_range(tf8, done));  // one incomplete
  // The integer width does not matter for this comparison, but signedness does, and a difference
  // of 0.001 in max is enough to fail.
  zor_nn_quant other(ZOR_NN_QUANT_TF16, -1.0f, 1.0f, true, false);
  EXPECT_TRUE(H::is_same_range(done, other));  // types differ, ranges equal
  zor_nn_quant shifted(ZOR_NN_QUANT_TF8, -1.0f, 1.001f, true, false);
  EXPECT_FALSE(H::is_same_range(done, shifted));
  zor_nn_quant unsigned_done(ZOR_NN_QUANT_TF8, -1.0f, 1.0f, false, false);
  EXPECT_FALSE(H::is_same_range(done, unsigned_done));
  EXPECT_FALSE(H::is_same_range(zor_nn_quant(), zor_nn_quant()));  // NONE, NaN ranges
}

// The scale and the range are set independently and need not agree, so a row can vary the ratio of
// the scales and the output range apart.
zor_nn_quant mpk_record(zor_nn_quant_type type, float scale, float min, float max) {
  zor_nn_quant q = record(type, true);
  q.tf.scale = scale;
  q.min = min;
  q.max = max;
  return q;
}

// Expected M, P, K derived independently with single rounding at each single-precision step.
TEST(Requantiser, MultiplierShiftAndPreShift) {
  const float s8 = 6.0f / 255.0f;
  const struct {
    // a is the accumulator side and b the output. M / 2^P comes close to 2^K * a.scale / b.scale.
    // In the second row 2^-20 / 0.0235294 is about 4.05e-5, which times 2^8 is 0.010376, and 85 /
    // 2^13 is 0.010376 too.
    zor_nn_quant a, b;
    int M, P, K;
    // An accumulator overflow is reported as a warning and does not fail the call.
    bool overflow;
  } cases[] = {
      {mpk_record(ZOR_NN_QUANT_TF8, 2.0f / 255.0f, -1, 1),
       mpk_record(ZOR_NN_QUANT_TF8, 2.0f / 255.0f, -1, 1), 2, 1, 0, false},
      {mpk_record(ZOR_NN_QUANT_TF32, 0x1p-20f, -2048, 2048), mpk_record(ZOR_NN_QUANT_TF8, s8, 0, 6),
       85, 13, 8, false},
      {mpk_record(ZOR_NN_QUANT_TF16, 0.001f, 0, 0), mpk_record(ZOR_NN_QUANT_TF16, 0.5f, -100, 100),
       33, 14, 0, false},
      {mpk_record(ZOR_NN_QUANT_TF32, 0.0001f, 0, 0),
       mpk_record(ZOR_NN_QUANT_TF8, 16.0f / 255.0f, -8, 8), 209, 15, 2, false},
      {mpk_record(ZOR_NN_QUANT_TF8, 0.02f, 0, 0), mpk_record(ZOR_NN_QUANT_TF8, 0.03f, -1, 1), 21845,
       15, 0, false},
      {mpk_record(ZOR_NN_QUANT_TF32, 1e-9f, 0, 0),
       mpk_record(ZOR_NN_QUANT_TF8, 2000.0f / 255.0f, -1000, 1000), 35, 13, 25, true},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const auto& c = cases[i];
    int M = -1, P = -1, K = -1;
    unsigned int status = 99;
    const std::string log = compiler_log_of([&] { status = H::calculate_mpk(c.a, c.b, M, P, K); });
    EXPECT_EQ(ZOR_NN_OK, status) << i;
    EXPECT_EQ(c.M, M) << i;
    EXPECT_EQ(c.P, P) << i;
    EXPECT_EQ(c.K, K) << i;
    EXPECT_EQ(c.overflow ? 1 : 0, count_of(log, "warning: overflow in accumulator detected")) << i;
  }
}

// The multiplier search written with the library's ldexp and roundf: the compiler's own rounding
// must give the same M and P for every ratio of a sweep, dyadic ones (whose shifted values land on
// halves and integers) and ones with no short binary expansion.
TEST(Requantiser, MultiplierSearchRoundsAsTheLibrary) {
  for (int num = 1; num <= 4001; num += 2) {
    for (float den : {2.0f, 8.0f, 512.0f, 65536.0f, 3.0f, 7.0f, 1000.0f, 12345.0f}) {
      const float r = static_cast<float>(num) / den;
      // a / b = r: b's scale 1, a 16-bit accumulator (no pre-shift).
      const zor_nn_quant a = mpk_record(ZOR_NN_QUANT_TF16, r, 0, 0);
      const zor_nn_quant b = mpk_record(ZOR_NN_QUANT_TF8, 1.0f, -1, 1);
      int best_p = 1;
      float best_error = 0.0f;
      for (int p = 1; p <= 15; ++p) {
        const double step = std::ldexp(1.0, p);
        int m = static_cast<int>(std::roundf(static_cast<float>(step * r)));
        // M is limited to 15 bits, so a large ratio cannot use a large P: for 2000.5, P = 5 would
        // need 64016.
        if (m > 32767) m = 32767;
        const float error = std::fabs(static_cast<float>(m / step) - r);
        // The strict comparison keeps the smallest P on a tie, so a ratio of 1 gives 2 / 2^1.
        if (p == 1 || error < best_error) best_error = error, best_p = p;
      }
      // The search rounds a product narrowed to float, while the final M is rounded from the
      // double product.
      int want_m = static_cast<int>(std::round(std::ldexp(1.0, best_p) * r));
      if (want_m > 32767) want_m = 32767;
      int M = -1, P = -1, K = -1;
      ASSERT_EQ(ZOR_NN_OK, H::calculate_mpk(a, b, M, P, K)) << num << " / " << den;
      EXPECT_EQ(want_m, M) << num << " / " << den;
      EXPECT_EQ(best_p, P) << num << " / " << den;
      EXPECT_EQ(0, K) << num << " / " << den;
    }
  }
}

TEST(Requantiser, RefusesUnusableScalesAndRanges) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const zor_nn_quant good = mpk_record(ZOR_NN_QUANT_TF8, 0.01f, -1, 1);
  const struct {
    zor_nn_quant a, b;
  } cases[] = {
      {good, mpk_record(ZOR_NN_QUANT_TF8, 0.0f, -1, 1)},
      {good, mpk_record(ZOR_NN_QUANT_TF8, nan, -1, 1)},
      {good, mpk_record(ZOR_NN_QUANT_TF8, -0.01f, -1, 1)},
      {mpk_record(ZOR_NN_QUANT_TF8, 0.0f, -1, 1), good},
      {mpk_record(ZOR_NN_QUANT_TF16, nan, -1, 1), good},
      {good, mpk_record(ZOR_NN_QUANT_TF8, 0.01f, 0, 0)},      // empty range: log2(0)
      {good, mpk_record(ZOR_NN_QUANT_TF8, 0.01f, nan, nan)},  // unset range
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    // Distinct seeds that a refused call must leave untouched.
    int M = 7, P = 8, K = 9;
    EXPECT_EQ(ZOR_NN_ERR_INVALID, H::calculate_mpk(cases[i].a, cases[i].b, M, P, K)) << i;
    EXPECT_EQ(7, M);
    EXPECT_EQ(8, P);
    EXPECT_EQ(9, K);
  }
}

TEST(Requantiser, SingleValueQuantisation) {
  const zor_nn_quant q8(ZOR_NN_QUANT_TF8, -1.0f, 1.0f, false, false);  // offset -128
  const zor_nn_quant q16(ZOR_NN_QUANT_TF16, -1.0f, 1.0f, false, false);
  const struct {
    // With offset -128, 0 maps to 0 + 128 = 128. 1.0 gives about 127.5 + 128, past the top, so it
    // is capped at 255. Values beyond the range and infinity clamp the same way, and NaN becomes
    // 0.
    float value;
    uint8_t want8;
    uint16_t want16;
  } cases[] = {
      {0.0f, 128, 32768},
      {-5.0f, 0, 0},
      {5.0f, 255, 65535},
      {1.0f, 255, 65535},
      {std::numeric_limits<float>::infinity(), 255, 65535},
      {std::numeric_limits<float>::quiet_NaN(), 0, 0},
  };
  for (const auto& c : cases) {
    uint8_t o8 = 1;
    uint16_t o16 = 1;
    EXPECT_EQ(ZOR_NN_OK, H::float_to_tf_quant(q8, c.value, o8));
    EXPECT_EQ(ZOR_NN_OK, H::float_to_tf_quant(q16, c.value, o16));
    EXPECT_EQ(c.want8, o8) << c.value;
    EXPECT_EQ(c.want16, o16) << c.value;
  }
  uint8_t o8 = 9;
  // The width of the output variable must match the record's kind. A mismatch is refused and the
  // output is set to 0, not left at 9.
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, H::float_to_tf_quant(q16, 0.5f, o8));
  EXPECT_EQ(0, o8);
  uint16_t o16 = 9;
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, H::float_to_tf_quant(q8, 0.5f, o16));
  EXPECT_EQ(0, o16);
}

}  // namespace
