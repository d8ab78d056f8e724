/*
 * Supplies the leaky ReLU curve and derives its input range directly from the slope, without using
 * inverse_func().
 */
#include "zor_nn_cubic_leakyrelu.h"

#include <cmath>

#include "zor_nn_logging.h"
#include "zor_nn_status.h"

unsigned zor_nn_cubic_leakyrelu::speculate_input_range(float* min, float* max) {
  if (min == nullptr || max == nullptr) return ZOR_NN_ERR_INVALID;
  // A positive slope keeps the order, so each negative end is divided by it: slope 0.1 turns -1..6
  // into -10..6. A negative slope folds both sides upward, so mOutputMax alone sets both ends:
  // slope -0.5 and maximum 2 give -4..2.
  if (mAlpha > 0.0f) {
    *min = mOutputMin < 0.0f ? mOutputMin / mAlpha : mOutputMin;
    *max = mOutputMax < 0.0f ? mOutputMax / mAlpha : mOutputMax;
    return ZOR_NN_OK;
  }
  // A zero (or NaN) slope maps every negative input to 0: no input range follows from the output.
  if (!(mAlpha < 0.0f)) {
    zor_nn_logging::error("leakyrelu input range cannot be speculated with slope %f.",
                          static_cast<double>(mAlpha));
    return ZOR_NN_ERR_INVALID;
  }
  *max = mOutputMax;
  *min = mOutputMax / mAlpha;
  return ZOR_NN_OK;
}

float zor_nn_cubic_leakyrelu::original_func(float x) const { return x > 0.0f ? x : mAlpha * x; }

float zor_nn_cubic_leakyrelu::inverse_func(float y) { return y * 0.0f; }

unsigned zor_nn_cubic_leakyrelu::tweak_input_range(float, float*, float*) { return ZOR_NN_OK; }

bool zor_nn_cubic_leakyrelu::cubicable(bool, float, float, float alpha) {
  return std::fabs(alpha) <= 1.0f;
}
