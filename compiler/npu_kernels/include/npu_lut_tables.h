#ifndef NPU_LUT_TABLES_H
#define NPU_LUT_TABLES_H

#include <cstdint>

#include "npu_export.h"
#include "npu_lut_param.h"

// Built-in tiling tables of hardware 1.1 and 2.0, in no particular order. Rows are tiling lines
// that compilations dump; only the rows listed in the sources ship.
NPU_EXPORT extern const npu_lut_param npu_lut_11[];
NPU_EXPORT extern const uint32_t npu_lut_size_11;
NPU_EXPORT extern const npu_lut_param npu_lut_20[];
NPU_EXPORT extern const uint32_t npu_lut_size_20;

#endif
