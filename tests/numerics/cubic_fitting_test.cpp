#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "npu_hw.h"
#include "zor_nn_cubic_base.h"
#include "zor_nn_cubic_lut1_gen.h"
#include "zor_nn_cubic_sigmoid.h"
#include "zor_nn_status.h"

namespace {

using md = zor_nn_matrix<double>;

const double kLo[4] = {-1.0, -1.0, -0.5, -0.5};
const double kHi[4] = {1.0, 1.0, 0.5, 0.5};

// An approximation object whose target and table bounds the test chooses; it records every
// position it is sampled at.
class scripted_cubic : public zor_nn_cubic_base {
 public:
  explicit scripted_cubic(std::function<float(float)> f, float approx_min = -1.0f,
                          float approx_max = 1.0f)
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
  EXPECT_EQ(ZOR_NN_OK, a.resize(32, 4));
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
  EXPECT_EQ(ZOR_NN_OK, b.set_matrix(y));
  EXPECT_EQ(ZOR_NN_OK, b.do_transpose());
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
    ASSERT_EQ(ZOR_NN_OK, gen.bvls_fit(a, column(c.f), &x));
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
  ASSERT_EQ(ZOR_NN_OK, two_cols.resize(32, 2));
  md short_b;
  ASSERT_EQ(ZOR_NN_OK, short_b.resize(31, 1));

  EXPECT_EQ(ZOR_NN_ERR_INVALID, orphan.generate());
  EXPECT_EQ(ZOR_NN_ERR_INVALID, orphan.bvls_fit(a, b, &x));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, gen.bvls_fit(a, two_cols, &x));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, gen.bvls_fit(a, short_b, &x));
  EXPECT_EQ(ZOR_NN_ERR_INVALID,
            gen.bvls_fit(two_cols, b, &x));  // bounds exist for exactly four coefficients
  EXPECT_EQ(ZOR_NN_ERR_INVALID, gen.bvls_fit(a, b, nullptr));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, zor_nn_cubic_lut1_gen::ls_fit(a, b, nullptr));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, zor_nn_cubic_lut1_gen::ls_fit(md(), b, &x));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, zor_nn_cubic_lut1_gen::neg_gradient(a, b, x, nullptr));
  EXPECT_EQ(0u, x.get_row());  // nothing written by a refused call

  std::vector<float> c0 = {9.0f}, c1, c2;
  EXPECT_EQ(ZOR_NN_ERR_INVALID, gen.get_coeffs(&c0, &c1, &c2, nullptr));
  EXPECT_EQ(std::vector<float>{9.0f}, c0);
}

TEST_F(CubicFitting, SamplesSegmentsPositiveHalfFirst) {
  scripted_cubic cubic([](float) { return 0.0f; });  // built on hardware 1.1: 32 segments
  zor_nn_cubic_lut1_gen gen(&cubic);
  ASSERT_EQ(ZOR_NN_OK, gen.generate());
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
  ASSERT_EQ(ZOR_NN_OK, gen64.generate());
  ASSERT_EQ(64u * 32u, wide.samples.size());
  EXPECT_EQ(-3.0f, wide.samples[32 * 32]);
  EXPECT_EQ(0.09375f, wide.samples[32]);
}

TEST_F(CubicFitting, GenerateMatchesUnconstrainedFitWhereNoBoundIsActive) {
  // A gentle curve on [-1, 1]: every segment's unconstrained optimum is inside the bounds.
  auto f = [](float x) { return 0.6f * std::sin(x); };
  scripted_cubic cubic(f);
  zor_nn_cubic_lut1_gen gen(&cubic);
  ASSERT_EQ(ZOR_NN_OK, gen.generate());
  std::vector<float> c[4];
  ASSERT_EQ(ZOR_NN_OK, gen.get_coeffs(&c[0], &c[1], &c[2], &c[3]));
  ASSERT_EQ(32u, c[0].size());
  for (unsigned seg = 0; seg < 32; ++seg) {
    std::vector<double> y(cubic.samples.begin() + seg * 32, cubic.samples.begin() + seg * 32 + 32);
    for (double& v : y) v = static_cast<double>(f(static_cast<float>(v)));
    const std::vector<double> want = reference_ls(y);
    for (int i = 0; i < 4; ++i)
      EXPECT_NEAR(want[i], c[i][seg], 1e-6) << "segment " << seg << " coeff " << i;
  }
}

TEST_F(CubicFitting, CollapsedDomainFitsTheTargetAtZero) {
  scripted_cubic cubic([](float x) { return x + 0.25f; }, 0.0f, 0.0f);
  zor_nn_cubic_lut1_gen gen(&cubic);
  ASSERT_EQ(ZOR_NN_OK, gen.generate());
  std::vector<float> c[4];
  ASSERT_EQ(ZOR_NN_OK, gen.get_coeffs(&c[0], &c[1], &c[2], &c[3]));
  for (unsigned seg = 0; seg < 32; ++seg) {
    EXPECT_NEAR(0.25f, c[0][seg], 1e-6);
    for (int i = 1; i < 4; ++i) EXPECT_NEAR(0.0f, c[i][seg], 1e-6);
  }
}

