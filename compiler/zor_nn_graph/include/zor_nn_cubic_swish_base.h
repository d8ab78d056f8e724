#ifndef ZOR_NN_CUBIC_SWISH_BASE_H
#define ZOR_NN_CUBIC_SWISH_BASE_H

#include "zor_nn_cubic_base.h"

// Shared range speculation of swish and hard swish (both through the hard-swish quadratic).
class zor_nn_cubic_swish_base : public zor_nn_cubic_base {
 public:
  explicit zor_nn_cubic_swish_base(zor_nn_cubic_type type) : zor_nn_cubic_base(type) {}

  unsigned speculate_input_range(float* min, float* max) override;
  float inverse_func(float y) override;
};

#endif
