/*
 * Dense matrix of rows held as nested vectors, with shape changes, products and linear solving,
 * reporting failure through status codes. Methods such as multiply and get_transpose build their
 * result in a local matrix and move it out at the end, so the output may be one of the inputs and
 * a failure leaves it untouched. Solving and inversion first factor the matrix with get_LU_decomp,
 * then pass the packed factors and the row permutation to lu_solve. A permutation is a 1 x n
 * matrix whose elements are row indices stored as T.
 */
#include "zor_nn_matrix.h"

#include <cmath>
#include <iomanip>
#include <iostream>
#include <limits>
#include <new>
#include <utility>

#include "zor_nn_logging.h"
#include "zor_nn_status.h"

template <typename T>
void zor_nn_matrix<T>::clear() {
  rows = 0;
  cols = 0;
  // Swapping with an empty vector gives the memory back; data.clear() could keep the capacity.
  std::vector<std::vector<T>>().swap(data);
}

// Old contents are discarded and every element becomes zero, which get_inversion relies on. The
// new rows are complete before the swap, so a failed allocation keeps the old matrix and its
// sizes.
template <typename T>
unsigned zor_nn_matrix<T>::resize(unsigned r, unsigned c) {
  if (r == 0 || c == 0) return ZOR_NN_ERR_INVALID;
  // The sizes are the caller's; an allocation failure must not escape as an exception.
  try {
    std::vector<std::vector<T>> fresh(r, std::vector<T>(c, T(0)));
    data.swap(fresh);
  } catch (const std::bad_alloc&) {
    zor_nn_logging::error("zor_nn_matrix : cannot allocate %u x %u.", r, c);
    return ZOR_NN_ERR_INVALID;
  } catch (const std::length_error&) {
    zor_nn_logging::error("zor_nn_matrix : cannot allocate %u x %u.", r, c);
    return ZOR_NN_ERR_INVALID;
  }
  rows = r;
  cols = c;
  return ZOR_NN_OK;
}

template <typename T>
unsigned zor_nn_matrix<T>::set_matrix(const zor_nn_matrix& m) {
  if (&m != this) *this = m;
  return ZOR_NN_OK;
}

template <typename T>
unsigned zor_nn_matrix<T>::set_matrix(const std::vector<T>& row) {
  if (row.empty()) return ZOR_NN_ERR_INVALID;
  data.assign(1, row);
  rows = 1;
  cols = static_cast<uint32_t>(row.size());
  return ZOR_NN_OK;
}

template <typename T>
unsigned zor_nn_matrix<T>::set_matrix(const std::vector<std::vector<T>>& rows_in) {
  if (rows_in.empty() || rows_in[0].empty()) return ZOR_NN_ERR_INVALID;
  // Ragged input is refused because the bounds checks elsewhere compare against cols alone; a
  // shorter row would be read past its end.
  for (const auto& r : rows_in) {
    if (r.size() != rows_in[0].size()) return ZOR_NN_ERR_INVALID;
  }
  data = rows_in;
  rows = static_cast<uint32_t>(data.size());
  cols = static_cast<uint32_t>(data[0].size());
  return ZOR_NN_OK;
}

template <typename T>
unsigned zor_nn_matrix<T>::get_value(unsigned r, unsigned c, T* out) const {
  if (out == nullptr || r >= rows || c >= cols) return ZOR_NN_ERR_INVALID;
  *out = data[r][c];
  return ZOR_NN_OK;
}

template <typename T>
unsigned zor_nn_matrix<T>::set_value(unsigned r, unsigned c, T v) {
  if (r >= rows || c >= cols) return ZOR_NN_ERR_INVALID;
  data[r][c] = v;
  return ZOR_NN_OK;
}

