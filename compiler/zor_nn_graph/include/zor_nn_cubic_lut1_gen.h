#ifndef ZOR_NN_CUBIC_LUT1_GEN_H
#define ZOR_NN_CUBIC_LUT1_GEN_H

#include <vector>

#include "zor_nn_matrix.h"

class zor_nn_cubic_base;

// Fits the piecewise-cubic LUT1 of one approximation object: per table segment a cubic in the
// position inside the segment, by bounded-variable least squares with every coefficient held to
// the range its hardware field can hold.
class zor_nn_cubic_lut1_gen {
 public:
  static constexpr unsigned SAMPLE_NUMBER = 32;
  static constexpr unsigned DEGREE_NUMBER = 3;

  explicit zor_nn_cubic_lut1_gen(const zor_nn_cubic_base* cubic) : mCubic(cubic) {}
  virtual ~zor_nn_cubic_lut1_gen() {}

  // Appends one set of coefficients per segment of the object's table domain.
  unsigned generate();
  unsigned get_coeffs(std::vector<float>* c0, std::vector<float>* c1, std::vector<float>* c2,
                      std::vector<float>* c3) const;

  // a is m by 4, b m by 1; x becomes the 4 by 1 bounded optimum (written only when found).
  unsigned bvls_fit(const zor_nn_matrix<double>& a, const zor_nn_matrix<double>& b,
                    zor_nn_matrix<double>* x) const;
  // Unconstrained least squares through the normal equations.
  static unsigned ls_fit(const zor_nn_matrix<double>& a, const zor_nn_matrix<double>& b,
                         zor_nn_matrix<double>* x);
  // g = transpose(a) * (b - a * x).
  static unsigned neg_gradient(const zor_nn_matrix<double>& a, const zor_nn_matrix<double>& b,
                               const zor_nn_matrix<double>& x, zor_nn_matrix<double>* g);

 private:
  const zor_nn_cubic_base* mCubic;
  std::vector<float> mCoeff0;
  std::vector<float> mCoeff1;
  std::vector<float> mCoeff2;
  std::vector<float> mCoeff3;
};

#endif
