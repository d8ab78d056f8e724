#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "npu_hw.h"
#include "zor_nn_cubic_base.h"
#include "zor_nn_cubic_lut1_gen.h"
#include "zor_nn_cubic_sigmoid.h"

namespace {

using md = zor_nn_matrix<double>;

const double kLo[4] = {-1.0, -1.0, -0.5, -0.5};
const double kHi[4] = {1.0, 1.0, 0.5, 0.5};

// An approximation object whose target and table bounds the test chooses; it records every
// position it is sampled at.
class scripted_cubic : public zor_nn_cubic_base {
 public:
  explicit scripted_cubic(std::function<float(float)> f, float approx_min = -1.0f, float approx_max = 1.0f)
      : zor_nn_cubic_base(ZOR_NN_CUBIC_SIGMOID), mF(std::move(f)) {
    mApproxMin = approx_min;
    mApproxMax = approx_max;
    mCenter = 0.0f;
    mNorm = 1.0f;
  }
  float original_func(float x) const override {
    samples.push_back(x);
    return mF(x);
  }
  float inverse_func(float y) override { return y; }

  mutable std::vector<float> samples;

 private:
  std::function<float(float)> mF;
};

class CubicFitting : public testing::Test {
 protected:
  void TearDown() override { npu_hw::init(NPU_VERSION_1_1, false); }
};

md design_matrix() {
  md a;
  EXPECT_EQ(0u, a.resize(32, 4));
  for (unsigned j = 0; j < 32; ++j) {
    const double t = j / 32.0;
    a.set_value(j, 0, 1.0);
    a.set_value(j, 1, t);
    a.set_value(j, 2, t * t);
    a.set_value(j, 3, t * t * t);
  }
  return a;
}

md column(const std::function<double(double)>& f) {
  std::vector<double> y;
  for (unsigned j = 0; j < 32; ++j) y.push_back(f(j / 32.0));
  md b;
  EXPECT_EQ(0u, b.set_matrix(y));
  EXPECT_EQ(0u, b.do_transpose());
  return b;
}

std::vector<double> values(const md& x) {
  std::vector<double> v(x.get_row());
  for (unsigned i = 0; i < v.size(); ++i) x.get_value(i, 0, &v[i]);
  return v;
}

// Gradient of half the squared residual, computed directly from the samples.
std::vector<double> gradient(const std::function<double(double)>& f, const std::vector<double>& c) {
  std::vector<double> g(4, 0.0);
  for (unsigned j = 0; j < 32; ++j) {
    const double t = j / 32.0;
    const double r = c[0] + c[1] * t + c[2] * t * t + c[3] * t * t * t - f(t);
    double p = 1.0;
    for (int i = 0; i < 4; ++i, p *= t) g[i] += r * p;
  }
  return g;
}

// Optimality of a bounded least-squares result, checked independently of the solver: every
// coefficient within its bounds, zero gradient where free, pointing outward where held.
void expect_bounded_optimum(const std::function<double(double)>& f, const std::vector<double>& c) {
  ASSERT_EQ(4u, c.size());
  const std::vector<double> g = gradient(f, c);
  for (int i = 0; i < 4; ++i) {
    EXPECT_GE(c[i], kLo[i]) << i;
    EXPECT_LE(c[i], kHi[i]) << i;
    if (c[i] == kLo[i]) {
      EXPECT_GE(g[i], -1e-9) << i;
    } else if (c[i] == kHi[i]) {
      EXPECT_LE(g[i], 1e-9) << i;
    } else {
      EXPECT_NEAR(0.0, g[i], 1e-9) << i;
    }
  }
}

// Unconstrained least squares in long double by Gaussian elimination on the normal equations.
std::vector<double> reference_ls(const std::vector<double>& y) {
  long double n[4][5] = {};
  for (unsigned j = 0; j < 32; ++j) {
    const long double t = j / 32.0L;
    const long double p[4] = {1.0L, t, t * t, t * t * t};
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) n[r][c] += p[r] * p[c];
      n[r][4] += p[r] * y[j];
    }
  }
  for (int k = 0; k < 4; ++k) {
    int piv = k;
    for (int r = k + 1; r < 4; ++r)
      if (std::fabs(n[r][k]) > std::fabs(n[piv][k])) piv = r;
    for (int c = 0; c < 5; ++c) std::swap(n[k][c], n[piv][c]);
    for (int r = 0; r < 4; ++r) {
      if (r == k) continue;
      const long double m = n[r][k] / n[k][k];
      for (int c = k; c < 5; ++c) n[r][c] -= m * n[k][c];
    }
  }
  std::vector<double> x(4);
  for (int k = 0; k < 4; ++k) x[k] = static_cast<double>(n[k][4] / n[k][k]);
  return x;
}

TEST_F(CubicFitting, BoundedFitCases) {
  struct fit_case {
    const char* name;
    std::function<double(double)> f;
    std::vector<double> want;  // NaN where only optimality is checked
  };
  const double any = std::nan("");
  const fit_case cases[] = {
      {"line within bounds", [](double t) { return 0.5 + 0.3 * t; }, {0.5, 0.3, 0.0, 0.0}},
      {"steep line", [](double t) { return 2.0 * t; }, {0.22012, 1.0, 0.5, 0.44888}},
      {"constant above range", [](double) { return 1.5; }, {1.0, 1.0, any, -0.5}},
      {"saturated", [](double) { return -0.75; }, {-0.75, 0.0, 0.0, 0.0}},
      {"steep cubic", [](double t) { return 3.0 * t * t * t - 2.0; }, {any, any, any, any}},
  };
  scripted_cubic cubic([](float) { return 0.0f; });
  zor_nn_cubic_lut1_gen gen(&cubic);
  const md a = design_matrix();
  for (const fit_case& c : cases) {
    SCOPED_TRACE(c.name);
    md x;
    ASSERT_EQ(0u, gen.bvls_fit(a, column(c.f), &x));
    const std::vector<double> got = values(x);
    for (int i = 0; i < 4; ++i) {
      if (!std::isnan(c.want[i])) {
        EXPECT_NEAR(c.want[i], got[i], 1e-5) << i;
      }
    }
    expect_bounded_optimum(c.f, got);
  }
}

