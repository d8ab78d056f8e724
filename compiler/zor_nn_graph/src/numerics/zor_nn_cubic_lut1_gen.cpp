#include "zor_nn_cubic_lut1_gen.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "zor_nn_cubic_base.h"
#include "zor_nn_logging.h"
#include "zor_nn_status.h"

namespace {

using md = zor_nn_matrix<double>;
using index_list = std::vector<unsigned>;

constexpr unsigned kCoeffs = zor_nn_cubic_lut1_gen::DEGREE_NUMBER + 1;
constexpr unsigned kMaxPasses = 99;

const double kLower[kCoeffs] = {zor_nn_cubic_base::COEFF0_LOWER, zor_nn_cubic_base::COEFF1_LOWER,
                                zor_nn_cubic_base::COEFF2_LOWER, zor_nn_cubic_base::COEFF3_LOWER};
const double kUpper[kCoeffs] = {zor_nn_cubic_base::COEFF0_UPPER, zor_nn_cubic_base::COEFF1_UPPER,
                                zor_nn_cubic_base::COEFF2_UPPER, zor_nn_cubic_base::COEFF3_UPPER};

double value(const md& m, unsigned r) {
  double v = 0.0;
  m.get_value(r, 0, &v);
  return v;
}

unsigned to_column(const std::vector<double>& v, md* out) {
  unsigned st = out->set_matrix(v);
  return st != ZOR_NN_OK ? st : out->do_transpose();
}

void insert_sorted(index_list* list, unsigned i) {
  list->insert(std::lower_bound(list->begin(), list->end(), i), i);
}

void remove_index(index_list* list, unsigned i) {
  list->erase(std::remove(list->begin(), list->end(), i), list->end());
}

bool contains(const index_list& list, unsigned i) {
  return std::find(list.begin(), list.end(), i) != list.end();
}

// Coefficients at or beyond a bound are held there exactly; the rest are free.
void classify(std::vector<double>* x, index_list* lower, index_list* upper, index_list* free_set) {
  lower->clear();
  upper->clear();
  free_set->clear();
  for (unsigned i = 0; i < kCoeffs; ++i) {
    if ((*x)[i] <= kLower[i]) {
      lower->push_back(i);
      (*x)[i] = kLower[i];
    } else if ((*x)[i] >= kUpper[i]) {
      upper->push_back(i);
      (*x)[i] = kUpper[i];
    } else {
      free_set->push_back(i);
    }
  }
}

// What decides the rest of a run: the coefficients, where each is held and which may not be freed.
struct pass_state {
  std::vector<double> x;
  index_list lower, upper, stuck;
  bool operator==(const pass_state& o) const {
    return x == o.x && lower == o.lower && upper == o.upper && stuck == o.stuck;
  }
};

bool feasible(double z, unsigned i) { return z >= kLower[i] && z <= kUpper[i]; }

// b minus the contribution of the coefficients held at their bounds.
unsigned free_target(const md& a, const md& b, const std::vector<double>& x,
                     const index_list& bound, md* out) {
  if (bound.empty()) return out->set_matrix(b);
  md a_bound, x_bound, x_col, ax;
  unsigned st = a.get_submatrix({}, bound, &a_bound);
  std::vector<double> xb;
  for (unsigned i : bound) xb.push_back(x[i]);
  st |= to_column(xb, &x_bound);
  if (st != ZOR_NN_OK) return st;
  st = a_bound.multiply(x_bound, &ax);
  if (st != ZOR_NN_OK) return st;
  return b.element_subtract(ax, out);
}

}  // namespace

unsigned zor_nn_cubic_lut1_gen::ls_fit(const md& a, const md& b, md* x) {
  if (x == nullptr || a.get_row() == 0 || a.get_col() == 0 || b.get_col() != 1 ||
      b.get_row() != a.get_row())
    return ZOR_NN_ERR_INVALID;
  md at, n, c;
  unsigned st = a.get_transpose(&at);
  if (st != ZOR_NN_OK) return st;
  st = at.multiply(a, &n);
  st |= n.do_inversion();
  if (st != ZOR_NN_OK) return st;
  st = at.multiply(b, &c);
  st |= n.multiply(c, x);
  return st;
}

