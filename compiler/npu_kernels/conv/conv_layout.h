#ifndef CONV_LAYOUT_H
#define CONV_LAYOUT_H

#include <cstdint>

#include "npu_data_layout_descriptor.h"

namespace conv_layout {

// A layout dimension from the 64-bit figures of a tiling; the checks of the tiling keep them
// within 32 bits.
inline npu_data_layout_dim dim(uint32_t kind, uint64_t size, uint64_t before = 0,
                               uint64_t after = 0) {
  return {kind, static_cast<uint32_t>(size), static_cast<uint32_t>(before),
          static_cast<uint32_t>(after)};
}

}  // namespace conv_layout

#endif