TEST_F(CubicFitting, RefusesBadArguments) {
  scripted_cubic cubic([](float) { return 0.0f; });
  zor_nn_cubic_lut1_gen gen(&cubic);
  zor_nn_cubic_lut1_gen orphan(nullptr);
  const md a = design_matrix();
  const md b = column([](double t) { return t; });
  md two_cols, x;
  ASSERT_EQ(0u, two_cols.resize(32, 2));
  md short_b;
  ASSERT_EQ(0u, short_b.resize(31, 1));

  EXPECT_EQ(5u, orphan.generate());
  EXPECT_EQ(5u, orphan.bvls_fit(a, b, &x));
  EXPECT_EQ(5u, gen.bvls_fit(a, two_cols, &x));
  EXPECT_EQ(5u, gen.bvls_fit(a, short_b, &x));
  EXPECT_EQ(5u, gen.bvls_fit(two_cols, b, &x));  // bounds exist for exactly four coefficients
  EXPECT_EQ(5u, gen.bvls_fit(a, b, nullptr));
  EXPECT_EQ(5u, zor_nn_cubic_lut1_gen::ls_fit(a, b, nullptr));
  EXPECT_EQ(5u, zor_nn_cubic_lut1_gen::ls_fit(md(), b, &x));
  EXPECT_EQ(5u, zor_nn_cubic_lut1_gen::neg_gradient(a, b, x, nullptr));
  EXPECT_EQ(0u, x.get_row());  // nothing written by a refused call

  std::vector<float> c0 = {9.0f}, c1, c2;
  EXPECT_EQ(5u, gen.get_coeffs(&c0, &c1, &c2, nullptr));
  EXPECT_EQ(std::vector<float>{9.0f}, c0);
}

TEST_F(CubicFitting, SamplesSegmentsPositiveHalfFirst) {
  scripted_cubic cubic([](float) { return 0.0f; });  // built on hardware 1.1: 32 segments
  zor_nn_cubic_lut1_gen gen(&cubic);
  ASSERT_EQ(0u, gen.generate());
  const std::vector<float>& s = cubic.samples;
  ASSERT_EQ(32u * 32u, s.size());
  EXPECT_EQ(0.0f, s[0]);
  EXPECT_EQ(0.001953125f, s[1]);
  EXPECT_EQ(0.060546875f, s[31]);
  EXPECT_EQ(0.0625f, s[32]);
  EXPECT_EQ(0.9375f, s[15 * 32]);
  EXPECT_EQ(-1.0f, s[16 * 32]);
  EXPECT_EQ(-0.0625f, s[31 * 32]);

  npu_hw::init(NPU_VERSION_2_0, false);
  scripted_cubic wide([](float) { return 0.0f; }, -3.0f, 2.0f);  // 64 segments, A = 3
  zor_nn_cubic_lut1_gen gen64(&wide);
  ASSERT_EQ(0u, gen64.generate());
  ASSERT_EQ(64u * 32u, wide.samples.size());
  EXPECT_EQ(-3.0f, wide.samples[32 * 32]);
  EXPECT_EQ(0.09375f, wide.samples[32]);
}

TEST_F(CubicFitting, GenerateMatchesUnconstrainedFitWhereNoBoundIsActive) {
  // A gentle curve on [-1, 1]: every segment's unconstrained optimum is inside the bounds.
  auto f = [](float x) { return 0.6f * std::sin(x); };
  scripted_cubic cubic(f);
  zor_nn_cubic_lut1_gen gen(&cubic);
  ASSERT_EQ(0u, gen.generate());
  std::vector<float> c[4];
  ASSERT_EQ(0u, gen.get_coeffs(&c[0], &c[1], &c[2], &c[3]));
  ASSERT_EQ(32u, c[0].size());
  for (unsigned seg = 0; seg < 32; ++seg) {
    std::vector<double> y(cubic.samples.begin() + seg * 32, cubic.samples.begin() + seg * 32 + 32);
    for (double& v : y) v = static_cast<double>(f(static_cast<float>(v)));
    const std::vector<double> want = reference_ls(y);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(want[i], c[i][seg], 1e-6) << "segment " << seg << " coeff " << i;
  }
}

TEST_F(CubicFitting, CollapsedDomainFitsTheTargetAtZero) {
  scripted_cubic cubic([](float x) { return x + 0.25f; }, 0.0f, 0.0f);
  zor_nn_cubic_lut1_gen gen(&cubic);
  ASSERT_EQ(0u, gen.generate());
  std::vector<float> c[4];
  ASSERT_EQ(0u, gen.get_coeffs(&c[0], &c[1], &c[2], &c[3]));
  for (unsigned seg = 0; seg < 32; ++seg) {
    EXPECT_NEAR(0.25f, c[0][seg], 1e-6);
    for (int i = 1; i < 4; ++i) EXPECT_NEAR(0.0f, c[i][seg], 1e-6);
  }
}

}  // namespace