// A permutation element is used as an index; anything that is not a whole number below n would
// read outside the matrix, so it is refused.
template <typename T>
bool zor_nn_matrix<T>::index_of(T v, uint32_t n, uint32_t* out) {
  // The negated comparisons also refuse NaN, which compares false with everything and must not
  // reach the cast.
  if (!(v >= T(0)) || !(v < static_cast<T>(n))) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Row i of the result is old row p[i]: {2, 0, 1} puts old row 2 first. Repeated indices are not
// refused, so {0, 0, 1} copies row 0 twice. A bad index leaves the matrix unchanged.
template <typename T>
unsigned zor_nn_matrix<T>::permute_row(const zor_nn_matrix& p) {
  if (p.rows != 1 || p.cols != rows) return ZOR_NN_ERR_INVALID;
  zor_nn_matrix tmp;
  unsigned st = tmp.resize(rows, cols);
  if (st != ZOR_NN_OK) return st;
  for (uint32_t i = 0; i < rows; ++i) {
    uint32_t src = 0;
    if (!index_of(p.data[0][i], rows, &src)) return ZOR_NN_ERR_INVALID;
    tmp.data[i] = data[src];
  }
  *this = std::move(tmp);
  return st;
}

// Columns are permuted as rows of the transpose, then turned back. The matrix itself is replaced
// only once all three steps have succeeded.
template <typename T>
unsigned zor_nn_matrix<T>::permute_col(const zor_nn_matrix& p) {
  if (p.rows != 1 || p.cols != cols) return ZOR_NN_ERR_INVALID;
  zor_nn_matrix t;
  unsigned st = get_transpose(&t);
  if (st == ZOR_NN_OK) st = t.permute_row(p);
  if (st == ZOR_NN_OK) st = t.do_transpose();
  if (st == ZOR_NN_OK) *this = std::move(t);
  return st;
}

template <typename T>
unsigned zor_nn_matrix<T>::do_transpose() {
  zor_nn_matrix t;
  unsigned st = get_transpose(&t);
  if (st == ZOR_NN_OK) *this = std::move(t);
  return st;
}

template <typename T>
unsigned zor_nn_matrix<T>::get_transpose(zor_nn_matrix* out) const {
  if (out == nullptr || empty()) return ZOR_NN_ERR_INVALID;
  zor_nn_matrix t;
  unsigned st = t.resize(cols, rows);
  if (st != ZOR_NN_OK) return st;
  for (uint32_t i = 0; i < rows; ++i)
    for (uint32_t j = 0; j < cols; ++j) t.data[j][i] = data[i][j];
  *out = std::move(t);
  return ZOR_NN_OK;
}

// Out-of-range indices are dropped, and a list with none left selects everything: for three rows,
// {0, 7} keeps row 0, while {7} or {} takes all three. Order and repeats are preserved. The lists
// are taken by value, so the caller's stay intact.
template <typename T>
unsigned zor_nn_matrix<T>::get_submatrix(std::vector<unsigned> row_idx,
                                         std::vector<unsigned> col_idx, zor_nn_matrix* out) const {
  if (out == nullptr) return ZOR_NN_ERR_INVALID;
  auto keep_valid = [](std::vector<unsigned>& idx, uint32_t limit) {
    std::vector<unsigned> kept;
    for (unsigned i : idx)
      if (i < limit) kept.push_back(i);
    if (kept.empty())
      for (uint32_t i = 0; i < limit; ++i) kept.push_back(i);
    idx.swap(kept);
  };
  keep_valid(row_idx, rows);
  keep_valid(col_idx, cols);
  zor_nn_matrix sub;
  // A list is still empty here only if the matrix has no rows or no columns; resize would refuse
  // that shape, so sub is handed out as constructed.
  if (!row_idx.empty() && !col_idx.empty()) {
    unsigned st =
        sub.resize(static_cast<unsigned>(row_idx.size()), static_cast<unsigned>(col_idx.size()));
    if (st != ZOR_NN_OK) return st;
    for (size_t i = 0; i < row_idx.size(); ++i)
      for (size_t j = 0; j < col_idx.size(); ++j) sub.data[i][j] = data[row_idx[i]][col_idx[j]];
  }
  *out = std::move(sub);
  return ZOR_NN_OK;
}

// The inner sizes must agree: 2 x 3 times 3 x 1 gives 2 x 1.
template <typename T>
unsigned zor_nn_matrix<T>::multiply(const zor_nn_matrix& b, zor_nn_matrix* out) const {
  if (out == nullptr || empty() || cols != b.rows || b.cols == 0) return ZOR_NN_ERR_INVALID;
  zor_nn_matrix prod;
  unsigned st = prod.resize(rows, b.cols);
  if (st != ZOR_NN_OK) return st;
  for (uint32_t i = 0; i < rows; ++i) {
    for (uint32_t j = 0; j < b.cols; ++j) {
      T sum = T(0);
      for (uint32_t k = 0; k < cols; ++k) sum += data[i][k] * b.data[k][j];
      prod.data[i][j] = sum;
    }
  }
  *out = std::move(prod);
  return ZOR_NN_OK;
}

// Common path of the three element methods below, which differ only in fn; both shapes must match
// exactly.
template <typename T>
unsigned zor_nn_matrix<T>::elementwise(const zor_nn_matrix& b, zor_nn_matrix* out,
                                       const element_fn& fn) const {
  if (out == nullptr || !fn || empty() || b.empty() || rows != b.rows || cols != b.cols)
    return ZOR_NN_ERR_INVALID;
  zor_nn_matrix res;
  unsigned st = res.resize(rows, cols);
  if (st != ZOR_NN_OK) return st;
  for (uint32_t i = 0; i < rows; ++i)
    for (uint32_t j = 0; j < cols; ++j) res.data[i][j] = fn(data[i][j], b.data[i][j]);
  *out = std::move(res);
  return ZOR_NN_OK;
}

template <typename T>
unsigned zor_nn_matrix<T>::element_add(const zor_nn_matrix& b, zor_nn_matrix* out) const {
  return elementwise(b, out, [](T x, T y) { return x + y; });
}

template <typename T>
unsigned zor_nn_matrix<T>::element_subtract(const zor_nn_matrix& b, zor_nn_matrix* out) const {
  return elementwise(b, out, [](T x, T y) { return x - y; });
}

template <typename T>
unsigned zor_nn_matrix<T>::element_multiply(const zor_nn_matrix& b, zor_nn_matrix* out) const {
  return elementwise(b, out, [](T x, T y) { return x * y; });
}

// Factors the row-permuted matrix into L and U, packed in lu: U on and above the diagonal, L below
// it with its diagonal of ones implied. For {{0, 2}, {4, 1}} the rows are swapped, giving lu =
// {{4, 1}, {0, 2}} and p = {1, 0}.
template <typename T>
unsigned zor_nn_matrix<T>::get_LU_decomp(zor_nn_matrix* lu, zor_nn_matrix* p) const {
  if (lu == nullptr || p == nullptr) return ZOR_NN_ERR_INVALID;
  if (empty() || rows != cols) return ZOR_NN_ERR_INVALID;
  const uint32_t n = rows;
  *lu = *this;
  std::vector<T> perm(n);
  // Largest magnitude of each row, the yardstick for choosing pivots.
  std::vector<T> scale(n, T(0));
  for (uint32_t i = 0; i < n; ++i) {
    // Row numbers are kept as T; float holds them exactly up to 16777216.
    perm[i] = static_cast<T>(i);
    for (uint32_t j = 0; j < n; ++j) {
      T a = std::fabs(data[i][j]);
      if (a > scale[i]) scale[i] = a;
    }
  }
  for (uint32_t i = 0; i < n; ++i) {
    // A row of zeros makes the matrix singular and would make the pivot ratio below divide by
    // zero.
    if (scale[i] == T(0)) {
      zor_nn_logging::error("zor_nn_matrix : singular matrix.");
      return ZOR_NN_ERR_INVALID;
    }
  }
  auto& m = lu->data;
  for (uint32_t k = 0; k < n; ++k) {
    uint32_t q = k;
    T best = T(0);
    for (uint32_t i = k; i < n; ++i) {
      // Candidates are compared relative to their row's size, so large rows do not win by size
      // alone: {1, 1000} scores 0.001 against 1 for {1, 1}.
      T ratio = std::fabs(m[i][k]) / scale[i];
      if (ratio > best) {
        best = ratio;
        q = i;
      }
    }
    if (q != k) {
      std::swap(m[q], m[k]);
      // A one-way copy is enough: scale[k] is not read again once column k has its pivot.
      scale[q] = scale[k];
      std::swap(perm[k], perm[q]);
    }
    // A zero pivot is replaced by epsilon so the divisions stay defined, and the call can still
    // return OK. {{1, 1}, {1, 1}} ends up here at k = 1, so solutions for such a matrix can be
    // huge.
    if (m[k][k] == T(0)) {
      zor_nn_logging::warn("zor_nn_matrix : unstable matrix.");
      m[k][k] = std::numeric_limits<T>::epsilon();
    }
    for (uint32_t i = k + 1; i < n; ++i) {
      // The multiplier takes the place of the eliminated element and becomes part of L; the row
      // update that follows needs it already computed.
      m[i][k] = m[i][k] / m[k][k];
      for (uint32_t j = k + 1; j < n; ++j) m[i][j] = m[i][j] - m[i][k] * m[k][j];
    }
  }
  return p->set_matrix(perm);
}

// Reorders b by p, then solves for each column of b separately. With the factors from the example
// above and b = {2, 5}, the reordered column is {5, 2}; back substitution gives x1 = 2 / 2 = 1 and
// x0 = (5 - 1) / 4 = 1.
template <typename T>
unsigned zor_nn_matrix<T>::lu_solve(const zor_nn_matrix& lu, const zor_nn_matrix& p,
                                    const zor_nn_matrix& b, zor_nn_matrix* x) {
  if (x == nullptr || b.cols == 0 || lu.empty() || lu.rows != lu.cols) return ZOR_NN_ERR_INVALID;
  const uint32_t n = lu.rows;
  if (p.rows != 1 || p.cols != n || b.rows != n) return ZOR_NN_ERR_INVALID;
  zor_nn_matrix sol = b;
  unsigned st = sol.permute_row(p);
  if (st != ZOR_NN_OK) return st;
  const auto& a = lu.data;
  auto& v = sol.data;
  for (uint32_t c = 0; c < sol.cols; ++c) {
    // Forward substitution with L, top down; no division, since its diagonal is one.
    for (uint32_t i = 0; i < n; ++i) {
      T sum = T(0);
      for (uint32_t j = 0; j < i; ++j) sum += a[i][j] * v[j][c];
      v[i][c] = v[i][c] - sum;
    }
    // Back substitution with U, bottom up. The test happens before the decrement, so the unsigned
    // i runs from n - 1 to 0 without wrapping inside the body.
    for (uint32_t i = n; i-- > 0;) {
      T sum = T(0);
      for (uint32_t j = i + 1; j < n; ++j) sum += a[i][j] * v[j][c];
      // get_LU_decomp leaves no zero on the diagonal; factors from elsewhere must meet the same
      // condition.
      v[i][c] = (v[i][c] - sum) / a[i][i];
    }
  }
  *x = std::move(sol);
  return st;
}

// Solves A * X = identity, so each column of the result is one solution.
template <typename T>
unsigned zor_nn_matrix<T>::get_inversion(zor_nn_matrix* out) const {
  if (out == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_matrix lu, p;
  unsigned st = get_LU_decomp(&lu, &p);
  if (st != ZOR_NN_OK) return st;
  zor_nn_matrix id;
  st = id.resize(rows, cols);
  if (st != ZOR_NN_OK) return st;
  for (uint32_t i = 0; i < rows; ++i) id.data[i][i] = T(1);
  return lu_solve(lu, p, id, out);
}

template <typename T>
unsigned zor_nn_matrix<T>::do_inversion() {
  zor_nn_matrix inv;
  unsigned st = get_inversion(&inv);
  if (st == ZOR_NN_OK) *this = std::move(inv);
  return st;
}

template <typename T>
unsigned zor_nn_matrix<T>::solve(const zor_nn_matrix& b, zor_nn_matrix* x) const {
  if (x == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_matrix lu, p;
  unsigned st = get_LU_decomp(&lu, &p);
  // The OR keeps the bits of a decomposition error whatever lu_solve returns.
  return st | lu_solve(lu, p, b, x);
}

template <typename T>
void zor_nn_matrix<T>::print() const {
  std::ostream& os = std::cout;
  const std::streamsize old_width = os.width();
  const std::streamsize old_precision = os.precision();
  for (uint32_t i = 0; i < rows; ++i) {
    for (uint32_t j = 0; j < cols; ++j)
      os << std::fixed << std::setprecision(2) << std::setw(6) << data[i][j] << ' ';
    os << std::endl;
  }
  // fixed and the precision would otherwise stick to std::cout for later output; setw lasts for
  // one item and is therefore repeated per element.
  os.width(old_width);
  os.precision(old_precision);
  os.unsetf(std::ios_base::floatfield);
  os << '\n';
}

// The bodies above are visible only here, so float and double are the element types other sources
// can link.
template class zor_nn_matrix<float>;
template class zor_nn_matrix<double>;
