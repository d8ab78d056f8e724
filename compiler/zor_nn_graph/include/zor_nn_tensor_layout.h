#ifndef ZOR_NN_TENSOR_LAYOUT_H
#define ZOR_NN_TENSOR_LAYOUT_H

#include <cstdint>
#include <vector>

// Logical dimension of a tensor. Values 0 to 3 also index the shape vector [N, H, W, C].
enum zor_nn_tensor_shape_dim : uint32_t {
  ZOR_NN_DIM_N = 0,
  ZOR_NN_DIM_H = 1,
  ZOR_NN_DIM_W = 2,
  ZOR_NN_DIM_C = 3,
  ZOR_NN_DIM_NONE = 4,
};

// Logical dimensions of a tensor, [N, H, W, C] when it has four.
typedef std::vector<int> zor_nn_tensor_shape;

// Dimension order of a storage, innermost (fastest-varying) first.
typedef std::vector<zor_nn_tensor_shape_dim> zor_nn_tensor_layout;

// The fixed dimension orders; names read outermost first.
enum zor_nn_tensor_layout_type : uint32_t {
  ZOR_NN_LAYOUT_NHWC = 0,             // C, W, H, N
  ZOR_NN_LAYOUT_NCHW = 1,             // W, H, C, N
  ZOR_NN_LAYOUT_CHANNEL_BLOCKED = 2,  // C%32, W, C/32, H; no batch record
  ZOR_NN_LAYOUT_CWHN = 3,             // N, H, W, C
  ZOR_NN_LAYOUT_HWNC = 4,             // C, N, W, H
  ZOR_NN_LAYOUT_HWCN = 5,             // N, C, W, H
  ZOR_NN_LAYOUT_NONE = 6,
};

#endif
