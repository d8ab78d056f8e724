#ifndef ZOR_NN_LAYER_INFO_H
#define ZOR_NN_LAYER_INFO_H

#include <cstdint>
#include <string>
#include <vector>

#include "zor_nn_quant.h"

// One block of constant values of a layer, from the driver's layer descriptor.
struct zor_nn_layer_data {
  static constexpr uint32_t KIND_WEIGHT = 2;
  static constexpr uint32_t KIND_BIAS = 3;  // also the slopes of a PRELU layer

  uint32_t kind = 0;
  zor_nn_quant quant;       // of the stored values: type, offset and scale are used
  uint8_t* data = nullptr;  // owned by the driver
  uint32_t size = 0;        // bytes at data
};

// The constant data of one layer, matched to an op node by name.
struct zor_nn_layer_info {
  uint32_t node_id = 0;   // carried along, not read by the blob
  uint32_t reserved = 0;  // always 0
  std::string name;
  std::vector<zor_nn_layer_data> data;
};

#endif
