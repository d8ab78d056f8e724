#ifndef ZOR_NN_TENSOR_UTIL_DATA_H
#define ZOR_NN_TENSOR_UTIL_DATA_H

// Shared pieces of the data-moving routines of zor_nn_tensor_util: where data starts, how many
// elements the records describe, whether the storage really holds them, and the one rounding rule.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zor_nn_float_cast.h"
#include "zor_nn_tensor.h"

namespace zor_nn_tensor_data {

// Larger than any element count a 32-bit storage size can hold; products saturate here.
constexpr uint64_t TOO_MANY = uint64_t(1) << 40;

inline uint64_t sat_mul(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return 0;
  if (a >= TOO_MANY || b >= TOO_MANY) return TOO_MANY;
  const uint64_t p = a * b;
  return p >= TOO_MANY ? TOO_MANY : p;
}

inline uint8_t* start_of(const zor_nn_tensor& t) {
  const zor_nn_data_storage& st = t.storage();
  return st.data == nullptr ? nullptr : st.data + st.offset;
}

inline size_t records(const zor_nn_tensor& t) { return t.storage().layout.size(); }

inline uint32_t valid(const zor_nn_tensor& t, size_t k) { return t.storage().layout[k].valid_size; }

inline bool is_dense(const zor_nn_tensor& t) {
  for (const zor_nn_layout_per_dim& r : t.storage().layout) {
    if (r.left_pad != 0 || r.valid_size != r.stride) return false;
  }
  return true;
}

// Product of the valid sizes (saturating).
inline uint64_t valid_count(const zor_nn_tensor& t) {
  uint64_t n = 1;
  for (const zor_nn_layout_per_dim& r : t.storage().layout) n = sat_mul(n, r.valid_size);
  return n;
}

// Product of the strides (saturating).
inline uint64_t stride_count(const zor_nn_tensor& t) {
  uint64_t n = 1;
  for (const zor_nn_layout_per_dim& r : t.storage().layout) n = sat_mul(n, r.stride);
  return n;
}

// Whether `elements` elements of `elem_size` bytes lie inside the storage.
inline bool holds(const zor_nn_tensor& t, uint64_t elements, int elem_size) {
  if (elem_size <= 0) return false;
  return sat_mul(elements, static_cast<uint64_t>(elem_size)) <= t.storage().size;
}

// Whether an element index (0-based) lies inside the storage.
inline bool holds_index(const zor_nn_tensor& t, uint64_t index, int elem_size) {
  return holds(t, index + 1, elem_size);
}

inline bool is_tf(zor_nn_quant_type type) {
  return type == ZOR_NN_QUANT_TF8 || type == ZOR_NN_QUANT_TF16 || type == ZOR_NN_QUANT_TF32;
}

inline bool is_int8_or_16(zor_nn_data_type dt) {
  return dt == ZOR_NN_DATA_UINT8 || dt == ZOR_NN_DATA_UINT16 || dt == ZOR_NN_DATA_INT8 ||
         dt == ZOR_NN_DATA_INT16;
}

// roundf(x) without the library call, halves away from zero; only the sign of a zero result may
// differ, which no integer formed from it shows. x - trunc(x) is exact below 2^23.
inline float round_half_away(float x) {
  if (!(std::fabs(x) < 8388608.0f)) return x;  // integral already, infinite or NaN
  const float r = static_cast<float>(static_cast<int32_t>(x));
  const float frac = x - r;
  if (frac >= 0.5f) return r + 1.0f;
  if (frac <= -0.5f) return r - 1.0f;
  return r;
}

// trunc(roundf(x) - o) in single precision, as the integers of the compiler are formed.
inline int64_t round_minus(float x, int32_t offset) {
  return zor_nn_float_to_int<int64_t>(round_half_away(x) - static_cast<float>(offset));
}

// As round_minus, saturated to 32 bits.
inline int32_t round_minus_32(float x, int32_t offset) {
  return zor_nn_float_to_int<int32_t>(round_half_away(x) - static_cast<float>(offset));
}

inline int64_t clamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// A raw 8/16/32-bit element, signed by the flag (32-bit elements always signed).
inline int64_t raw_at(const uint8_t* start, uint64_t i, int elem_size, bool is_signed) {
  if (elem_size == 1) {
    return is_signed ? static_cast<int64_t>(static_cast<int8_t>(start[i])) : start[i];
  }
  if (elem_size == 2) {
    uint16_t v;
    std::memcpy(&v, start + 2 * i, 2);
    return is_signed ? static_cast<int64_t>(static_cast<int16_t>(v)) : v;
  }
  int32_t v;
  std::memcpy(&v, start + 4 * i, 4);
  return v;
}

inline float float_at(const uint8_t* start, uint64_t i) {
  float v;
  std::memcpy(&v, start + 4 * i, 4);
  return v;
}

inline void put_float(uint8_t* start, uint64_t i, float v) { std::memcpy(start + 4 * i, &v, 4); }

// Stores the low bits of v in an element of 1, 2 or 4 bytes.
inline void put_int(uint8_t* start, uint64_t i, int elem_size, int64_t v) {
  if (elem_size == 1) {
    start[i] = static_cast<uint8_t>(v);
  } else if (elem_size == 2) {
    const uint16_t w = static_cast<uint16_t>(v);
    std::memcpy(start + 2 * i, &w, 2);
  } else {
    const uint32_t w = static_cast<uint32_t>(v);
    std::memcpy(start + 4 * i, &w, 4);
  }
}

// Requantisation of signed 8-bit per-channel data into a per-tensor record: every value of a
// channel maps to one result, so table[channel * 256 + byte] holds it, clamped to the range.
inline void channel_requant_table(const std::vector<zor_nn_quant_tf>& channels,
                                  const zor_nn_quant& to, std::vector<int32_t>& table) {
  table.assign(channels.size() * 256, 0);
  for (size_t ch = 0; ch < channels.size(); ++ch) {
    const zor_nn_quant_tf& t = channels[ch];
    for (int q = -128; q < 128; ++q) {
      const float real = t.scale * static_cast<float>(q + static_cast<int64_t>(t.offset));
      table[ch * 256 + static_cast<uint8_t>(q)] = static_cast<int32_t>(
          clamp(round_minus(real / to.tf.scale, to.tf.offset), to.tf.qmin, to.tf.qmax));
    }
  }
}

}  // namespace zor_nn_tensor_data

#endif
