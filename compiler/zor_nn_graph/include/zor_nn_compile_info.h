#ifndef ZOR_NN_COMPILE_INFO_H
#define ZOR_NN_COMPILE_INFO_H

#include <cstdint>
#include <string>
#include <vector>

#include "npu_export.h"
#include "zor_nn_enums.h"

class zor_nn_buffer;
class zor_nn_tensor;

// Output records of a compilation, held by the meta-data stage until the next compile. They
// point at buffers and tensors and never release them.

enum zor_nn_bin_item_type : uint32_t {
  ZOR_NN_BIN_UBO = 0,
  ZOR_NN_BIN_NETWORK = 1,
  ZOR_NN_BIN_INTERMEDIATE = 2,
};

// "UBO", "NETWORK", "INTERMEDIATE".
NPU_EXPORT extern const char* const zor_bin_item_type_table[3];

// One memory object the compilation allocated.
struct zor_nn_bin_item_info {
  zor_nn_bin_item_type type = ZOR_NN_BIN_UBO;
  int32_t buffer_id = 0;            // -1 network, -2 intermediate, 0 object
  zor_nn_buffer* buffer = nullptr;  // null when nothing was allocated
  uint32_t offset = 0;
  uint32_t size = 0;
};

// One graph input or output.
struct zor_nn_io_item_info {
  bool is_input = false;
  uint32_t io_role = 0;  // first word of the node's io property
  uint32_t node_id = 0;
  uint32_t tensor_id = 0;
  zor_nn_tensor* tensor = nullptr;
  int32_t io_value = 0;  // second word of the node's io property
  uint32_t batch = 0;
};

// One non-io node of the node order with the tensors of its output ports.
struct zor_nn_intermediate_item_info {
  std::string name;
  std::vector<zor_nn_tensor*> tensors;
};

// One layer that produces code, in execution order.
struct zor_nn_exe_sequence_item_info {
  uint32_t id = 0;
  zor_nn_op_type op_type = ZOR_NN_OP_UNKNOWN;
  std::string name;
  std::vector<uint32_t> combined_ids;
  uint32_t unique_id = 0;
};

// Multiply-accumulate counts of one node: from logical shapes and from allocated extents.
struct zor_nn_macc_item_info {
  uint32_t node_id = 0;
  zor_nn_op_type op_type = ZOR_NN_OP_UNKNOWN;
  std::string name;
  uint64_t count = 0;
  uint64_t hw_count = 0;
};

struct zor_nn_bin_info {
  std::vector<zor_nn_bin_item_info> items;
};

struct zor_nn_io_info {
  std::vector<zor_nn_io_item_info> items;
};

struct zor_nn_intermediate_info {
  std::vector<zor_nn_intermediate_item_info> items;
};

struct zor_nn_exe_sequence_info {
  std::vector<zor_nn_exe_sequence_item_info> items;
};

struct zor_nn_macc_info {
  std::vector<zor_nn_macc_item_info> items;
  uint64_t total = 0;
  uint64_t hw_total = 0;
};

struct zor_nn_config_info {
  std::vector<std::string> configs;
};

#endif
