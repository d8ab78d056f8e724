/*
 * Multiplies the padded extents of a layout's dimensions into a total size, four per-dimension
 * products and a metadata size. Products stick at the 64-bit maximum instead of wrapping, so later
 * range checks still see an oversized layout. Call update_meta_size before get_size_info if the
 * total is to include the metadata, because meta_size counts as stored.
 */
#include "npu_data_layout_descriptor.h"

#include <limits>

#include "npu_hw.h"

namespace {

constexpr uint64_t SATURATED = std::numeric_limits<uint64_t>::max();

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  // Dividing first detects the overflow without causing it. A zero factor still gives 0, even
  // after saturation.
  if (a != 0 && b > SATURATED / a) return SATURATED;
  return a * b;
}

}  // namespace

uint64_t npu_data_layout_descriptor::get_size_info(uint32_t bpv, bool with_meta) const {
  // The count is clamped so that the loop cannot leave dims.
  const int n = num_dims < 0 ? 0 : (num_dims > MAX_DIMS ? MAX_DIMS : num_dims);
  uint64_t bytes = bpv;
  for (int i = 0; i < n; ++i) {
    const npu_data_layout_dim& d = dims[i];
    if (d.dim < NPU_LAYOUT_DIM_X || d.dim > NPU_LAYOUT_DIM_OUTER) continue;
    // With bpv 2 and extents 4 and 1 + 8 + 1, the result is 2 * 4 * 10 = 80.
    const uint64_t extent = uint64_t{d.size} + d.pad_before + d.pad_after;
    bytes = saturating_mul(bytes, extent);
  }
  if (with_meta) {
    const uint64_t extra = uint64_t{header_size} + meta_size;
    bytes = bytes > SATURATED - extra ? SATURATED : bytes + extra;
  }
  return bytes;
}

int32_t npu_data_layout_descriptor::get_dim_info(uint32_t& d1, uint32_t& d2, uint32_t& d3,
                                                 uint32_t& d4) const {
  const int n = num_dims < 0 ? 0 : (num_dims > MAX_DIMS ? MAX_DIMS : num_dims);
  uint64_t product[4] = {1, 1, 1, 1};
  for (int i = 0; i < n; ++i) {
    const npu_data_layout_dim& d = dims[i];
    if (d.dim < NPU_LAYOUT_DIM_X || d.dim > NPU_LAYOUT_DIM_OUTER) continue;
    const uint64_t extent = uint64_t{d.size} + d.pad_before + d.pad_after;
    // Relies on the accepted tags being 1 to 4. A repeated tag multiplies, so 8 and 4 give 32, and
    // an absent one leaves 1.
    product[d.dim - 1] = saturating_mul(product[d.dim - 1], extent);
  }
  int32_t status = 0;
  uint32_t* out[4] = {&d1, &d2, &d3, &d4};
  for (int k = 0; k < 4; ++k) {
    // An oversized product is capped and reported as -1, but the other outputs are still filled.
    if (product[k] > std::numeric_limits<uint32_t>::max()) {
      *out[k] = std::numeric_limits<uint32_t>::max();
      status = -1;
    } else {
      *out[k] = static_cast<uint32_t>(product[k]);
    }
  }
  return status;
}

uint32_t npu_data_layout_descriptor::update_meta_size(uint32_t bpv) {
  // A stored size wins, even if bpv has changed since.
  if (meta_size != 0) return meta_size;
  const uint64_t bytes = get_size_info(bpv, true);
  if (bytes > std::numeric_limits<uint32_t>::max()) return 0;
  // Rounds up twice, to whole blocks and then to the alignment. If those were 256 and 128, 40000
  // bytes would give 157 blocks and a result of 256.
  const uint64_t blocks = (bytes + npu_hw::DLBC_BLOCK_SIZE - 1) / npu_hw::DLBC_BLOCK_SIZE;
  const uint64_t align = npu_hw::DATA_MEM_ALIGNMENT == 0 ? 1 : npu_hw::DATA_MEM_ALIGNMENT;
  const uint64_t rounded = (blocks + align - 1) / align * align;
  if (rounded > std::numeric_limits<uint32_t>::max()) return 0;
  meta_size = static_cast<uint32_t>(rounded);
  return meta_size;
}
