#ifndef ZOR_NN_PROP_TYPES_H
#define ZOR_NN_PROP_TYPES_H

#include <cstdint>
#include <utility>
#include <vector>

#include "zor_nn_enums.h"

// Value types of the operator properties. The container only stores, copies and serialises them;
// the operations that read a property give its parts their meaning.

// One value per dimension (stride, pooling size, reshape, dilation), N, H, W, C when four.
typedef std::vector<int> zor_nn_dims_info;

// Explicit padding: a fill value, a mode word and one (before, after) pair per dimension.
struct zor_nn_padding_custom {
  float value = 0.0f;
  uint32_t mode = 0;
  std::vector<std::pair<uint32_t, uint32_t>> pads;
};

struct zor_nn_padding {
  zor_nn_padding_type type = ZOR_NN_PADDING_NONE;
  zor_nn_padding_custom custom;  // stored in a model file only for ZOR_NN_PADDING_CUSTOM
};

typedef std::vector<float> zor_nn_multi_scalars;
typedef std::vector<int> zor_nn_multi_axis;
typedef std::vector<uint32_t> zor_nn_permute_order;

struct zor_nn_resize {
  bool same_scale = true;
  bool align_corners = true;
};

struct zor_nn_io_prop {
  uint32_t role = 0;
  int32_t value = 0;
};

struct zor_nn_float_range {
  float min = 0.0f;
  float max = 0.0f;
};

struct zor_nn_int_range {
  int32_t min = 0;
  int32_t max = 0;
};

struct zor_nn_slice_vectors {
  std::vector<int> begin;
  std::vector<int> end;
  std::vector<int> step;
  std::vector<int> axes;
};

// Recurrent configuration: four words and the gate activations in gate order.
struct zor_nn_rnn_config {
  uint32_t mode = 0;
  uint32_t hidden_size = 0;
  uint32_t sequence_length = 0;
  uint32_t flags = 0;
  std::vector<zor_nn_fused_activation> activations;
};

struct zor_nn_framer_config {
  uint32_t frame_length = 0;
  bool center = false;
  uint32_t frame_step = 0;
  uint32_t pad_mode = 0;
};

struct zor_nn_constfill_config {
  float value = 0.0f;
  uint32_t size = 0;
  uint32_t data_type = 0;
};

// Reduction of a REDUCE node; other values than those named are stored as they are.
enum zor_nn_reduce_type : uint32_t {
  ZOR_NN_REDUCE_MEAN = 0,
  ZOR_NN_REDUCE_MAX = 2,
  ZOR_NN_REDUCE_UNSET = 5,
};

#endif
