/*
 * Supplies the logistic curve and its inverse, then trims the inferred input range to where the
 * output still changes.
 */
#include "zor_nn_cubic_sigmoid.h"

#include <cfloat>
#include <cmath>

#include "zor_nn_status.h"

unsigned zor_nn_cubic_sigmoid::speculate_input_range(float* min, float* max) {
  unsigned st = zor_nn_cubic_base::speculate_input_range(min, max);
  if (st == 0) tweak_input_range(mOutputScale, min, max);
  return st;
}

float zor_nn_cubic_sigmoid::original_func(float x) const { return 1.0f / (expf(-x) + 1.0f); }

float zor_nn_cubic_sigmoid::inverse_func(float y) {
  // Keeps the logarithm finite at 0 and 1.
  const float eps = ldexpf(1.0f, -23);
  if (y >= 1.0f) y = 1.0f - eps;
  if (y <= 0.0f) y = eps;
  return logf(y / (1.0f - y));
}

unsigned zor_nn_cubic_sigmoid::tweak_input_range(float step, float* min, float* max) {
  const float h = step * 0.5f;
  float lo = -FLT_MAX;
  float hi = FLT_MAX;
  if (h < 0.5f) {
    // Beyond these points the output is within half a step of 0 or 1. Step 1/256 gives x = 511 and
    // about ±6.24.
    const float x = (1.0f - h) / h;
    lo = -logf(x);
    hi = logf(x);
  }
  narrow_range(lo, hi, min, max);
  return ZOR_NN_OK;
}
