#ifndef ZOR_NN_MATRIX_H
#define ZOR_NN_MATRIX_H

#include <cstdint>
#include <functional>
#include <vector>

// Small dense row-major matrix for the activation-table fitter (at most a few dozen rows).
// Every operation returns ZOR_NN_OK or ZOR_NN_ERR_INVALID and writes its result into a matrix
// passed by pointer. Instantiated for float and double.
template <typename T>
class zor_nn_matrix {
 public:
  using element_fn = std::function<T(T, T)>;

  zor_nn_matrix() : rows(0), cols(0) {}

  void clear();
  uint32_t get_row() const { return rows; }
  uint32_t get_col() const { return cols; }

  // Becomes r by c zeros; ZOR_NN_ERR_INVALID (and unchanged) when either is 0.
  unsigned resize(unsigned r, unsigned c);

  unsigned set_matrix(const zor_nn_matrix& m);
  unsigned set_matrix(const std::vector<T>& row);
  unsigned set_matrix(const std::vector<std::vector<T>>& rows_in);

  unsigned get_value(unsigned r, unsigned c, T* out) const;
  unsigned set_value(unsigned r, unsigned c, T v);

  // p is a 1 by n matrix of indices: new row i = old row p[i] (columns likewise).
  unsigned permute_row(const zor_nn_matrix& p);
  unsigned permute_col(const zor_nn_matrix& p);

  unsigned do_transpose();
  unsigned get_transpose(zor_nn_matrix* out) const;

  // Indices out of range are dropped; an empty list stands for all rows (columns).
  unsigned get_submatrix(std::vector<unsigned> row_idx, std::vector<unsigned> col_idx,
                         zor_nn_matrix* out) const;

  unsigned multiply(const zor_nn_matrix& b, zor_nn_matrix* out) const;
  unsigned element_add(const zor_nn_matrix& b, zor_nn_matrix* out) const;
  unsigned element_subtract(const zor_nn_matrix& b, zor_nn_matrix* out) const;
  unsigned element_multiply(const zor_nn_matrix& b, zor_nn_matrix* out) const;
  unsigned elementwise(const zor_nn_matrix& b, zor_nn_matrix* out, const element_fn& fn) const;

  // LU decomposition with scaled partial pivoting: lu holds the unit lower triangle below the
  // diagonal and the upper triangle on and above it; row k of lu is row p[k] of this matrix.
  unsigned get_LU_decomp(zor_nn_matrix* lu, zor_nn_matrix* p) const;
  static unsigned lu_solve(const zor_nn_matrix& lu, const zor_nn_matrix& p, const zor_nn_matrix& b,
                           zor_nn_matrix* x);
  unsigned get_inversion(zor_nn_matrix* out) const;
  unsigned do_inversion();  // unchanged on failure
  unsigned solve(const zor_nn_matrix& b, zor_nn_matrix* x) const;

  void print() const;

 private:
  bool empty() const { return rows == 0 || cols == 0; }
  static bool index_of(T v, uint32_t n, uint32_t* out);

  uint32_t rows;
  uint32_t cols;
  std::vector<std::vector<T>> data;
};

extern template class zor_nn_matrix<float>;
extern template class zor_nn_matrix<double>;

#endif
