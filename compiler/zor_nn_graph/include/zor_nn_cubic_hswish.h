#ifndef ZOR_NN_CUBIC_HSWISH_H
#define ZOR_NN_CUBIC_HSWISH_H

#include "zor_nn_cubic_swish_base.h"

class zor_nn_cubic_hswish : public zor_nn_cubic_swish_base {
 public:
  zor_nn_cubic_hswish() : zor_nn_cubic_swish_base(ZOR_NN_CUBIC_HSWISH) {}

  unsigned speculate_input_range(float* min, float* max) override;
  float original_func(float x) const override;

  // Raises *min to the leftmost input where hard swish reaches -step / 2.
  static unsigned tweak_input_range(float step, float* min, float* max);
};

#endif
