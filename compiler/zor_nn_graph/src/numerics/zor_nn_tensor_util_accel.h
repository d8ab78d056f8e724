#ifndef ZOR_NN_TENSOR_UTIL_ACCEL_H
#define ZOR_NN_TENSOR_UTIL_ACCEL_H

#include "zor_nn_tensor.h"

// The conversions between graph layouts and the accelerator's weight and activation layouts.
// Sets taken when one of them serves the pair (its status is then the result of convert);
// otherwise convert goes on with its later steps.
int zor_nn_convert_accel_layouts(const zor_nn_tensor& src, zor_nn_tensor& dst, bool alike,
                                 bool& taken);

#endif
