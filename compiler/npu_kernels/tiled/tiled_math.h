#ifndef TILED_MATH_H
#define TILED_MATH_H

#include <cstdint>

// Arithmetic of the kernels' tiling figures: 64-bit, with results held to the 32-bit words the
// records and cost words have.
namespace tiled_math {

// ceil(a / b) for operands that fit 32 bits, in one 32-bit division (the 64-bit one is a library
// call on the 32-bit target) and with no a + b - 1 that could wrap; 0 for b == 0.
inline uint32_t ceil_div32(uint32_t a, uint32_t b) {
  return b == 0 ? 0 : a / b + (a % b != 0 ? 1 : 0);
}

// ceil(a / b) for b > 0; 0 for b == 0, which callers have refused before. Operands within 32
// bits, as the searches' nearly always are, take the narrower division.
inline uint64_t ceil_div(uint64_t a, uint64_t b) {
  if ((a | b) >> 32 == 0) return ceil_div32(static_cast<uint32_t>(a), static_cast<uint32_t>(b));
  return b == 0 ? 0 : (a + b - 1) / b;
}
// Signed numerator: 0 when it is not positive.
inline uint64_t ceil_div_s(int64_t a, uint64_t b) {
  return a <= 0 ? 0 : ceil_div(static_cast<uint64_t>(a), b);
}

inline uint32_t sat32(uint64_t v) {
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}
inline uint32_t sat32_s(int64_t v) { return v < 0 ? 0 : sat32(static_cast<uint64_t>(v)); }

inline uint32_t round_up(uint64_t a, uint64_t m) { return sat32(ceil_div(a, m) * m); }

}  // namespace tiled_math

#endif
