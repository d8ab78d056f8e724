#ifndef ZOR_NN_TENSOR_COPY_H
#define ZOR_NN_TENSOR_COPY_H

#include "zor_nn_tensor.h"

// copy_tensor with the new tensor's quantisation record given instead of the placeholder; the
// conversion then encodes the data with that record. Null on failure.
zor_nn_tensor* zor_nn_copy_tensor_as(const zor_nn_tensor& source, zor_nn_data_type type,
                                     const zor_nn_quant& quant);

#endif
