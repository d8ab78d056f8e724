#ifndef ZOR_NN_CUBIC_LEAKYRELU_H
#define ZOR_NN_CUBIC_LEAKYRELU_H

#include "zor_nn_cubic_base.h"

class zor_nn_cubic_leakyrelu : public zor_nn_cubic_base {
 public:
  explicit zor_nn_cubic_leakyrelu(float alpha)
      : zor_nn_cubic_base(ZOR_NN_CUBIC_LEAKYRELU), mAlpha(alpha) {}

  unsigned speculate_input_range(float* min, float* max) override;
  float original_func(float x) const override;
  float inverse_func(float y) override;

  static unsigned tweak_input_range(float step, float* min, float* max);
  // Only the slope decides; the other arguments are accepted for the callers' convenience.
  static bool cubicable(bool sixteen_bit, float min, float max, float alpha);

 protected:
  float mAlpha;  // slope for inputs not above zero
};

#endif
