#ifndef ZOR_NN_FLOAT_CAST_H
#define ZOR_NN_FLOAT_CAST_H

#include <cmath>
#include <limits>
#include <type_traits>

// The one float-to-integer conversion of the compiler. A plain cast of NaN, an infinity or an
// out-of-range value is undefined and differs between x86 and ARM; here NaN gives 0, values beyond
// the target type saturate at its limits, and everything else truncates toward zero.
template <typename T>
inline T zor_nn_float_to_int(double value) {
  static_assert(std::is_integral<T>::value, "integer target only");
  if (std::isnan(value)) return 0;
  // Both limits of every integer type up to 64 bits are exact or round outward in double, so the
  // comparisons never let an unrepresentable value through.
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
  if (value <= lo) return std::numeric_limits<T>::min();
  if (value >= hi) return std::numeric_limits<T>::max();
  return static_cast<T>(value);
}

#endif
