#ifndef ZOR_NN_DATA_STORAGE_H
#define ZOR_NN_DATA_STORAGE_H

#include <cstddef>
#include <cstdint>
#include <vector>

// One storage level of a tensor. The element index of position x along this record is
// (left_pad + x) times the product of the strides of all inner records.
struct zor_nn_layout_per_dim {
  uint32_t dim_index;   // zor_nn_tensor_shape_dim; other values mark a level of no dimension
  uint32_t left_pad;    // padding positions before the valid ones
  uint32_t valid_size;  // valid positions
  uint32_t stride;      // allocated extent: left pad + valid size + right pad
};

static_assert(sizeof(zor_nn_layout_per_dim) == 16, "four 32-bit fields");
static_assert(offsetof(zor_nn_layout_per_dim, left_pad) == 4, "field positions are printed by");
static_assert(offsetof(zor_nn_layout_per_dim, valid_size) == 8, "their byte offset");
static_assert(offsetof(zor_nn_layout_per_dim, stride) == 12, "in the dumps");

// Storage levels, innermost first.
typedef std::vector<zor_nn_layout_per_dim> zor_nn_data_layout;

// A tensor's data bytes and their placement. The first element is at data + offset.
struct zor_nn_data_storage {
  uint32_t kind = 0;
  uint8_t* data = nullptr;  // null when the tensor holds no data
  uint32_t offset = 0;
  uint32_t size = 0;  // bytes from data + offset; may be planned while data is null
  zor_nn_data_layout layout;
};

#endif
