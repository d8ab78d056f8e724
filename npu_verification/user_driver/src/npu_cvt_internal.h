#ifndef NPU_CVT_INTERNAL_H
#define NPU_CVT_INTERNAL_H

// Helpers shared by the driver's conversion sources (C++ only, not exported).

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "npu_records.h"

namespace npu_cvt {

// Float to integer with truncation toward zero, saturated to T's range; NaN gives 0. In-range
// values convert exactly as a plain cast would; the rest would otherwise be undefined.
template <typename T>
inline T sat_trunc(float v) {
  if (!(v == v)) return 0;
  const double d = static_cast<double>(v);
  if (d <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (d >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// The fixed-point scale word of a setting holds the count of fraction bits.
inline uint32_t shift_of(const _quantize_cfg_t& q) {
  uint32_t s;
  static_assert(sizeof(q.fxp_scale) == sizeof(s), "fixed-point scale word");
  std::memcpy(&s, &q.fxp_scale, sizeof(s));
  return s;
}

// 2^shift as a 64-bit integer power; 0 once the shift leaves the 64-bit range.
inline float pow2_of(uint32_t shift) {
  return shift >= 64 ? 0.0f : static_cast<float>(static_cast<uint64_t>(1) << shift);
}

// floatToTF8 without branches, so that contiguous rows vectorise: 255 above max, 0 below min,
// else (x - min) / delta rounded half away from zero and held to 0..255 (NaN gives 0).
inline uint8_t tf8_from_float(float x, float min, float max, float delta) {
  float v = (x - min) / delta;
  v = v >= 0.0f ? v : 0.0f;
  v = v <= 255.0f ? v : 255.0f;
  int32_t i = static_cast<int32_t>(v);
  i += (v - static_cast<float>(i)) >= 0.5f ? 1 : 0;
  i = i > 255 ? 255 : i;
  i = x > max ? 255 : i;
  i = x < min ? 0 : i;
  return static_cast<uint8_t>(i);
}

}  // namespace npu_cvt

#endif