unsigned zor_nn_cubic_lut1_gen::neg_gradient(const md& a, const md& b, const md& x, md* g) {
  if (g == nullptr) return ZOR_NN_ERR_INVALID;
  md at, ax, r;
  unsigned st = a.get_transpose(&at);
  st |= a.multiply(x, &ax);
  st |= b.element_subtract(ax, &r);
  st |= at.multiply(r, g);
  return st;
}

unsigned zor_nn_cubic_lut1_gen::bvls_fit(const md& a, const md& b, md* x_out) const {
  if (mCubic == nullptr || x_out == nullptr || a.get_row() == 0 || a.get_col() != kCoeffs ||
      b.get_col() != 1 || b.get_row() != a.get_row())
    return ZOR_NN_ERR_INVALID;
  md xm;
  unsigned st = ls_fit(a, b, &xm);
  if (st != ZOR_NN_OK) return st;
  std::vector<double> x(kCoeffs);
  for (unsigned i = 0; i < kCoeffs; ++i) x[i] = value(xm, i);

  index_list lower, upper, free_set;
  classify(&x, &lower, &upper, &free_set);
  if (free_set.size() == kCoeffs) return x_out->set_matrix(xm);

  // A coefficient whose gradient has the wrong sign only by rounding is freed, its free solve
  // lands just past its bound and it returns there in a zero-length step: the pass leaves
  // everything as it was and would repeat for ever. Such a coefficient is not freed again until
  // a pass changes something.
  index_list stuck;
  // In exact arithmetic every pass lowers the residual, so no pass starts where an earlier one
  // did. One that does was reached only through coefficients freed by multipliers that rounding
  // gave the wrong sign (several at once, each freeing moving the others a little), and the
  // passes would go round the same states until they run out: that state is the optimum to
  // rounding. Only runs that could never converge end this way.
  std::vector<pass_state> seen;
  for (unsigned pass = 1; pass <= kMaxPasses; ++pass) {
    const std::vector<double> x_before = x;
    const index_list lower_before = lower, upper_before = upper;
    unsigned freed = kCoeffs;
    if (pass > 1) {
      md w, x_col;
      st = to_column(x, &x_col);
      if (st != ZOR_NN_OK) return st;
      const pass_state now = {x, lower, upper, stuck};
      if (std::find(seen.begin(), seen.end(), now) != seen.end()) return x_out->set_matrix(x_col);
      seen.push_back(now);
      st = neg_gradient(a, b, x_col, &w);
      if (st != ZOR_NN_OK) return st;
      bool optimal = free_set.size() == kCoeffs;
      if (!optimal) {
        optimal = true;
        for (unsigned i : lower) optimal = optimal && (value(w, i) <= 0.0 || contains(stuck, i));
        for (unsigned i : upper) optimal = optimal && (value(w, i) >= 0.0 || contains(stuck, i));
      }
      if (optimal) return x_out->set_matrix(x_col);

      // Free the bound coefficient whose gradient pulls hardest away from its bound.
      double best = -DBL_MAX;
      bool found = false;
      for (unsigned i : lower)
        if (!contains(stuck, i) && value(w, i) > best) best = value(w, i), freed = i, found = true;
      for (unsigned i : upper)
        if (!contains(stuck, i) && -value(w, i) > best)
          best = -value(w, i), freed = i, found = true;
      if (found) {
        remove_index(&lower, freed);
        remove_index(&upper, freed);
        insert_sorted(&free_set, freed);
      }
    }

    // Every non-breaking round moves at least the limiting coefficient out of the free set, so
    // this ends after at most four rounds.
    while (!free_set.empty()) {
      index_list bound = lower;
      bound.insert(bound.end(), upper.begin(), upper.end());
      std::sort(bound.begin(), bound.end());
      md b2, a_free, z;
      st = free_target(a, b, x, bound, &b2);
      if (st == ZOR_NN_OK) st = a.get_submatrix({}, free_set, &a_free);
      if (st == ZOR_NN_OK) st = ls_fit(a_free, b2, &z);
      if (st != ZOR_NN_OK) return st;

      bool all_feasible = true;
      for (unsigned k = 0; k < free_set.size(); ++k)
        all_feasible = all_feasible && feasible(value(z, k), free_set[k]);
      if (all_feasible) {
        for (unsigned k = 0; k < free_set.size(); ++k) x[free_set[k]] = value(z, k);
        break;
      }

      // Step towards z as far as the first bound it crosses allows.
      bool have_alpha = false;
      double alpha = 0.0;
      unsigned limiting = 0;
      bool limiting_lower = false;
      for (unsigned k = 0; k < free_set.size(); ++k) {
        const unsigned j = free_set[k];
        const double zk = value(z, k);
        if (feasible(zk, j)) continue;
        const bool crossed_upper = zk > kUpper[j];
        const double bound_value = crossed_upper ? kUpper[j] : kLower[j];
        const double ratio = (bound_value - x[j]) / (zk - x[j]);
        if (!have_alpha || ratio < alpha) {
          have_alpha = true;
          alpha = ratio;
          limiting = j;
          limiting_lower = !crossed_upper;
        }
      }
      for (unsigned k = 0; k < free_set.size(); ++k) {
        const unsigned j = free_set[k];
        x[j] = x[j] + alpha * (value(z, k) - x[j]);
      }
      classify(&x, &lower, &upper, &free_set);
      if (contains(free_set, limiting)) {
        remove_index(&free_set, limiting);
        insert_sorted(limiting_lower ? &lower : &upper, limiting);
      }
    }
    if (x == x_before && lower == lower_before && upper == upper_before) {
      if (freed != kCoeffs) insert_sorted(&stuck, freed);
    } else {
      stuck.clear();
    }
  }
  zor_nn_logging::error("cubic lut1 generation error: BVLS doesn't converge.");
  return ZOR_NN_ERR_INVALID;
}

