#ifndef ZOR_NN_CUBIC_SWISH_H
#define ZOR_NN_CUBIC_SWISH_H

#include "zor_nn_cubic_swish_base.h"

class zor_nn_cubic_swish : public zor_nn_cubic_swish_base {
 public:
  zor_nn_cubic_swish() : zor_nn_cubic_swish_base(ZOR_NN_CUBIC_SWISH) {}

  unsigned speculate_input_range(float* min, float* max) override;
  float original_func(float x) const override;

  // Raises *min to the whole input below which swish stays within half an output step of 0.
  static unsigned tweak_input_range(float step, float* min, float* max);
};

#endif