// Column i of the design matrix at row j: t^i with t = j / 32, exact in double.
double design_at(unsigned j, unsigned i) {
  double p = 1.0;
  for (unsigned k = 0; k < i; ++k) p *= j / 32.0;
  return p;
}

double residual_norm(const std::vector<double>& b, const std::vector<double>& x) {
  double s = 0.0;
  for (unsigned j = 0; j < 32; ++j) {
    double r = b[j];
    for (unsigned i = 0; i < 4; ++i) r -= design_at(j, i) * x[i];
    s += r * r;
  }
  return std::sqrt(s);
}

// Thin QR of a subset of the design matrix's columns (modified Gram-Schmidt, orthogonalised
// twice), which solves least squares without squaring the condition as the normal equations do.
struct thin_qr {
  std::vector<unsigned> cols;
  std::vector<std::vector<double>> q;  // one orthonormal 32-vector per column
  std::vector<std::vector<double>> r;  // upper triangular

  explicit thin_qr(std::vector<unsigned> c) : cols(std::move(c)), q(cols.size()), r(cols.size()) {
    for (size_t k = 0; k < cols.size(); ++k) {
      r[k].assign(cols.size(), 0.0);
      std::vector<double>& v = q[k];
      for (unsigned j = 0; j < 32; ++j) v.push_back(design_at(j, cols[k]));
      for (int again = 0; again < 2; ++again)
        for (size_t p = 0; p < k; ++p) {
          const double d = dot(q[p], v);
          for (unsigned j = 0; j < 32; ++j) v[j] -= d * q[p][j];
          r[p][k] += d;
        }
      r[k][k] = std::sqrt(dot(v, v));
      for (double& e : v) e /= r[k][k];
    }
  }
  static double dot(const std::vector<double>& u, const std::vector<double>& v) {
    double s = 0.0;
    for (unsigned j = 0; j < 32; ++j) s += u[j] * v[j];
    return s;
  }
  std::vector<double> solve(const std::vector<double>& y) const {
    const size_t n = cols.size();
    std::vector<double> z(n);
    for (size_t k = n; k-- > 0;) {
      z[k] = dot(q[k], y);
      for (size_t p = k + 1; p < n; ++p) z[k] -= r[k][p] * z[p];
      z[k] /= r[k][k];
    }
    return z;
  }
};

// The bounded optimum by brute force over all 3^4 patterns: each coefficient at its lower bound,
// at its upper bound or free, the free ones solved by least squares; the smallest residual of a
// feasible pattern.
class brute_force_fit {
 public:
  brute_force_fit() {
    for (unsigned mask = 0; mask < 16; ++mask) {
      std::vector<unsigned> cols;
      for (unsigned i = 0; i < 4; ++i)
        if (mask >> i & 1u) cols.push_back(i);
      mQr.emplace_back(cols);
    }
  }
  const thin_qr& all_columns() const { return mQr[15]; }

  double residual(const std::vector<double>& b) const {
    double best = INFINITY;
    for (unsigned pattern = 0; pattern < 81; ++pattern) {
      std::vector<double> x(4);
      unsigned free_mask = 0;
      for (unsigned i = 0, p = pattern; i < 4; ++i, p /= 3) {
        if (p % 3 == 0) free_mask |= 1u << i;
        x[i] = p % 3 == 1 ? kLo[i] : kHi[i];
      }
      std::vector<double> y(b);
      for (unsigned j = 0; j < 32; ++j)
        for (unsigned i = 0; i < 4; ++i)
          if ((free_mask >> i & 1u) == 0) y[j] -= design_at(j, i) * x[i];
      const thin_qr& qr = mQr[free_mask];
      bool feasible = true;
      if (free_mask != 0) {
        const std::vector<double> z = qr.solve(y);
        for (size_t k = 0; k < z.size(); ++k) {
          const unsigned i = qr.cols[k];
          feasible = feasible && z[k] >= kLo[i] && z[k] <= kHi[i];
          x[i] = z[k];
        }
      }
      if (feasible) best = std::min(best, residual_norm(b, x));
    }
    return best;
  }

 private:
  std::vector<thin_qr> mQr;  // by mask of free columns
};

// splitmix64 with only exact operations after it, so that every build makes the same problems.
struct problem_stream {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }
  double between(double lo, double hi) { return lo + (hi - lo) * unit(); }
  // From `lo` up over `octaves` powers of two, evenly in the exponent.
  double spread(double lo, int octaves) {
    return std::ldexp(lo * (1.0 + unit()), static_cast<int>(next() % octaves));
  }
};

struct degenerate_problem {
  std::string name;
  std::vector<double> b;
};

