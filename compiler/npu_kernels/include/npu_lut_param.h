#ifndef NPU_LUT_PARAM_H
#define NPU_LUT_PARAM_H

#include <cstddef>
#include <cstdint>

#include "npu_op_info.h"
#include "zor_nn_lut.h"

// One tiling-table record: the layer, the implementation id of its kernel (-1 for kernels
// without one) and tiling parameters 0 to 16 (-1 unset). A tiling line that a compilation dumps
// is an initialiser of this record.
struct npu_lut_param {
  npu_op_info info;
  int32_t impl_id;
  int32_t params[17];
};

static_assert(sizeof(npu_lut_param) == 144, "thirty-six words");
static_assert(offsetof(npu_lut_param, impl_id) == 72, "word 18");
static_assert(offsetof(npu_lut_param, params) == 76, "words 19 to 35");

// A measured entry begins with a tiling-table record; the table converts one into the other.
static_assert(offsetof(zor_lut_param, padding) == offsetof(npu_lut_param, info.padding),
              "padding and reserved word");
static_assert(offsetof(zor_lut_param, quant_bits) == offsetof(npu_lut_param, info.quant_bits),
              "quantisation bits");
static_assert(offsetof(zor_lut_param, impl_id) == offsetof(npu_lut_param, impl_id),
              "implementation id");
static_assert(offsetof(zor_lut_param, values) == offsetof(npu_lut_param, params),
              "tiling parameters");

#endif
