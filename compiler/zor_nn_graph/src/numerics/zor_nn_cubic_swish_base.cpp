/*
 * Infers the input range for the swish family by inverting hard swish, whose minimum is -0.375 at
 * x = -1.5.
 */
#include "zor_nn_cubic_swish_base.h"

#include <cfloat>
#include <cmath>

#include "zor_nn_logging.h"
#include "zor_nn_status.h"

namespace {

// The two inputs where hard swish x(x + 3) / 6 equals v (right and left root).
float right_root(float v) {
  const float t = 2.0f * v / 3.0f;
  return static_cast<float>(3.0 * (std::sqrt(static_cast<double>(t) + 0.25) - 0.5));
}

float left_root(float v) {
  const float t = 2.0f * v / 3.0f;
  return static_cast<float>(3.0 * (-0.5 - std::sqrt(static_cast<double>(t) + 0.25)));
}

}  // namespace

unsigned zor_nn_cubic_swish_base::speculate_input_range(float* min, float* max) {
  if (min == nullptr || max == nullptr) return ZOR_NN_ERR_INVALID;
  const float out_min = mOutputMin;
  const float out_max = mOutputMax;
  // Above 3 the function is the identity; from 0 to 3 the right root applies. With out_min at or
  // below 0 the left side stays open, since the curve returns to 0 there. A negative maximum
  // confines inputs between both roots: -0.24 gives -2.4 to -0.6.
  if (out_max > 3.0f) {
    *max = out_max;
    *min = out_min > 3.0f ? out_min : (out_min > 0.0f ? right_root(out_min) : -FLT_MAX);
  } else if (out_max > 0.0f) {
    *max = right_root(out_max);
    *min = out_min > 0.0f ? right_root(out_min) : -FLT_MAX;
  } else if (out_max >= -0.375f) {
    *min = left_root(out_max);
    *max = right_root(out_max);
  } else {
    zor_nn_logging::error("swish output quantization error.");
    return ZOR_NN_ERR_INVALID;
  }
  return ZOR_NN_OK;
}

float zor_nn_cubic_swish_base::inverse_func(float y) { return y * 0.0f; }