// Right-hand sides whose bounded optimum puts one coefficient on a bound with a zero multiplier,
// or 1e-15 to 1e-11 inside it, or with its optimum without that bound as far outside (a
// multiplier of that order): only rounding decides the sign of its gradient. Each other
// coefficient is degenerate the same way at a bound of its own, free, or held at a bound with a
// clear multiplier; the residual keeps a part no cubic reaches, so that it is never zero.
std::vector<degenerate_problem> degenerate_problems(const thin_qr& qr, unsigned per_kind) {
  static const char* const kOffsetNames[] = {"outside", "on", "inside"};
  problem_stream rng{0x0b5e55edb0a11ull};
  std::vector<degenerate_problem> out;
  for (unsigned coeff = 0; coeff < 4; ++coeff)
    for (bool upper : {false, true})
      for (int offset : {0, 1, -1})
        for (unsigned n = 0; n < per_kind; ++n) {
          // x: the optimum with the degenerate coefficients' bounds dropped; w = A'(b - A x).
          std::vector<double> x(4), w(4, 0.0);
          for (unsigned i = 0; i < 4; ++i) {
            const double roll = rng.unit();
            if (i == coeff || roll < 0.5) {
              const bool hi = i == coeff ? upper : rng.unit() < 0.5;
              const int off = i == coeff ? offset : static_cast<int>(rng.next() % 3) - 1;
              const double step = off == 0 ? 0.0 : rng.spread(1e-15, 13);
              x[i] = hi ? kHi[i] - off * step : kLo[i] + off * step;
            } else if (roll < 0.75) {
              x[i] = rng.between(0.9 * kLo[i], 0.9 * kHi[i]);
            } else {
              const bool hi = rng.unit() < 0.5;
              x[i] = hi ? kHi[i] : kLo[i];
              w[i] = (hi ? 1.0 : -1.0) * rng.spread(1e-6, 17);
            }
          }
          // b = A x + Q R^-T w + (a vector orthogonal to A's columns): then A'(b - A x) = w.
          std::vector<double> y(4);
          for (unsigned c = 0; c < 4; ++c) {
            y[c] = w[c];
            for (unsigned k = 0; k < c; ++k) y[c] -= qr.r[k][c] * y[k];
            y[c] /= qr.r[c][c];
          }
          const double noise = rng.spread(1e-4, 10);
          std::vector<double> b(32);
          for (double& v : b) v = rng.between(-noise, noise);
          for (int again = 0; again < 2; ++again)
            for (unsigned c = 0; c < 4; ++c) {
              const double d = thin_qr::dot(qr.q[c], b);
              for (unsigned j = 0; j < 32; ++j) b[j] -= d * qr.q[c][j];
            }
          for (unsigned j = 0; j < 32; ++j)
            for (unsigned i = 0; i < 4; ++i) b[j] += design_at(j, i) * x[i] + qr.q[i][j] * y[i];
          char name[64];
          std::snprintf(name, sizeof name, "coeff %u %s %s #%u", coeff, kOffsetNames[offset + 1],
                        upper ? "upper" : "lower", n);
          out.push_back({name, b});
        }
  return out;
}

// Where rounding alone decides whether a bound coefficient should be freed, the passes must still
// end, at the bounded optimum.
TEST_F(CubicFitting, DegenerateBoundsReachTheBruteForceOptimum) {
  scripted_cubic cubic([](float) { return 0.0f; });
  zor_nn_cubic_lut1_gen gen(&cubic);
  const md a = design_matrix();
  const brute_force_fit reference;
  const std::vector<degenerate_problem> problems =
      degenerate_problems(reference.all_columns(), 200);
  unsigned failed = 0, off_optimum = 0;
  std::string first_faults;
  testing::internal::CaptureStdout();
  for (const degenerate_problem& p : problems) {
    md b, x;
    ASSERT_EQ(ZOR_NN_OK, b.set_matrix(p.b));
    ASSERT_EQ(ZOR_NN_OK, b.do_transpose());
    if (gen.bvls_fit(a, b, &x) != 0) {
      if (failed++ < 5) first_faults += p.name + ": no fit\n";
      continue;
    }
    const std::vector<double> got = values(x);
    bool inside = true;
    for (int i = 0; i < 4; ++i) inside = inside && got[i] >= kLo[i] && got[i] <= kHi[i];
    const double want = reference.residual(p.b);
    const double have = residual_norm(p.b, got);
    if (!inside || !(std::fabs(have - want) <= 1e-9 * want)) {
      char text[160];
      std::snprintf(text, sizeof text, ": residual %.17g, optimum %.17g%s\n", have, want,
                    inside ? "" : ", outside the bounds");
      if (off_optimum++ < 5) first_faults += p.name + text;
    }
  }
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(0u, failed) << "of " << problems.size() << "\n" << first_faults;
  EXPECT_EQ(0u, off_optimum) << "of " << problems.size() << "\n" << first_faults;
  EXPECT_EQ(std::string::npos, log.find("BVLS doesn't converge"));
}

}  // namespace
