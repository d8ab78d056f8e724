/*
 * Supplies tanh and its inverse, then trims the inferred input range to where the output still
 * changes.
 */
#include "zor_nn_cubic_tanh.h"

#include <cfloat>
#include <cmath>

#include "zor_nn_status.h"

unsigned zor_nn_cubic_tanh::speculate_input_range(float* min, float* max) {
  unsigned st = zor_nn_cubic_base::speculate_input_range(min, max);
  if (st == 0) tweak_input_range(mOutputScale, min, max);
  return st;
}

float zor_nn_cubic_tanh::original_func(float x) const {
  const float e = expf(x + x);
  // Beyond about 44 the exponential overflows and (inf - 1) / (inf + 1) would be NaN.
  if (std::isinf(e)) return 1.0f;
  return (e - 1.0f) / (e + 1.0f);
}

float zor_nn_cubic_tanh::inverse_func(float y) {
  // Pulling the ends in by 2^-23 keeps the logarithm finite; an output of 1 maps to about 8.3.
  const float edge = 1.0f - ldexpf(1.0f, -23);
  if (y >= 1.0f) y = edge;
  if (y <= -1.0f) y = -edge;
  return 0.5f * logf((y + 1.0f) / (1.0f - y));
}

unsigned zor_nn_cubic_tanh::tweak_input_range(float step, float* min, float* max) {
  const float h = step * 0.5f;
  float lo = -FLT_MAX;
  float hi = FLT_MAX;
  if (h < 1.0f) {
    // Inputs beyond hi or lo give outputs within half a step of 1 or -1. With a step of 1/128, h
    // is 1/256 and the range becomes about ±3.12.
    const float a_hi = 1.0f - h;
    const float a_lo = h - 1.0f;
    hi = 0.5f * logf((a_hi + 1.0f) / (1.0f - a_hi));
    lo = 0.5f * logf((a_lo + 1.0f) / (1.0f - a_lo));
  }
  narrow_range(lo, hi, min, max);
  return ZOR_NN_OK;
}
