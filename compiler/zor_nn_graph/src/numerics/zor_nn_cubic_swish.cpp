#include "zor_nn_cubic_swish.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "zor_nn_status.h"

namespace {
float swish(float x) { return x / (expf(-x) + 1.0f); }
}  // namespace

unsigned zor_nn_cubic_swish::speculate_input_range(float* min, float* max) {
  unsigned st = zor_nn_cubic_swish_base::speculate_input_range(min, max);
  if (st == 0) tweak_input_range(mOutputScale, min, max);
  return st;
}

float zor_nn_cubic_swish::original_func(float x) const { return swish(x); }

unsigned zor_nn_cubic_swish::tweak_input_range(float step, float* min, float* max) {
  const float h = step * 0.5f;
  // swish(-k) for k = 1..19 rises towards 0; the first whole input whose value is within half a
  // step of 0 bounds the range from below.
  float table[20];
  table[0] = -FLT_MAX;
  for (int k = 1; k < 20; ++k) table[k] = swish(static_cast<float>(-k));
  const long k = std::lower_bound(table, table + 20, -h) - table;
  const float lo = k <= 1 ? 0.0f : static_cast<float>(-k);
  narrow_range(lo, FLT_MAX, min, max);
  return ZOR_NN_OK;
}
