#ifndef ZOR_NN_CUBIC_SIGMOID_H
#define ZOR_NN_CUBIC_SIGMOID_H

#include "zor_nn_cubic_base.h"

class zor_nn_cubic_sigmoid : public zor_nn_cubic_base {
 public:
  zor_nn_cubic_sigmoid() : zor_nn_cubic_base(ZOR_NN_CUBIC_SIGMOID) {}

  unsigned speculate_input_range(float* min, float* max) override;
  float original_func(float x) const override;
  float inverse_func(float y) override;

  // Narrows [*min, *max] to where the sigmoid is more than half an output step from 0 and 1.
  static unsigned tweak_input_range(float step, float* min, float* max);
};

#endif
