/*
 * Checks zor_nn_matrix against small matrices that can be worked out by hand. Tests build operands
 * with make, call an operation and compare the whole result through dump, exactly where the
 * arithmetic is exact and through expect_near where divisions round. Several refusals are checked
 * both for their status and for a matrix that must keep its old content. The singular and printing
 * tests also capture standard output, because the matrix writes its messages there.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "zor_nn_matrix.h"
#include "zor_nn_status.h"

namespace {

using md = zor_nn_matrix<double>;
using rows_t = std::vector<std::vector<double>>;

// Uses EXPECT because the ASSERT macros return without a value and cannot be used in a function
// that returns one.
md make(const rows_t& r) {
  md m;
  EXPECT_EQ(ZOR_NN_OK, m.set_matrix(r));
  return m;
}

rows_t dump(const md& m) {
  rows_t out(m.get_row(), std::vector<double>(m.get_col()));
  for (unsigned i = 0; i < m.get_row(); ++i)
    for (unsigned j = 0; j < m.get_col(); ++j) EXPECT_EQ(ZOR_NN_OK, m.get_value(i, j, &out[i][j]));
  return out;
}

void expect_near(const rows_t& want, const md& got, double tol) {
  // Shapes are asserted first, since the loops index g with the bounds of want. The caller must
  // pass at least one row, as want[0] is read.
  ASSERT_EQ(want.size(), got.get_row());
  ASSERT_EQ(want[0].size(), got.get_col());
  rows_t g = dump(got);
  for (size_t i = 0; i < want.size(); ++i)
    for (size_t j = 0; j < want[i].size(); ++j)
      EXPECT_NEAR(want[i][j], g[i][j], tol) << i << "," << j;
}

TEST(Matrix, ShapeRulesAndRefusals) {
  md m = make({{1, 2}, {3, 4}});
  EXPECT_EQ(ZOR_NN_ERR_INVALID, m.resize(0, 3));
  EXPECT_EQ(rows_t({{1, 2}, {3, 4}}), dump(m));
  // Resizing to the present size still clears the matrix to zeros, unlike the refused resize
  // above, which keeps the content.
  EXPECT_EQ(ZOR_NN_OK, m.resize(2, 2));
  EXPECT_EQ(rows_t({{0, 0}, {0, 0}}), dump(m));

  md bad;
  EXPECT_EQ(ZOR_NN_ERR_INVALID, bad.set_matrix(rows_t{{1, 2, 3}, {4, 5}}));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, bad.set_matrix(rows_t{}));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, bad.set_matrix(std::vector<double>{}));
  EXPECT_EQ(0u, bad.get_row());
  EXPECT_EQ(ZOR_NN_OK, bad.set_matrix(std::vector<double>{7, 8, 9}));
  EXPECT_EQ(1u, bad.get_row());
  EXPECT_EQ(3u, bad.get_col());

  double v = 0;
  EXPECT_EQ(ZOR_NN_ERR_INVALID, m.get_value(2, 0, &v));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, m.get_value(0, 2, &v));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, m.get_value(0, 0, nullptr));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, m.set_value(0, 2, 1.0));

  md a23 = make({{1, 2, 3}, {4, 5, 6}});
  md a32 = make({{1, 2}, {3, 4}, {5, 6}});
  md out;
  EXPECT_EQ(ZOR_NN_ERR_INVALID, a23.multiply(a23, &out));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, a23.element_add(a32, &out));
  // The shapes fit here, 2x3 times 3x2, so the null output is the sole reason for the refusal.
  EXPECT_EQ(ZOR_NN_ERR_INVALID, a23.multiply(a32, nullptr));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, md().get_transpose(&out));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, md().do_transpose());
  EXPECT_EQ(ZOR_NN_ERR_INVALID, a23.get_LU_decomp(&out, &out));  // not square
  EXPECT_EQ(ZOR_NN_ERR_INVALID, a23.elementwise(a23, &out, nullptr));

  md x;
  EXPECT_EQ(ZOR_NN_ERR_INVALID, a23.solve(a32, &x));
  EXPECT_EQ(0u, x.get_row());
}

TEST(Matrix, ArithmeticAndTranspose) {
  md a = make({{1, 2, 3}, {4, 5, 6}});
  md b = make({{1, 2}, {3, 4}, {5, 6}});
  md out;
  ASSERT_EQ(ZOR_NN_OK, a.multiply(b, &out));
  EXPECT_EQ(rows_t({{22, 28}, {49, 64}}), dump(out));
  ASSERT_EQ(ZOR_NN_OK, a.element_subtract(make({{1, 1, 1}, {1, 1, 1}}), &out));
  EXPECT_EQ(rows_t({{0, 1, 2}, {3, 4, 5}}), dump(out));
  ASSERT_EQ(ZOR_NN_OK, a.element_multiply(a, &out));
  EXPECT_EQ(rows_t({{1, 4, 9}, {16, 25, 36}}), dump(out));
  ASSERT_EQ(ZOR_NN_OK, a.elementwise(a, &out, [](double x, double y) { return x * 10 + y; }));
  EXPECT_EQ(rows_t({{11, 22, 33}, {44, 55, 66}}), dump(out));
  ASSERT_EQ(ZOR_NN_OK, a.get_transpose(&out));
  EXPECT_EQ(rows_t({{1, 4}, {2, 5}, {3, 6}}), dump(out));
  ASSERT_EQ(ZOR_NN_OK, a.do_transpose());
  EXPECT_EQ(rows_t({{1, 4}, {2, 5}, {3, 6}}), dump(a));

  // An output that is also an operand still gets the right result.
  md sq = make({{1, 2}, {3, 4}});
  // The first row is 1*1 + 2*3 = 7 and 1*2 + 2*4 = 10. Writing the 7 into sq too early would turn
  // the 10 into 7*2 + 2*4 = 22.
  ASSERT_EQ(ZOR_NN_OK, sq.multiply(sq, &sq));
  EXPECT_EQ(rows_t({{7, 10}, {15, 22}}), dump(sq));
}

TEST(Matrix, SubmatrixAndPermutation) {
  md a = make({{1, 2, 3}, {4, 5, 6}});
  md out;
  // An empty list selects the whole axis and an index past the end is skipped, so rows {5, 0} give
  // row 0 alone. The order and repeats of a list carry over to the result.
  ASSERT_EQ(ZOR_NN_OK, a.get_submatrix({5, 0}, {}, &out));
  EXPECT_EQ(rows_t({{1, 2, 3}}), dump(out));
  ASSERT_EQ(ZOR_NN_OK, a.get_submatrix({1, 1}, {2}, &out));
  EXPECT_EQ(rows_t({{6}, {6}}), dump(out));
  ASSERT_EQ(ZOR_NN_OK, a.get_submatrix({}, {2, 0, 9}, &out));
  EXPECT_EQ(rows_t({{3, 1}, {6, 4}}), dump(out));

  md p;
  ASSERT_EQ(ZOR_NN_OK, p.set_matrix(std::vector<double>{1, 0}));
  ASSERT_EQ(ZOR_NN_OK, a.permute_row(p));
  EXPECT_EQ(rows_t({{4, 5, 6}, {1, 2, 3}}), dump(a));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, a.permute_col(p));  // wrong length
  // Entry i names the source column of column i, so {2, 0, 1} turns 4 5 6 into 6 4 5. The reverse
  // reading would give 5 6 4.
  ASSERT_EQ(ZOR_NN_OK, p.set_matrix(std::vector<double>{2, 0, 1}));
  ASSERT_EQ(ZOR_NN_OK, a.permute_col(p));
  EXPECT_EQ(rows_t({{6, 4, 5}, {3, 1, 2}}), dump(a));

  // Indices that do not name a row are refused rather than read past the matrix.
  for (double bad : {2.0, -1.0, std::nan("")}) {
    ASSERT_EQ(ZOR_NN_OK, p.set_matrix(std::vector<double>{0, bad}));
    EXPECT_EQ(ZOR_NN_ERR_INVALID, a.permute_row(p)) << bad;
    EXPECT_EQ(rows_t({{6, 4, 5}, {3, 1, 2}}), dump(a));
  }
}

TEST(Matrix, LuDecompositionPivotsOnScaledColumn) {
  md a = make({{1, 2}, {3, 4}});
  md lu, p;
  // Row 1 becomes the pivot, 3/4 against 1/2 when scaled by the row maximum. The multiplier 1/3 is
  // stored below the diagonal, and 2 - 4/3 = 2/3 completes the upper factor. p records that row 0
  // of the result came from row 1.
  ASSERT_EQ(ZOR_NN_OK, a.get_LU_decomp(&lu, &p));
  expect_near({{3, 4}, {1.0 / 3, 2.0 / 3}}, lu, 1e-15);
  EXPECT_EQ(rows_t({{1, 0}}), dump(p));

  md inv;
  ASSERT_EQ(ZOR_NN_OK, a.get_inversion(&inv));
  expect_near({{-2, 1}, {1.5, -0.5}}, inv, 1e-14);

  md b = make({{5}, {11}}), x;
  ASSERT_EQ(ZOR_NN_OK, a.solve(b, &x));
  expect_near({{1}, {2}}, x, 1e-14);
}

TEST(Matrix, SingularAndUnstableMatrices) {
  md zero_row = make({{0, 0}, {1, 2}});
  md lu, p, inv;
  testing::internal::CaptureStdout();
  EXPECT_EQ(ZOR_NN_ERR_INVALID, zero_row.get_LU_decomp(&lu, &p));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, zero_row.do_inversion());
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("zor_nn_matrix : singular matrix."));
  EXPECT_EQ(rows_t({{0, 0}, {1, 2}}), dump(zero_row));  // unchanged on failure
  EXPECT_EQ(0u, p.get_row());

  // Elimination leaves a second pivot of 0, yet the call succeeds with a warning. The expected
  // values are the exact inverse of {{1, 1}, {1, 1 + 2^-52}}, which is what results when 2^-52
  // takes the place of that pivot.
  md ones = make({{1, 1}, {1, 1}});
  testing::internal::CaptureStdout();
  ASSERT_EQ(ZOR_NN_OK, ones.get_inversion(&inv));
  log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("zor_nn_matrix : unstable matrix."));
  const double e = std::ldexp(1.0, 52);
  EXPECT_EQ(rows_t({{e + 1, -e}, {-e, e}}), dump(inv));
}

template <typename T>
class MatrixTyped : public testing::Test {};
using element_types = testing::Types<float, double>;
TYPED_TEST_SUITE(MatrixTyped, element_types);

TYPED_TEST(MatrixTyped, InverseWithRowSwap) {
  zor_nn_matrix<TypeParam> a;
  // Powers of two keep the inverse exact in float as well as double, so EXPECT_EQ is enough. The
  // zero in the middle of the diagonal forces a swap of rows 1 and 2.
  ASSERT_EQ(ZOR_NN_OK,
            a.set_matrix(std::vector<std::vector<TypeParam>>{{4, 0, 0}, {0, 0, 2}, {0, 1, 0}}));
  ASSERT_EQ(ZOR_NN_OK, a.do_inversion());
  const TypeParam want[3][3] = {{0.25, 0, 0}, {0, 0, 1}, {0, 0.5, 0}};
  for (unsigned i = 0; i < 3; ++i)
    for (unsigned j = 0; j < 3; ++j) {
      TypeParam v = -1;
      ASSERT_EQ(ZOR_NN_OK, a.get_value(i, j, &v));
      EXPECT_EQ(want[i][j], v) << i << "," << j;
    }
}

TEST(Matrix, PrintFormat) {
  md a = make({{1, 2.5}, {-3, 0.25}});
  testing::internal::CaptureStdout();
  a.print();
  // Two-digit fixed formatting left on the stream would print 1.50|3.14 here.
  std::cout << 1.5 << "|" << 3.14159 << std::endl;  // stream state restored afterwards
  md().print();
  EXPECT_EQ("  1.00   2.50 \n -3.00   0.25 \n\n1.5|3.14159\n\n",
            testing::internal::GetCapturedStdout());
}

}  // namespace
