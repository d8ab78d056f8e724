#ifndef ZOR_NN_STATUS_H
#define ZOR_NN_STATUS_H

#include <cstdint>

// Unsigned results of the compiler's objects, stages and targets. Steps that run in sequence OR
// their results, so a caller tests for non-zero; 13 is what a search that could evaluate no
// kernel reports (and also what 8 | 5 gives).
enum zor_nn_status : unsigned int {
  ZOR_NN_OK = 0,
  ZOR_NN_ERR_ALLOC = 1,          // allocation or object creation failed
  ZOR_NN_ERR_NOT_SUPPORTED = 2,  // not supported or not allowed (also a newer model)
  ZOR_NN_ERR_STREAM = 3,         // reading or writing a stream failed
  ZOR_NN_ERR_INVALID = 5,        // invalid argument, missing object or inconsistent data
  ZOR_NN_ERR_NOT_READY = 7,      // result not ready
  ZOR_NN_ERR_GENERATION = 8,     // code or data generation failed
  ZOR_NN_ERR_NO_KERNEL = 13,     // no kernel candidate could be evaluated
};

// Buffer ids of the two buffers memory planning allocates; memory symbols name them as
// "$_4294967295" and "$_4294967294" (the ids as unsigned words).
enum zor_nn_buffer_id : int32_t {
  ZOR_NN_BUFFER_NETWORK = -1,       // constants: weights, biases, tables
  ZOR_NN_BUFFER_INTERMEDIATE = -2,  // tensors passed between layers
};

#endif
