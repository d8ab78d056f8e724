#ifndef NPU_DATA_LAYOUT_DESCRIPTOR_H
#define NPU_DATA_LAYOUT_DESCRIPTOR_H

#include <cstdint>

#include "npu_export.h"

// Kinds of an accelerator layout dimension.
enum npu_layout_dim_kind : uint32_t {
  NPU_LAYOUT_DIM_NONE = 0,
  NPU_LAYOUT_DIM_X = 1,
  NPU_LAYOUT_DIM_Y = 2,
  NPU_LAYOUT_DIM_CHANNEL = 3,
  NPU_LAYOUT_DIM_OUTER = 4,
};

// One dimension of an accelerator layout; its extent is size + pad_before + pad_after.
struct npu_data_layout_dim {
  uint32_t dim;
  uint32_t size;
  uint32_t pad_before;
  uint32_t pad_after;
};

// Placement of one kernel port's tensor in accelerator memory, innermost dimension first. Shared
// by the kernels and the lowering targets.
struct NPU_EXPORT npu_data_layout_descriptor {
  static constexpr int MAX_DIMS = 12;

  int32_t num_dims = 0;  // 0: no layout
  npu_data_layout_dim dims[MAX_DIMS] = {};
  uint32_t header_size = 0;  // bytes added to the data when the meta part is counted
  uint32_t meta_size = 0;    // bytes of compression meta data in front of the data

  // bpv times the product of the extents of the dimensions of kinds 1 to 4, plus header and meta
  // sizes when asked; computed in 64 bits and saturated, so callers can refuse what does not fit.
  uint64_t get_size_info(uint32_t bpv, bool with_meta) const;

  // Product of the extents of all dimensions of each kind 1 to 4 (1 for a kind not present).
  // 0, or -1 when a product does not fit 32 bits (that output is then 0xFFFFFFFF).
  int32_t get_dim_info(uint32_t& d1, uint32_t& d2, uint32_t& d3, uint32_t& d4) const;

  // Bytes of compression meta data for the data with header and meta counted, in whole blocks
  // and rounded up to the data alignment; computed and stored only while meta_size is 0. A
  // layout larger than 32 bits leaves meta_size 0, which its users refuse.
  uint32_t update_meta_size(uint32_t bpv);
};

static_assert(sizeof(npu_data_layout_dim) == 16, "layout dimension is four words");

#endif
