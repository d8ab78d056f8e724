/*
 * Evaluates hard swish, x * clamp(x + 3, 0, 6) / 6, and trims the input range its swish base
 * derives.
 */
#include "zor_nn_cubic_hswish.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "zor_nn_status.h"

unsigned zor_nn_cubic_hswish::speculate_input_range(float* min, float* max) {
  unsigned st = zor_nn_cubic_swish_base::speculate_input_range(min, max);
  if (st == 0) tweak_input_range(mOutputScale, min, max);
  return st;
}

float zor_nn_cubic_hswish::original_func(float x) const {
  float c = std::min(x + 3.0f, 6.0f);
  if (!(c > 0.0f)) c = 0.0f;
  return x * c / 6.0f;
}

unsigned zor_nn_cubic_hswish::tweak_input_range(float step, float* min, float* max) {
  const float h = step * 0.5f;
  float lo = 0.0f;  // the function's minimum is -0.375: nothing below it is within reach
  if (!(h > 0.375f)) {
    const float t = 2.0f * h / 3.0f;
    // Left root of f(x) = -h; inputs further left round to 0. A step of 0.27 gives h = 0.135 and
    // lo = -2.7.
    lo = static_cast<float>(3.0 * (-0.5 - std::sqrt(0.25 - static_cast<double>(t))));
  }
  narrow_range(lo, FLT_MAX, min, max);
  return ZOR_NN_OK;
}
