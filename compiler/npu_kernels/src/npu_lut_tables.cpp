#include "npu_lut_tables.h"

// No row is known for hardware 1.1. The array still exists (C++ has no empty array, so it holds
// one unused record): a missing table would fail every compilation for that hardware.
const npu_lut_param npu_lut_11[1] = {};
const uint32_t npu_lut_size_11 = 0;

const npu_lut_param npu_lut_20[] = {
    {{(npu_op_type)0, {224, 224, 3}, {112, 112, 64}, {7, 7, 3, 64}, {2, 2}, {3, 3}, 220},
     4,
     {128, 3, 16, 3, 7, 7, 2, 1, 2, -1, -1, -1, -1, -1, -1, -1, -1}},
    {{(npu_op_type)1, {112, 112, 64}, {56, 56, 64}, {3, 3, 64, 1}, {2, 2}, {0, 0}, 283},
     -1,
     {28, 3, 32, 32, 3, 3, 2, 8, 16, 16, 19, 2, 56, 56, -1, -1, -1}},
    {{(npu_op_type)5, {56, 56, 64}, {56, 56, 64}, {0, 0, 0, 0}, {1, 1}, {0, 0}, 195},
     -1,
     {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
    {{(npu_op_type)4,
      {37, 37, 728},
      {37, 37, 728},
      {3, 3, 728, 1},
      {1, 1},
      {1, 1},
      72339069014638811},
     -1,
     {19, 3, 32, 32, 3, 3, 16, 8, 2, 32, 13, 1, 37, 37, -1, -1, -1}},
};
const uint32_t npu_lut_size_20 = sizeof(npu_lut_20) / sizeof(npu_lut_20[0]);
