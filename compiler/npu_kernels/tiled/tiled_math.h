#ifndef TILED_MATH_H
#define TILED_MATH_H

#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// v[i] = v[i] * factor held to 32 bits, for n values. A factor from 1 to INT32_MAX takes the values
// beyond INT32_MAX / factor or below INT32_MIN / factor (rounded toward zero) to the limits, and
// every other product fits 32 bits: the same results as the 64-bit product clamped, four at a time
// where the platform has 32-bit lanes.
inline void scale_saturated(int32_t* v, uint32_t n, int64_t factor) {
  constexpr int64_t top = std::numeric_limits<int32_t>::max();
  constexpr int64_t bottom = std::numeric_limits<int32_t>::min();
  uint32_t i = 0;
  if (factor > 0 && factor <= top) {
    const int32_t hi = static_cast<int32_t>(top / factor);
    const int32_t lo = static_cast<int32_t>(bottom / factor);
    const uint32_t f = static_cast<uint32_t>(factor);
#if defined(__SSE2__)
    const __m128i vhi = _mm_set1_epi32(hi), vlo = _mm_set1_epi32(lo), vf = _mm_set1_epi32(f);
    const __m128i vtop = _mm_set1_epi32(static_cast<int32_t>(top));
    const __m128i vbottom = _mm_set1_epi32(static_cast<int32_t>(bottom));
    for (; i + 4 <= n; i += 4) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
      // The low halves of the lanes' products, even and odd lanes apart.
      const __m128i even = _mm_mul_epu32(b, vf);
      const __m128i odd = _mm_mul_epu32(_mm_srli_si128(b, 4), vf);
      __m128i r = _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                                     _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
      const __m128i above = _mm_cmpgt_epi32(b, vhi), below = _mm_cmplt_epi32(b, vlo);
      r = _mm_or_si128(_mm_and_si128(above, vtop), _mm_andnot_si128(above, r));
      r = _mm_or_si128(_mm_and_si128(below, vbottom), _mm_andnot_si128(below, r));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(v + i), r);
    }
#endif
    for (; i < n; ++i) {
      const int32_t b = v[i];
      v[i] = b > hi ? static_cast<int32_t>(top)
                    : (b < lo ? static_cast<int32_t>(bottom)
                              : static_cast<int32_t>(static_cast<uint32_t>(b) * f));
    }
    return;
  }
  for (; i < n; ++i) {
    const int64_t p = int64_t{v[i]} * factor;
    v[i] = static_cast<int32_t>(p > top ? top : (p < bottom ? bottom : p));
  }
}

}  // namespace tiled_math

#endif
