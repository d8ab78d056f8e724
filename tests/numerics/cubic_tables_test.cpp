#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

template <class C>
struct coeffs_of : C {
  using C::C;
  using C::mCoeff0;
  using C::mCoeff1;
  using C::mCoeff2;
  using C::mCoeff3;
};

// FNV-1a over the bits of every coefficient, segment by segment.
template <class C>
uint64_t coefficient_hash(const coeffs_of<C>& c) {
  uint64_t h = 14695981039346656037ull;
  auto add = [&h](float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    for (int b = 0; b < 4; ++b) {
      h ^= (bits >> (8 * b)) & 0xFFu;
      h *= 1099511628211ull;
    }
  };
  for (size_t s = 0; s < c.mCoeff0.size(); ++s) {
    add(c.mCoeff0[s]);
    add(c.mCoeff1[s]);
    add(c.mCoeff2[s]);
    add(c.mCoeff3[s]);
  }
  return h;
}

struct setting {
  int kind;  // 0 sigmoid, 1 tanh, 2 swish, 3 hswish, 4.. leaky ReLU of the slopes below
  uint32_t version;
  int in_bits;
  float in_lo, in_hi;
  int out_bits;
  bool out_signed;
  bool clipped;  // output range half of what the function reaches
};

const float kSlopes[] = {0.1f, 0.2f, 0.5f, -0.5f};

std::string describe(const setting& s) {
  char text[160];
  std::snprintf(text, sizeof text, "kind %d hw %u in %d [%g, %g] out %d %s%s", s.kind, s.version,
                s.in_bits, s.in_lo, s.in_hi, s.out_bits, s.out_signed ? "signed" : "unsigned",
                s.clipped ? " clipped" : "");
  return text;
}

// The output range is what the function reaches over the input range (or half of it); the hash
// is 0 when the table cannot be generated.
template <class C>
uint64_t table_hash(coeffs_of<C>& c, const setting& s, unsigned* status) {
  float lo = 1e30f, hi = -1e30f;
  for (int i = 0; i <= 1000; ++i) {
    const float y =
        c.original_func(s.in_lo + (s.in_hi - s.in_lo) * static_cast<float>(i) / 1000.0f);
    lo = std::min(lo, y);
    hi = std::max(hi, y);
  }
  if (s.clipped) {
    lo *= 0.5f;
    hi *= 0.5f;
  }
  if (hi - lo < 1e-3f) hi = lo + 1e-3f;
  const float out_levels = s.out_bits == 8 ? 255.0f : 65535.0f;
  c.set_output_info(lo, hi, (hi - lo) / out_levels, 0, s.out_bits, s.out_signed);
  const float peak = std::max(std::fabs(s.in_lo), std::fabs(s.in_hi));
  const float in_scale = s.in_bits == 16 ? peak / 32768.0f : std::ldexp(1.0f, -12);
  c.set_input_info(s.in_lo, s.in_hi, in_scale, s.in_bits);
  *status = c.generate();
  return *status == 0 ? coefficient_hash(c) : 0;
}

template <class C, class... Args>
uint64_t fit_as(const setting& s, unsigned* status, Args... args) {
  coeffs_of<C> c(args...);
  return table_hash(c, s, status);
}

uint64_t run(const setting& s, unsigned* status) {
  npu_hw::init(static_cast<npu_version>(s.version), false);
  switch (s.kind) {
    case 0:
      return fit_as<zor_nn_cubic_sigmoid>(s, status);
    case 1:
      return fit_as<zor_nn_cubic_tanh>(s, status);
    case 2:
      return fit_as<zor_nn_cubic_swish>(s, status);
    case 3:
      return fit_as<zor_nn_cubic_hswish>(s, status);
    default:
      return fit_as<zor_nn_cubic_leakyrelu>(s, status, kSlopes[s.kind - 4]);
  }
}

// The settings of one activation kind on one hardware generation, in a fixed order.
std::vector<setting> family(int kind, uint32_t version) {
  const float ranges[][2] = {
      {-8.0f, 8.0f}, {-6.0f, 6.0f}, {-16.0f, 16.0f}, {-1.0f, 1.0f}, {-3.0f, 5.0f}};
  std::vector<setting> out;
  for (int in_bits : {16, 32})
    for (const auto& r : ranges)
      for (int out_kind = 0; out_kind < 3; ++out_kind)
        for (bool clipped : {false, true})
          out.push_back(
              {kind, version, in_bits, r[0], r[1], out_kind == 2 ? 16 : 8, out_kind != 0, clipped});
  return out;
}

struct family_tables {
  uint64_t hash;          // over the coefficient hashes of the settings that converge
  uint64_t failing_mask;  // bit i: setting i of the family did not converge
};

