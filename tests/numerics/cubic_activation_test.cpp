/*
 * Tests the cubic approximations of activation functions, from quantisation parameters through to
 * the packed coefficient table. A test selects the hardware generation, constructs a function
 * object, gives it output and input ranges, calls generate and then inspects the derived fields or
 * descriptors. The generation has to be set before construction, because constructing an object
 * also sets the table dimensions shared by all of them. Generated tables are decoded again here
 * and evaluated against independent formulas, so packing, segment order and normalisation are
 * checked together.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "npu_hw.h"
#include "zor_nn_cubic_hswish.h"
#include "zor_nn_cubic_leakyrelu.h"
#include "zor_nn_cubic_sigmoid.h"
#include "zor_nn_cubic_swish.h"
#include "zor_nn_cubic_tanh.h"
#include "zor_nn_status.h"

namespace {

// Opens the derived fields of an approximation object to the tests.
template <class C>
struct probe : C {
  using C::C;
  using C::mApproxMax;
  using C::mApproxMin;
  using C::mApproxStep;
  using C::mCenter;
  using C::mCoeff0;
  using C::mCoeff1;
  using C::mCoeff2;
  using C::mCoeff3;
  using C::mGen1;
  using C::mGen2;
  using C::mInputMultiplier;
  using C::mInputShift;
  using C::mLut1;
  using C::mNorm;
  using C::mOutputHwOffset;
  using C::mOutputShift;
  using C::pack_lut1;
};

// Changes process-wide state, so it affects every object constructed afterwards.
void set_version(uint32_t v) { npu_hw::init(static_cast<npu_version>(v), false); }

// Returns to generation 1.1 after each test, so that one which selected 2.0 does not pass it on to
// tests that select none.
class CubicActivation : public testing::Test {
 protected:
  void TearDown() override { set_version(NPU_VERSION_1_1); }
};

// Decodes one packed LUT1 entry into its four coefficients.
void decode(const std::vector<uint8_t>& lut, size_t seg, double c[4]) {
  // Assembles the entry from its highest byte down, since byte 0 holds the least significant bits.
  uint64_t e = 0;
  for (int b = 7; b >= 0; --b) e = (e << 8) | lut[seg * 8 + b];
  // Extracts a two's complement field and extends its sign by hand: in 15 bits, raw 0x4000 has the
  // top bit set and becomes 16384 - 32768 = -16384.
  auto field = [&](int lo, int bits) {
    int64_t v = static_cast<int64_t>((e >> lo) & ((uint64_t(1) << bits) - 1));
    if (v & (int64_t(1) << (bits - 1))) v -= int64_t(1) << bits;
    return v;
  };
  // The widths 18 + 16 + 15 + 15 fill the 64 bits exactly. The divisors give the first two
  // coefficients the range [-1, 1) and the last two only [-0.5, 0.5).
  c[0] = field(0, 18) / 131072.0;
  c[1] = field(18, 16) / 32768.0;
  c[2] = field(34, 15) / 32768.0;
  c[3] = field(49, 15) / 32768.0;
}

// The 8-bit range 0..1 grows by one step of 1/256 to 0..1.00390625. Its middle is 0.501953125, and
// 2 divided by its width is the factor that maps it onto -1..1. The 16-bit range is used
// unwidened, giving 0.5 and 2.
TEST_F(CubicActivation, OutputNormalisationWidensEightBitRanges) {
  probe<zor_nn_cubic_sigmoid> s;
  s.set_output_info(0.0f, 1.0f, 1.0f / 256, -128, 8, false);
  s.init_func();
  EXPECT_EQ(0.501953125f, s.mCenter);
  EXPECT_EQ(2.0f / 1.00390625f, s.mNorm);
  EXPECT_FLOAT_EQ(1.9922179f, s.mNorm);

  s.set_output_info(0.0f, 1.0f, 1.0f / 65536, 0, 16, false);
  s.init_func();
  EXPECT_EQ(0.5f, s.mCenter);
  EXPECT_EQ(2.0f, s.mNorm);
}

// For 32-bit input the shift is the bits needed for the largest step count, less 15 on 1.1 and
// less 14 on 2.0, and not below 0. For example, 100000 steps need 17 bits, giving 2 and 3. The
// 16-bit input keeps shift 0 and uses the multiplier on both generations.
TEST_F(CubicActivation, InputShiftAndMultiplier) {
  struct input_case {
    uint32_t version;
    int bits;
    float max_steps;
    int shift;
    int multiplier;
  };
  const input_case cases[] = {
      {NPU_VERSION_2_0, 32, 100000.0f, 3, 0},      {NPU_VERSION_1_1, 32, 100000.0f, 2, 32767},
      {NPU_VERSION_2_0, 32, 65535.0f, 2, 0},       {NPU_VERSION_1_1, 32, 65535.0f, 1, 32767},
      {NPU_VERSION_2_0, 32, 65536.0f, 2, 0},       {NPU_VERSION_1_1, 32, 65536.0f, 1, 32767},
      {NPU_VERSION_2_0, 32, 1000.0f, 0, 0},        {NPU_VERSION_1_1, 32, 1000.0f, 0, 32767},
      {NPU_VERSION_2_0, 32, 0.0f, 0, 0},           {NPU_VERSION_1_1, 32, 0.0f, 0, 32767},
      {NPU_VERSION_2_0, 32, 2147483648.0f, 17, 0}, {NPU_VERSION_1_1, 32, 2147483648.0f, 16, 32767},
      {NPU_VERSION_2_0, 16, 100000.0f, 0, 32767},  {NPU_VERSION_1_1, 16, 100000.0f, 0, 32767},
  };
  for (const input_case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "hw " << c.version << " bits " << c.bits << " steps " << c.max_steps);
    set_version(c.version);
    probe<zor_nn_cubic_tanh> t;
    const float scale = 0.5f;
    // The minimum has half the magnitude of the maximum, so the maximum alone determines the step
    // count: max / scale = max_steps.
    t.set_input_info(-c.max_steps * scale * 0.5f, c.max_steps * scale, scale, c.bits);
    ASSERT_EQ(ZOR_NN_OK, t.preprocess_input_info());
    EXPECT_EQ(c.shift, t.mInputShift);
    EXPECT_EQ(c.multiplier, t.mInputMultiplier);
    // The table spans 2^L steps of the approximation step whatever the generation.
    EXPECT_EQ(-t.mApproxMin, std::ldexp(static_cast<double>(t.mApproxStep),
                                        c.version == NPU_VERSION_1_1 ? 20 : 21));
  }

  // With 16-bit input the table's span follows the scale and not the range of -1..1 given here.
  // The step is 32769 / 2^20 = 0.03125095, and the maximum lies one step below 32769.
  set_version(NPU_VERSION_1_1);
  probe<zor_nn_cubic_sigmoid> s;
  s.set_input_info(-1.0f, 1.0f, 1.0f, 16);
  ASSERT_EQ(ZOR_NN_OK, s.preprocess_input_info());
  EXPECT_FLOAT_EQ(0.031250954f, s.mApproxStep);
  EXPECT_EQ(-32769.0f, s.mApproxMin);
  EXPECT_FLOAT_EQ(32768.969f, s.mApproxMax);
}

// The hardware and reference descriptors may differ for the same settings. On 1.1 with 16-bit
// input the reference shift is 8 smaller. On 2.0 with 16-bit input and 8-bit output the shifts
// agree, but the hardware offset is the reference offset times 256, minus 128: -128 becomes -32768
// - 128 = -32896.
TEST_F(CubicActivation, OutputShiftOffsetAndReferenceDescriptor) {
  struct output_case {
    uint32_t version;
    int out_bits;
    int in_bits;
    bool is_signed;
    int shift, offset, ref_shift, ref_offset;
  };
  const output_case cases[] = {
      {NPU_VERSION_1_1, 8, 16, true, 16, 0, 8, 0},
      {NPU_VERSION_1_1, 8, 16, false, 16, -128, 8, -128},
      {NPU_VERSION_1_1, 8, 32, true, 8, 0, 8, 0},
      {NPU_VERSION_1_1, 8, 32, false, 8, -128, 8, -128},
      {NPU_VERSION_1_1, 16, 16, true, 0, 0, -8, 0},
      {NPU_VERSION_1_1, 16, 32, false, 0, -32768, 0, -32768},
      {NPU_VERSION_2_0, 8, 32, true, 8, 0, 8, 0},
      {NPU_VERSION_2_0, 8, 32, false, 8, -128, 8, -128},
      {NPU_VERSION_2_0, 8, 16, true, 8, -128, 8, 0},
      {NPU_VERSION_2_0, 8, 16, false, 8, -32896, 8, -128},
      {NPU_VERSION_2_0, 16, 16, true, 0, 0, 0, 0},
      {NPU_VERSION_2_0, 16, 32, false, 0, -32768, 0, -32768},
  };
  for (const output_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "hw " << c.version << " out " << c.out_bits << " in "
                                    << c.in_bits << (c.is_signed ? " signed" : " unsigned"));
    set_version(c.version);
    probe<zor_nn_cubic_sigmoid> s;
    s.set_output_info(0.0f, 1.0f, 1.0f / 256, 0, c.out_bits, c.is_signed);
    s.set_input_info(-8.0f, 8.0f, 8.0f / 32768, c.in_bits);
    ASSERT_EQ(ZOR_NN_OK, s.generate());
    npu_cubic_descriptor d;
    cref_cubic_descriptor r;
    ASSERT_EQ(ZOR_NN_OK, s.get_npu_cubic_descriptor(&d));
    ASSERT_EQ(ZOR_NN_OK, s.get_cref_cubic_descriptor(&r));
    EXPECT_EQ(c.shift, d.output_shift);
    EXPECT_EQ(c.offset, d.output_offset);
    EXPECT_EQ(c.ref_shift, r.output_shift);
    EXPECT_EQ(c.ref_offset, r.output_offset);
    EXPECT_EQ(1, d.output_multiplier);
    EXPECT_EQ(0, d.reserved);
    EXPECT_EQ(s.mInputShift, d.input_shift);
    EXPECT_EQ(s.mInputMultiplier, r.input_multiplier);
    // The start value -1 can't pass for a real shift, so k must really have been written.
    int m = 0, p = 0, k = -1;
    ASSERT_EQ(ZOR_NN_OK, s.get_m_p_k(&m, &p, &k));
    EXPECT_EQ(1, m);
    EXPECT_EQ(c.shift, p);
    EXPECT_EQ(d.input_shift, k);
  }
}

// Failing on the input side must not stop the output shift and offset from being derived. They
// match the 16-bit input row for 2.0 above, and the descriptor can still be fetched, with a null
// lut1 because no table was built.
TEST_F(CubicActivation, UnsupportedInputWidthStillDerivesOutputParameters) {
  set_version(NPU_VERSION_2_0);
  probe<zor_nn_cubic_sigmoid> s;
  s.set_output_info(0.0f, 1.0f, 1.0f / 256, 0, 8, false);
  s.set_input_info(-8.0f, 8.0f, 1.0f / 16, 8);
  // The failure is reported on stdout as well as by the status, so the output is captured and
  // searched.
  testing::internal::CaptureStdout();
  EXPECT_EQ(6u, s.generate());
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find(
                                   "cubic input quantization cannot be done."));
  EXPECT_EQ(8, s.mOutputShift);
  EXPECT_EQ(-32896, s.mOutputHwOffset);
  npu_cubic_descriptor d;
  ASSERT_EQ(ZOR_NN_OK, s.get_npu_cubic_descriptor(&d));
  EXPECT_EQ(nullptr, d.lut1);

  EXPECT_EQ(ZOR_NN_ERR_INVALID, s.get_npu_cubic_descriptor(nullptr));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, s.get_cref_cubic_descriptor(nullptr));
  int m, p;
  EXPECT_EQ(ZOR_NN_ERR_INVALID, s.get_m_p_k(&m, &p, nullptr));
}

// Values at or beyond a field's upper limit saturate: 1.0 in the 18-bit field becomes 131071, and
// 0.5 in a 15-bit field becomes 16383. In the third case 0.25 is 8192, or bit 13; placed at offset
// 18 it lands on bit 31, the 0x80 of byte 3. NaN packs as 0.
TEST_F(CubicActivation, PacksEntriesLeastSignificantByteFirst) {
  struct pack_case {
    float c[4];
    uint8_t bytes[8];
  };
  const pack_case cases[] = {
      {{1.0f, 1.0f, 0.5f, 0.5f}, {0xFF, 0xFF, 0xFD, 0xFF, 0xFD, 0xFF, 0xFE, 0x7F}},
      {{-1.0f, -1.0f, -0.5f, -0.5f}, {0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x01, 0x80}},
      {{0.5f, 0.25f, -0.125f, 0.0f}, {0x00, 0x00, 0x01, 0x80, 0x00, 0xC0, 0x01, 0x00}},
      {{-0.0000038f, 0.0f, 0.0f, 0.0f}, {0, 0, 0, 0, 0, 0, 0, 0}},  // truncated, not rounded down
      {{NAN, 0.0f, 0.0f, 0.0f}, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  probe<zor_nn_cubic_sigmoid> s;
  // Read only after the object above exists, since its constructor sets the entry count.
  const size_t n = static_cast<size_t>(zor_nn_cubic_base::LUT1_ITEM_NUM);
  for (const pack_case& c : cases) {
    s.reset_luts();
    // Every segment gets the same coefficients, so comparing the first entry is enough for the
    // bytes, while the size check covers the entry count and catches leftovers from the previous
    // case.
    s.mCoeff0.assign(n, c.c[0]);
    s.mCoeff1.assign(n, c.c[1]);
    s.mCoeff2.assign(n, c.c[2]);
    s.mCoeff3.assign(n, c.c[3]);
    ASSERT_EQ(ZOR_NN_OK, s.pack_lut1());
    ASSERT_EQ(n * 8, s.mLut1.size());
    EXPECT_EQ(std::vector<uint8_t>(c.bytes, c.bytes + 8),
              std::vector<uint8_t>(s.mLut1.begin(), s.mLut1.begin() + 8))
        << c.c[0] << " " << c.c[1] << " " << c.c[2] << " " << c.c[3];
  }
}

// Evaluates the packed table the way the accelerator indexes it and compares with an independent
// form of the function.
template <class C, class F>
double max_table_error(C& cubic, float in_min, float in_max, F ref) {
  // The table covers [-a, a) in n equal segments, and x must stay inside that interval: at x = a
  // the segment would be n, one past the last entry.
  const std::vector<uint8_t>& lut = cubic.mLut1;
  const int n = zor_nn_cubic_base::LUT1_ITEM_NUM;
  const double a = -static_cast<double>(cubic.mApproxMin);
  const double width = 2.0 * a / n;
  double worst = 0.0;
  for (int i = 0; i <= 400; ++i) {
    const double x = in_min + (in_max - in_min) * i / 400.0;
    // Floor, not truncation, keeps t in [0, 1) for negative inputs too. With a = 8 and n = 32 the
    // width is 0.5, so x = -0.2 gives segment -1 and t = 0.6, and the segment then wraps to 31.
    int seg = static_cast<int>(std::floor(x / width));
    const double t = x / width - seg;
    if (seg < 0) seg += n;  // negative inputs live in the upper half of the table
    double c[4];
    decode(lut, static_cast<size_t>(seg), c);
    const double y = c[0] + c[1] * t + c[2] * t * t + c[3] * t * t * t;
    // Undoes the output normalisation, as the table holds (value - centre) * norm.
    const double real = y / cubic.mNorm + cubic.mCenter;
    const double err = std::fabs(real - ref(x));
    if (!(err <= worst)) worst = err;  // NaN included
  }
  return worst;
}

// Runs on both generations: 32 entries of 8 bytes make 256 bytes on 1.1, and 64 entries make 512
// on 2.0. The sigmoid may be off by less than one 8-bit output step.
TEST_F(CubicActivation, GeneratedTablesFollowTheFunction) {
  for (uint32_t version : {NPU_VERSION_1_1, NPU_VERSION_2_0}) {
    SCOPED_TRACE(testing::Message() << "hw " << version);
    set_version(version);
    probe<zor_nn_cubic_sigmoid> sig;
    sig.set_output_info(0.0f, 1.0f, 1.0f / 256, -128, 8, false);
    sig.set_input_info(-8.0f, 8.0f, 8.0f / 32768, 16);
    ASSERT_EQ(ZOR_NN_OK, sig.generate());
    EXPECT_EQ(static_cast<size_t>(zor_nn_cubic_base::LUT1_BYTESIZE), sig.mLut1.size());
    EXPECT_EQ(version == NPU_VERSION_1_1 ? 256u : 512u, sig.mLut1.size());
    npu_cubic_descriptor d;
    ASSERT_EQ(ZOR_NN_OK, sig.get_npu_cubic_descriptor(&d));
    EXPECT_EQ(nullptr, d.lut0);
    // The descriptor points at the object's own table rather than a copy, so the object must
    // outlive it.
    EXPECT_EQ(&sig.mLut1, d.lut1);
    EXPECT_LT(
        max_table_error(sig, -8.0f, 8.0f, [](double x) { return 1.0 / (1.0 + std::exp(-x)); }),
        1.0 / 256);

    probe<zor_nn_cubic_hswish> hs;
    // The lower limit is the function's minimum, -1.5 * 1.5 / 6 = -0.375. The tolerance of 0.01
    // below is about a hundred of these 16-bit steps.
    hs.set_output_info(-0.375f, 6.0f, 6.375f / 65535, 0, 16, true);
    hs.set_input_info(-6.0f, 6.0f, 6.0f / 32768, 16);
    ASSERT_EQ(ZOR_NN_OK, hs.generate());
    auto hswish = [](double x) { return x * std::min(std::max(x + 3.0, 0.0), 6.0) / 6.0; };
    EXPECT_LT(max_table_error(hs, -6.0f, 6.0f, hswish), 0.01);

    // A second generate rebuilds the tables instead of appending.
    ASSERT_EQ(ZOR_NN_OK, hs.generate());
    EXPECT_EQ(static_cast<size_t>(zor_nn_cubic_base::LUT1_BYTESIZE), hs.mLut1.size());
  }
}

// In float, exp(2x) overflows once x passes about 44.4, and a quotient of two infinities would be
// NaN. Both 50 and the sampled stretch from 48 to 127 lie beyond that point, and the error there
// must stay below one output step of 2/255.
TEST_F(CubicActivation, TanhStaysFiniteWhereTheExponentialOverflows) {
  probe<zor_nn_cubic_tanh> t;
  EXPECT_EQ(1.0f, t.original_func(50.0f));
  EXPECT_EQ(-1.0f, t.original_func(-50.0f));
  EXPECT_FLOAT_EQ(std::tanh(0.5f), t.original_func(0.5f));

  // Inputs up to about 128: the upper segments lie where expf(2x) is infinite and must still
  // hold the saturated value.
  t.set_output_info(-1.0f, 1.0f, 2.0f / 255, 0, 8, true);
  t.set_input_info(-128.0f, 128.0f, 128.0f / 32768, 16);
  ASSERT_EQ(ZOR_NN_OK, t.generate());
  auto tanh_ref = [](double x) { return std::tanh(x); };
  EXPECT_LT(max_table_error(t, 48.0f, 127.0f, tanh_ref), 2.0 / 255);
  EXPECT_LT(max_table_error(t, -127.0f, -48.0f, tanh_ref), 2.0 / 255);
}

// A bound lies where the function comes within half an output step of its limit. For sigmoid with
// step 1/256 that is ln(511) = 6.236, and for tanh with step 2/255 it is ln(509) / 2 = 3.116. With
// a step as wide as the whole output range the formula gives 0, and the range is left as it was.
TEST_F(CubicActivation, RangeTweaksOnlyNarrow) {
  using tweak_fn = unsigned (*)(float, float*, float*);
  struct tweak_case {
    const char* name;
    tweak_fn fn;
    float step;
    float want_min, want_max;
  };
  const tweak_case cases[] = {
      {"sigmoid 1/256", zor_nn_cubic_sigmoid::tweak_input_range, 1.0f / 256, -6.2363696f,
       6.2363696f},
      {"sigmoid 1", zor_nn_cubic_sigmoid::tweak_input_range, 1.0f, -10.0f, 10.0f},
      {"tanh 2/255", zor_nn_cubic_tanh::tweak_input_range, 2.0f / 255, -3.116224f, 3.116224f},
      {"tanh 2", zor_nn_cubic_tanh::tweak_input_range, 2.0f, -10.0f, 10.0f},
      {"leakyrelu", zor_nn_cubic_leakyrelu::tweak_input_range, 0.1f, -10.0f, 10.0f},
  };
  for (const tweak_case& c : cases) {
    float lo = -10.0f, hi = 10.0f;
    EXPECT_EQ(ZOR_NN_OK, c.fn(c.step, &lo, &hi)) << c.name;
    EXPECT_FLOAT_EQ(c.want_min, lo) << c.name;
    EXPECT_FLOAT_EQ(c.want_max, hi) << c.name;
  }

  // Only the minimum moves here. The expected swish bounds are whole numbers: at -5 the value is
  // -0.033, within half of step 0.1, while at -4 it is -0.072. The bound stops at -20 for tiny
  // steps. For hswish it is the lower root of x(x + 3) / 6 = -step / 2; at 0.75 that is the
  // minimum itself, -1.5, and any larger step drops the negative side entirely.
  const tweak_case lower_bound_cases[] = {
      {"swish 0.1", zor_nn_cubic_swish::tweak_input_range, 0.1f, -5.0f, 100.0f},
      {"swish 0.02", zor_nn_cubic_swish::tweak_input_range, 0.02f, -7.0f, 100.0f},
      {"swish 0.6", zor_nn_cubic_swish::tweak_input_range, 0.6f, 0.0f, 100.0f},
      {"swish 1e-9", zor_nn_cubic_swish::tweak_input_range, 1e-9f, -20.0f, 100.0f},
      {"hswish 0.1", zor_nn_cubic_hswish::tweak_input_range, 0.1f, -2.896424f, 100.0f},
      {"hswish 0.75", zor_nn_cubic_hswish::tweak_input_range, 0.75f, -1.5f, 100.0f},
      {"hswish 0.76", zor_nn_cubic_hswish::tweak_input_range, 0.76f, 0.0f, 100.0f},
  };
  for (const tweak_case& c : lower_bound_cases) {
    float lo = -100.0f, hi = 100.0f;
    EXPECT_EQ(ZOR_NN_OK, c.fn(c.step, &lo, &hi)) << c.name;
    EXPECT_FLOAT_EQ(c.want_min, lo) << c.name;
    EXPECT_EQ(c.want_max, hi) << c.name;
  }
  float lo = -1.0f, hi = 1.0f;
  zor_nn_cubic_swish::tweak_input_range(0.1f, &lo, &hi);
  EXPECT_EQ(-1.0f, lo);  // already inside the bound
}

// Works back from an output range to the inputs that produce it. Leaky slope 0.1 gives -1 / 0.1 =
// -10. With slope -0.5 the negative inputs yield positive outputs, so the upper limit sets the
// minimum: 6 / -0.5 = -12. Slope 0 can't be inverted. Both swish variants solve x(x + 3) / 6 = y,
// so 0.5 gives 0.7912878, and outputs wholly below -0.375 have no solution.
TEST_F(CubicActivation, InputRangeSpeculation) {
  struct range_case {
    const char* name;
    zor_nn_cubic_base* cubic;
    float out_min, out_max, out_scale;
    unsigned status;
    float want_min, want_max;
  };
  zor_nn_cubic_leakyrelu leaky(0.1f), leaky_neg(-0.5f), leaky_flat(0.0f);
  zor_nn_cubic_swish swish;
  zor_nn_cubic_hswish hswish;
  zor_nn_cubic_sigmoid sigmoid;
  const range_case cases[] = {
      {"leaky 0.1", &leaky, -1.0f, 6.0f, 0.1f, ZOR_NN_OK, -10.0f, 6.0f},
      {"leaky -0.5", &leaky_neg, -1.0f, 6.0f, 0.1f, ZOR_NN_OK, -12.0f, 6.0f},
      {"leaky 0", &leaky_flat, -1.0f, 6.0f, 0.1f, ZOR_NN_ERR_INVALID, 77.0f, 77.0f},
      {"swish", &swish, 0.5f, 6.0f, 0.01f, ZOR_NN_OK, 0.7912878f, 6.0f},
      {"hswish", &hswish, 0.5f, 6.0f, 0.01f, ZOR_NN_OK, 0.7912878f, 6.0f},
      {"hswish wide", &hswish, -0.375f, 6.0f, 0.1f, ZOR_NN_OK, -2.896424f, 6.0f},
      {"swish negative", &swish, -0.3f, -0.2f, 1.0f, ZOR_NN_OK, 0.0f, -0.47530496f},
      {"swish too low", &swish, -0.5f, -0.4f, 0.01f, ZOR_NN_ERR_INVALID, 77.0f, 77.0f},
      {"sigmoid", &sigmoid, 0.0f, 1.0f, 1.0f / 256, ZOR_NN_OK, -6.2363696f, 6.2363696f},
  };
  for (const range_case& c : cases) {
    c.cubic->set_output_info(c.out_min, c.out_max, c.out_scale, 0, 8, false);
    // On refusal both values must still be 77, so the limits may be written only after success is
    // certain.
    float lo = 77.0f, hi = 77.0f;
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.status, c.cubic->speculate_input_range(&lo, &hi)) << c.name;
    const std::string log = testing::internal::GetCapturedStdout();
    // A message is expected exactly when the call fails; success has to stay silent.
    EXPECT_EQ(c.status != 0, !log.empty()) << c.name << ": " << log;
    EXPECT_FLOAT_EQ(c.want_min, lo) << c.name;
    EXPECT_FLOAT_EQ(c.want_max, hi) << c.name;
  }

  // The shared quadratic before the swish tweak raises the minimum.
  swish.set_output_info(-0.3f, -0.2f, 1.0f, 0, 8, false);
  float lo = 0.0f, hi = 0.0f;
  // The qualified call bypasses the override and shows the range before narrowing. Both limits are
  // roots for the output -0.2, which the curve passes on either side of its minimum.
  ASSERT_EQ(ZOR_NN_OK, swish.zor_nn_cubic_swish_base::speculate_input_range(&lo, &hi));
  EXPECT_FLOAT_EQ(-2.5246952f, lo);
  EXPECT_FLOAT_EQ(-0.47530496f, hi);

  // Slopes of exactly -1 and 1 are accepted, and the next float above 1 is already refused.
  EXPECT_TRUE(zor_nn_cubic_leakyrelu::cubicable(false, 0.0f, 0.0f, -1.0f));
  EXPECT_TRUE(zor_nn_cubic_leakyrelu::cubicable(true, 0.0f, 0.0f, 1.0f));
  EXPECT_FALSE(zor_nn_cubic_leakyrelu::cubicable(false, 0.0f, 0.0f, 1.0000001f));
}

// The table dimensions are static and follow the latest construction, while the generation flags
// belong to each object. After the second construction the first object still has mGen1 set but
// sees 64 entries, so finish with an object before constructing one for another generation.
TEST_F(CubicActivation, LastConstructionDecidesTheTableSize) {
  set_version(NPU_VERSION_1_1);
  probe<zor_nn_cubic_swish> first;
  EXPECT_EQ(32, zor_nn_cubic_base::LUT1_ITEM_NUM);
  set_version(NPU_VERSION_2_0);
  probe<zor_nn_cubic_leakyrelu> second(0.2f);
  EXPECT_EQ(64, zor_nn_cubic_base::LUT1_ITEM_NUM);
  EXPECT_EQ(22, zor_nn_cubic_base::APPROXIMATION_INPUT_BITLEN);
  EXPECT_EQ(512, zor_nn_cubic_base::LUT1_BYTESIZE);
  EXPECT_TRUE(first.mGen1);
  EXPECT_FALSE(first.mGen2);
  EXPECT_TRUE(second.mGen2);
  EXPECT_EQ(ZOR_NN_CUBIC_SWISH, first.get_func_type());
  EXPECT_EQ(ZOR_NN_CUBIC_LEAKYRELU, second.get_func_type());
}

}  // namespace
