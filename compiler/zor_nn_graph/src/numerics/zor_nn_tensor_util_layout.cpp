/*
 * Maps a layout type to its order of dimensions and back again. get_tensor_layout builds the
 * layout from a row of LAYOUT_ORDERS, and get_layout_type finds a tensor's type by comparing its
 * layout with the ones built for the RECOGNISED types.
 */
#include "zor_nn_tensor.h"
#include "zor_nn_tensor_util.h"

namespace {

// Orders of the layout types 0 to 5, innermost first.
const zor_nn_tensor_shape_dim LAYOUT_ORDERS[ZOR_NN_LAYOUT_NONE][4] = {
    {ZOR_NN_DIM_C, ZOR_NN_DIM_W, ZOR_NN_DIM_H, ZOR_NN_DIM_N},
    {ZOR_NN_DIM_W, ZOR_NN_DIM_H, ZOR_NN_DIM_C, ZOR_NN_DIM_N},
    {ZOR_NN_DIM_C, ZOR_NN_DIM_W, ZOR_NN_DIM_C, ZOR_NN_DIM_H},
    {ZOR_NN_DIM_N, ZOR_NN_DIM_H, ZOR_NN_DIM_W, ZOR_NN_DIM_C},
    {ZOR_NN_DIM_C, ZOR_NN_DIM_N, ZOR_NN_DIM_W, ZOR_NN_DIM_H},
    {ZOR_NN_DIM_N, ZOR_NN_DIM_C, ZOR_NN_DIM_W, ZOR_NN_DIM_H},
};

// Type 3 is an order tensors may have but that is not recognised as a layout type.
const zor_nn_tensor_layout_type RECOGNISED[] = {ZOR_NN_LAYOUT_NHWC, ZOR_NN_LAYOUT_NCHW,
                                                ZOR_NN_LAYOUT_CHANNEL_BLOCKED, ZOR_NN_LAYOUT_HWNC,
                                                ZOR_NN_LAYOUT_HWCN};

}  // namespace

zor_nn_tensor_layout zor_nn_tensor_util::get_tensor_layout(const zor_nn_tensor_layout_type& type) {
  // The cast to unsigned also turns a negative type into a large number, so one test keeps the
  // index inside the table.
  if (static_cast<uint32_t>(type) >= ZOR_NN_LAYOUT_NONE) return zor_nn_tensor_layout();
  const zor_nn_tensor_shape_dim* order = LAYOUT_ORDERS[type];
  return zor_nn_tensor_layout(order, order + 4);
}

zor_nn_tensor_layout_type zor_nn_tensor_util::get_layout_type(const zor_nn_tensor& tensor) {
  const zor_nn_tensor_layout layout = tensor.layout();
  for (zor_nn_tensor_layout_type type : RECOGNISED) {
    if (layout == get_tensor_layout(type)) return type;
  }
  // A tensor ordered N, H, W, C from the innermost, row 3 of the table, ends up here.
  return ZOR_NN_LAYOUT_NONE;
}