// Only settings outside `skip` enter the hash.
family_tables fit_family(int kind, uint32_t version, uint64_t skip, std::string* failures) {
  const std::vector<setting> all = family(kind, version);
  family_tables t = {14695981039346656037ull, 0};
  for (size_t i = 0; i < all.size(); ++i) {
    unsigned status = 0;
    testing::internal::CaptureStdout();
    const uint64_t h = run(all[i], &status);
    const std::string log = testing::internal::GetCapturedStdout();
    if (status != 0) {
      t.failing_mask |= 1ull << i;
      *failures += describe(all[i]) + ": " + log;
    }
    if (status != 0 || (skip >> i & 1u) != 0) continue;
    t.hash = (t.hash ^ h) * 1099511628211ull;
  }
  return t;
}

class CubicTables : public testing::Test {
 protected:
  void TearDown() override { npu_hw::init(NPU_VERSION_1_1, false); }
};

// Coefficients of every activation kind as the fitter gave them before it learnt to leave a
// coefficient at its bound: every fit that converged then must give the same bits now, and the
// fits that did not must converge.
TEST_F(CubicTables, ConvergedFitsKeepTheirCoefficients) {
  struct expected {
    int kind;
    uint32_t version;
    uint64_t hash;
    uint64_t failed_before;
  };
  const expected families[] = {
      {0, NPU_VERSION_1_1, 0x3e672cfd4130001eull, 0x0000000000000000ull},
      {0, NPU_VERSION_2_0, 0x1ca9803664795adeull, 0x0000000000000000ull},
      {1, NPU_VERSION_1_1, 0x65a8d0132ee7e816ull, 0x0000000000000000ull},
      {1, NPU_VERSION_2_0, 0x4f7f13cf9ef83947ull, 0x0000000000000000ull},
      {2, NPU_VERSION_1_1, 0xa34b0bb8492cbfcfull, 0x0000000000000000ull},
      {2, NPU_VERSION_2_0, 0x0faa6430f27e5ab7ull, 0x0000000000000000ull},
      {3, NPU_VERSION_1_1, 0x42dc27d7736d6dacull, 0x0000000000000000ull},
      {3, NPU_VERSION_2_0, 0xc6f828817d9a7e9aull, 0x0000000000000000ull},
      {4, NPU_VERSION_1_1, 0xec647eb09c0ee209ull, 0x0000000000000000ull},
      {4, NPU_VERSION_2_0, 0x8723b78b5fe75fadull, 0x0000000000000000ull},
      {5, NPU_VERSION_1_1, 0x2c75502e8cb1c08eull, 0x0000000000000000ull},
      {5, NPU_VERSION_2_0, 0xfaa6453cb29b4824ull, 0x0000000000000000ull},
      {6, NPU_VERSION_1_1, 0x14b0997b7e5fffcdull, 0x0000000000000000ull},
      {6, NPU_VERSION_2_0, 0x004c72d3db6ba209ull, 0x0000000000000000ull},
      {7, NPU_VERSION_1_1, 0x05264d3d43d1fa6dull, 0x0000c35c00c30830ull},
      {7, NPU_VERSION_2_0, 0x517e6dfa078db035ull, 0x003fa80a80c30030ull},
  };
  for (const expected& e : families) {
    SCOPED_TRACE(testing::Message() << "kind " << e.kind << " hw " << e.version);
    std::string failures;
    const family_tables t = fit_family(e.kind, e.version, e.failed_before, &failures);
    EXPECT_EQ(e.hash, t.hash);
    EXPECT_EQ(0u, t.failing_mask) << failures;
  }
}

// Settings where a coefficient's optimum lies exactly on its bound: hardware 2.0, 16-bit output,
// 32-bit input of scale 2^-12 over -16..16.
TEST_F(CubicTables, OptimaOnABoundConverge) {
  npu_hw::init(NPU_VERSION_2_0, false);
  const float scale = std::ldexp(1.0f, -12);
  zor_nn_cubic_hswish hswish;
  hswish.set_output_info(-8.0f, 8.0f, 16.0f / 65535, 0, 16, true);
  zor_nn_cubic_leakyrelu half(0.5f);
  half.set_output_info(-4.0f, 4.0f, 8.0f / 65535, 0, 16, true);
  zor_nn_cubic_leakyrelu tenth(0.1f);
  tenth.set_output_info(-1.0f, 1.0f, 2.0f / 65535, 0, 16, true);
  zor_nn_cubic_base* const cases[] = {&hswish, &half, &tenth};
  for (zor_nn_cubic_base* c : cases) {
    SCOPED_TRACE(c->get_func_type());
    c->set_input_info(-16.0f, 16.0f, scale, 32);
    testing::internal::CaptureStdout();
    const unsigned status = c->generate();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ZOR_NN_OK, status);
    EXPECT_EQ("", log);
  }
}

}  // namespace
