#ifndef CONV_MATH_H
#define CONV_MATH_H

#include <cstdint>

#include "npu_kernel.h"

// 64-bit arithmetic of the convolution searches: products of slices and counts never wrap into a
// value that passes a limit.
namespace conv_math {

// Operands within 32 bits, as the searches' nearly always are, take the narrower division: the
// 64-bit one costs several times as much, and on 32-bit ARM it is a library call. Channel
// slices, MAC settings and compute units are nearly always powers of two, and their quotients,
// taken for every candidate, then need no division at all.
inline bool power_of_two(uint32_t b) { return b != 0 && (b & (b - 1)) == 0; }

inline uint32_t ceil_div(uint64_t a, uint64_t b) {
  if (b == 0) return 0;
  if ((a | b) >> 32 == 0) {
    const uint32_t a32 = static_cast<uint32_t>(a), b32 = static_cast<uint32_t>(b);
    if (power_of_two(b32)) return (a32 >> __builtin_ctz(b32)) + ((a32 & (b32 - 1)) != 0);
    return a32 / b32 + (a32 % b32 != 0);
  }
  return static_cast<uint32_t>((a + b - 1) / b);
}

inline uint64_t floor_div(uint64_t a, uint64_t b) {
  if ((a | b) >> 32 == 0) {
    const uint32_t a32 = static_cast<uint32_t>(a), b32 = static_cast<uint32_t>(b);
    if (power_of_two(b32)) return a32 >> __builtin_ctz(b32);
    return a32 / b32;
  }
  return a / b;
}

// A quotient keeping its last operands: a search's candidates mostly share their tile sizes
// with the one before, so most of its divisions repeat.
template <typename Q, Q (*Divide)(uint64_t, uint64_t)>
struct kept_quotient {
  uint64_t a = 0, b = 0;
  Q q = 0;
  Q operator()(uint64_t na, uint64_t nb) {
    if (na != a || nb != b) {
      a = na;
      b = nb;
      q = Divide(na, nb);
    }
    return q;
  }
};
using kept_ceil_div = kept_quotient<uint32_t, ceil_div>;
// Only for divisors that are never 0.
using kept_div = kept_quotient<uint64_t, floor_div>;

inline uint64_t round_up(uint64_t a, uint64_t b) { return b == 0 ? a : (a + b - 1) / b * b; }

inline uint32_t clamp32(uint64_t v) {
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

// Slices step, 2 * step, ... that divide n, the ones a search tries along n: the divisors of
// n / step.
inline uint64_t dividing_steps(uint64_t n, uint64_t step) {
  if (step == 0 || n % step != 0) return 0;
  const uint64_t m = n / step;
  uint64_t count = 0;
  for (uint64_t d = 1; d * d <= m; ++d)
    if (m % d == 0) count += d * d == m ? 1 : 2;
  return count;
}

// The slices a search tries along n, ascending: step, 2 * step, ... that divide n (the ones
// dividing_steps counts). Listed once per search, so the walk over its tiles tests no remainder.
class dividing_slices {
 public:
  dividing_slices(uint32_t n, uint32_t step) {
    if (step == 0 || n % step != 0) return;
    const uint32_t m = n / step;
    // Divisors up to the square root ascending, then their partners descending.
    uint32_t d = 1;
    for (; uint64_t{d} * d <= m; ++d)
      if (m % d == 0) m_value[m_count++] = d;
    const uint32_t small = m_count;
    for (uint32_t i = small; i-- > 0;)
      if (uint64_t{m_value[i]} * m_value[i] != m) m_value[m_count++] = m / m_value[i];
    for (uint32_t i = 0; i < m_count; ++i) m_value[i] *= step;
  }
  const uint32_t* begin() const { return m_value; }
  const uint32_t* end() const { return m_value + m_count; }

 private:
  // No 32-bit value has more divisors.
  static constexpr uint32_t MOST = 1920;
  uint32_t m_count = 0;
  uint32_t m_value[MOST];
};

// npu_kernel::cal_buf_count with a unit or capacity beyond 32 bits (or none) giving no buffer.
// Its first test on either hardware version is whether `max` buffers fit, which most of a
// search's tiles pass: that answer is taken here, without the call.
inline uint32_t buf_count(const npu_kernel& k, uint32_t max, uint64_t unit, int64_t capacity) {
  if (capacity <= 0 || unit > 0xFFFFFFFFu || capacity > 0xFFFFFFFFLL) return 0;
  if (uint64_t{max} * unit <= static_cast<uint64_t>(capacity)) return max;
  return k.cal_buf_count(max, static_cast<uint32_t>(unit), static_cast<uint32_t>(capacity));
}

}  // namespace conv_math

#endif
