#ifndef NPU_CUSTOM_CMD_BASE_H
#define NPU_CUSTOM_CMD_BASE_H

#include <cstdint>
#include <string>
#include <vector>

#include "npu_data_type.h"

// Layout of one tensor dimension in memory.
struct npu_custom_layout_per_dim {
  uint32_t dim_index = 0;
  uint32_t left_pad = 0;
  uint32_t valid_size = 0;
  uint32_t stride = 0;
};

// One input or output tensor of a custom operation.
struct npu_custom_tensor {
  int32_t tensor_id = 0;
  uint8_t valid = 0;
  uint32_t tensor_type = 0;
  std::vector<uint32_t> shape;
  uint32_t quant_type = 0;
  int32_t quant_offset = 0;
  float quant_scale = 0.0f;
  std::vector<npu_custom_layout_per_dim> layout;
  uint32_t mem_size = 0;
  std::string addr_symbol;  // memory-symbol text of the address; empty when absolute
  uint32_t buffer_id = 0;   // from the address symbol
  uint32_t mem_addr = 0;    // the address, or the offset inside the buffer once split
};

// The command of a custom operation: opcode, parameters, one input slot per kernel port (slot 4,
// the output port, stays empty) and at most one output.
struct npu_custom_cmd_base {
  uint32_t opcode = 0;
  std::vector<uint32_t> params;
  std::vector<npu_custom_tensor> inputs = std::vector<npu_custom_tensor>(NPU_DATA_TYPE_COUNT);
  std::vector<npu_custom_tensor> outputs;
};

#endif
