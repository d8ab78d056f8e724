#ifndef NPU_TENSOR_DESCRIPTOR_H
#define NPU_TENSOR_DESCRIPTOR_H

#include <cstdint>

#include "npu_quantization_type.h"

// Geometry and quantisation of one kernel data port, filled by the targets from the graph tensor
// (shape N, H, W, C gives x = W, y = H, ni = C, no = N).
struct npu_tensor_descriptor {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t ni = 0;  // input channels of a weight port
  uint32_t no = 0;  // batch, or output channels of a weight port
  npu_quantization_type quant = static_cast<npu_quantization_type>(0);
  int32_t offset = 0;  // zero point
  double delta = 0.0;
  float min = 0.0f;
  float max = 0.0f;
  uint8_t is_signed = 0;
  uint8_t compressed = 0;  // stored compressed in accelerator memory, behind its meta data
};

#endif
