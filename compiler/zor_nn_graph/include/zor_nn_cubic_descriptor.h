#ifndef ZOR_NN_CUBIC_DESCRIPTOR_H
#define ZOR_NN_CUBIC_DESCRIPTOR_H

#include <cstdint>
#include <vector>

// What kernel configuration receives from a cubic activation approximation. The table pointers
// refer to the byte lists inside the approximation object (null when a list is empty): valid while
// that object lives and until its next generate().
struct npu_cubic_descriptor {
  int32_t input_shift;
  int32_t input_multiplier;
  int32_t reserved;
  int32_t output_multiplier;
  int32_t output_shift;
  int32_t output_offset;
  const std::vector<uint8_t>* lut0;
  const std::vector<uint8_t>* lut1;
};

// The same parameters in the form the reference model applies them (shift and offset differ).
struct cref_cubic_descriptor {
  int32_t input_shift;
  int32_t input_multiplier;
  int32_t reserved;
  int32_t output_multiplier;
  int32_t output_shift;
  int32_t output_offset;
  const std::vector<uint8_t>* lut0;
  const std::vector<uint8_t>* lut1;
};

#endif