unsigned zor_nn_cubic_lut1_gen::generate() {
  if (mCubic == nullptr) return ZOR_NN_ERR_INVALID;

  md design;
  unsigned st = design.resize(SAMPLE_NUMBER, kCoeffs);
  double t = 0.0;
  for (unsigned j = 0; j < SAMPLE_NUMBER; ++j) {
    st |= design.set_value(j, 0, 1.0);
    st |= design.set_value(j, 1, t);
    st |= design.set_value(j, 2, t * t);
    st |= design.set_value(j, 3, std::pow(t, 3.0));
    t += 0.03125;
  }
  if (st != ZOR_NN_OK) return st;

  const float a = std::max(std::fabs(mCubic->mApproxMin), std::fabs(mCubic->mApproxMax));
  const int n = zor_nn_cubic_base::LUT1_ITEM_NUM;
  const int half = n / 2;
  const double dx = static_cast<double>(2.0f * a / static_cast<float>(n) * 0.03125f);
  const double a_d = static_cast<double>(a);
  // Non-negative inputs first, then the negative ones from -A upward: the order in which the top
  // bits of a two's-complement input index the table.
  for (int s = 0; s < n; ++s) {
    const double x0 = s < half ? 2.0 * a_d * s / n : -a_d + 2.0 * a_d * (s - half) / n;
    std::vector<double> y(SAMPLE_NUMBER);
    double pos = x0;
    for (unsigned j = 0; j < SAMPLE_NUMBER; ++j) {
      y[j] = static_cast<double>(mCubic->get_target_val(static_cast<float>(pos)));
      pos += dx;
    }
    md b, x;
    st = to_column(y, &b);
    if (st == ZOR_NN_OK) st = bvls_fit(design, b, &x);
    if (st != ZOR_NN_OK) return st;
    mCoeff0.push_back(static_cast<float>(value(x, 0)));
    mCoeff1.push_back(static_cast<float>(value(x, 1)));
    mCoeff2.push_back(static_cast<float>(value(x, 2)));
    mCoeff3.push_back(static_cast<float>(value(x, 3)));
  }
  return ZOR_NN_OK;
}

unsigned zor_nn_cubic_lut1_gen::get_coeffs(std::vector<float>* c0, std::vector<float>* c1,
                                           std::vector<float>* c2, std::vector<float>* c3) const {
  if (c0 == nullptr || c1 == nullptr || c2 == nullptr || c3 == nullptr) return ZOR_NN_ERR_INVALID;
  if (c0 != &mCoeff0) *c0 = mCoeff0;
  if (c1 != &mCoeff1) *c1 = mCoeff1;
  if (c2 != &mCoeff2) *c2 = mCoeff2;
  if (c3 != &mCoeff3) *c3 = mCoeff3;
  return ZOR_NN_OK;
}
