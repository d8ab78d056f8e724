#include "npu_data_layout_descriptor.h"

#include <limits>

namespace {

constexpr uint64_t SATURATED = std::numeric_limits<uint64_t>::max();

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > SATURATED / a) return SATURATED;
  return a * b;
}

}  // namespace

uint64_t npu_data_layout_descriptor::get_size_info(uint32_t bpv, bool with_meta) const {
  const int n = num_dims < 0 ? 0 : (num_dims > MAX_DIMS ? MAX_DIMS : num_dims);
  uint64_t bytes = bpv;
  for (int i = 0; i < n; ++i) {
    const npu_data_layout_dim& d = dims[i];
    if (d.dim < NPU_LAYOUT_DIM_X || d.dim > NPU_LAYOUT_DIM_OUTER) continue;
    const uint64_t extent = uint64_t{d.size} + d.pad_before + d.pad_after;
    bytes = saturating_mul(bytes, extent);
  }
  if (with_meta) {
    const uint64_t extra = uint64_t{header_size} + meta_size;
    bytes = bytes > SATURATED - extra ? SATURATED : bytes + extra;
  }
  return bytes;
}
