/*
 * Works directly on the stored elements of tensors: in-place float arithmetic, quantization of
 * float data, a minimum and maximum scan, NHWC broadcasting and a test for one repeated value. The
 * in-place operations and elementwise_apply share the template apply and differ only in the
 * function they hand it. Problems are reported through status codes. quantize_tensor is the one
 * routine that replaces a tensor's buffer; the others write into existing storage or only read.
 */
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "zor_nn_helper.h"
#include "zor_nn_logging.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"
#include "zor_nn_tensor_util.h"
#include "zor_nn_tensor_copy.h"
#include "zor_nn_tensor_util_data.h"

using namespace zor_nn_tensor_data;

namespace {

// Computes a = f(a, b) element by element and stores the result in a. Either all four records of b
// match those of a, or records 1 to 3 of b are 1 and its run along record 0 is repeated over a.
template <typename F>
int apply(zor_nn_tensor& a, const zor_nn_tensor& b, F f) {
  if (a.data_type() != ZOR_NN_DATA_FLOAT32 || b.data_type() != ZOR_NN_DATA_FLOAT32)
    return ZOR_NN_ERR_NOT_SUPPORTED;
  if (!is_dense(a) || !is_dense(b)) return ZOR_NN_ERR_NOT_SUPPORTED;
  const uint64_t na = valid_count(a), nb = valid_count(b);
  if (a.storage().data == nullptr || b.storage().data == nullptr) return ZOR_NN_ERR_ALLOC;
  // The walks below index by element count alone, so the storage must hold exactly four bytes for
  // each counted element.
  if (a.storage().size != sat_mul(na, 4) || b.storage().size != sat_mul(nb, 4))
    return ZOR_NN_ERR_ALLOC;
  if (records(a) != 4 || records(b) != 4) return ZOR_NN_ERR_NOT_SUPPORTED;
  if (valid(a, 0) != valid(b, 0)) return ZOR_NN_ERR_NOT_SUPPORTED;
  uint8_t* pa = start_of(a);
  const uint8_t* pb = start_of(b);
  bool same = true;
  for (size_t k = 0; k < 4; ++k) same = same && valid(a, k) == valid(b, k);
  if (same) {
    for (uint64_t i = 0; i < na; ++i) {
      put_float(pa, i, static_cast<float>(f(float_at(pa, i), float_at(pb, i))));
    }
    return ZOR_NN_OK;
  }
  if (valid(b, 1) != 1 || valid(b, 2) != 1 || valid(b, 3) != 1) return ZOR_NN_ERR_NOT_SUPPORTED;
  // An empty b would make the modulo below divide by zero.
  if (nb == 0) return ZOR_NN_OK;
  for (uint64_t i = 0; i < na; ++i) {
    // With 3 values in b and 6 in a, elements 0 to 5 of a meet 0, 1, 2, 0, 1, 2 of b.
    put_float(pa, i, static_cast<float>(f(float_at(pa, i), float_at(pb, i % nb))));
  }
  return ZOR_NN_OK;
}

// Start values of the minimum and maximum walk, by data type.
bool min_max_start(zor_nn_data_type dt, int32_t& lo, int32_t& hi) {
  switch (dt) {
    // The bounds start crossed, so the first element replaces both: a lone UINT8 value 7 gives 7
    // and 7.
    case ZOR_NN_DATA_UINT8:
      lo = 255, hi = 0;
      return true;
    case ZOR_NN_DATA_UINT16:
      lo = 65535, hi = 0;
      return true;
    case ZOR_NN_DATA_INT8:
      lo = 127, hi = -128;
      return true;
    case ZOR_NN_DATA_INT16:
      lo = 32767, hi = -32768;
      return true;
    default:
      return false;
  }
}

// The source position of one destination position: its own where the shapes agree, else 0.
inline uint64_t source_pos(bool follow, uint64_t pos) { return follow ? pos : 0; }

}  // namespace

// The product of two floats needs at most 48 significant bits and fits a double exactly, so
// rounding happens once, when apply narrows the result to float.
double mul_func(float a, float b) { return static_cast<double>(a) * b; }

double add_func(float a, float b) { return static_cast<double>(a) + b; }

int elementwise_apply(zor_nn_tensor& a, const zor_nn_tensor& b, double (*f)(float, float)) {
  if (f == nullptr) return ZOR_NN_ERR_INVALID;
  return apply(a, b, f);
}

int32_t zor_nn_tensor_util::saturate(int64_t value, int32_t lower, int32_t upper) {
  // Clamping is done in 64 bits, before the narrowing cast, which therefore loses nothing.
  if (value < lower) return lower;
  if (value > upper) return upper;
  return static_cast<int32_t>(value);
}

int zor_nn_tensor_util::inplace_multiply(zor_nn_tensor& a, const zor_nn_tensor& b) {
  return apply(a, b, mul_func);
}

int zor_nn_tensor_util::inplace_add(zor_nn_tensor& a, const zor_nn_tensor& b) {
  return apply(a, b, add_func);
}

// Turns float data into the integer type that belongs to the quantization type and swaps the new
// buffer in. A tensor of another data type is left alone, and that counts as success.
int zor_nn_tensor_util::quantize_tensor(zor_nn_tensor& tensor, zor_nn_quant_type type) {
  if (tensor.data_type() != ZOR_NN_DATA_FLOAT32) {
    zor_nn_logging::info("\tnot float32 format, abort quantization for this tensor\n");
    return ZOR_NN_OK;
  }
  const uint8_t* data = start_of(tensor);
  if (data == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_quant& q = tensor.quantization();
  float lo = q.min, hi = q.max;
  // The data are scanned only when neither bound is known; one set bound is enough to keep the
  // recorded pair.
  if (std::isnan(lo) && std::isnan(hi)) {
    const uint64_t n = tensor.storage().size / 4;
    if (n == 0) return ZOR_NN_ERR_INVALID;
    lo = hi = float_at(data, 0);
    for (uint64_t i = 1; i < n; ++i) {
      const float x = float_at(data, i);
      if (x < lo) lo = x;
      if (x > hi) hi = x;
    }
  }
  q.type = type;
  if (zor_nn_helper::re_quantization(q, lo, hi, false) != 0) return ZOR_NN_ERR_INVALID;
  zor_nn_data_type dt;
  if (type == ZOR_NN_QUANT_TF8) {
    dt = ZOR_NN_DATA_UINT8;
  } else if (type == ZOR_NN_QUANT_TF16) {
    dt = ZOR_NN_DATA_UINT16;
  } else if (type == ZOR_NN_QUANT_TF32) {
    dt = ZOR_NN_DATA_INT32;
  } else {
    return ZOR_NN_ERR_INVALID;
  }
  // The data are encoded with the tensor's own record, so that record (its signedness included)
  // is how the stored values read back.
  std::unique_ptr<zor_nn_tensor> made(zor_nn_copy_tensor_as(tensor, dt, q));
  if (made == nullptr) return ZOR_NN_ERR_INVALID;
  // The old buffer goes only once the copy exists, so a failed conversion keeps the data.
  if (tensor.data_ownership() && tensor.storage().data != nullptr) delete[] tensor.storage().data;
  // Moved, which cannot fail: the old bytes are already gone.
  tensor.storage() = std::move(made->storage());
  tensor.set_data_type(dt);
  tensor.set_data_ownership(true);
  // The buffer now belongs to tensor; without these two steps the destructor of made could free it
  // too.
  made->set_data_ownership(false);
  made->storage().data = nullptr;
  return ZOR_NN_OK;
}

int zor_nn_tensor_util::get_min_max(const zor_nn_tensor& tensor, int32_t& min, int32_t& max) {
  const uint8_t* data = start_of(tensor);
  if (data == nullptr || tensor.storage().size == 0) return ZOR_NN_ERR_INVALID;
  int32_t lo = 0, hi = 0;
  if (!min_max_start(tensor.data_type(), lo, hi)) return ZOR_NN_ERR_NOT_SUPPORTED;
  const int size = tensor.element_size();
  const bool sgn =
      tensor.data_type() == ZOR_NN_DATA_INT8 || tensor.data_type() == ZOR_NN_DATA_INT16;
  const uint64_t n = tensor.storage().size / size;
  for (uint64_t i = 0; i < n; ++i) {
    const int32_t v = static_cast<int32_t>(raw_at(data, i, size, sgn));
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  // The outputs are written only here, so on an error the caller's values stay untouched.
  min = lo;
  max = hi;
  return ZOR_NN_OK;
}

// Fills dst by repeating src along each dimension where the two shapes differ. Elements are copied
// as raw bytes at the element size of dst, without conversion or requantization.
int zor_nn_tensor_util::broadcast(const zor_nn_tensor& src, zor_nn_tensor& dst) {
  if (get_layout_type(src) != ZOR_NN_LAYOUT_NHWC || get_layout_type(dst) != ZOR_NN_LAYOUT_NHWC) {
    zor_nn_logging::error("--Tensors do not have the same layout! \n");
    return ZOR_NN_ERR_NOT_SUPPORTED;
  }
  if (!can_broadcast(src, dst) || src.shape().size() != 4) {
    zor_nn_logging::error("--Source shape cannot be broadcasted to destination! \n");
    return ZOR_NN_ERR_NOT_SUPPORTED;
  }
  const uint8_t* in = start_of(src);
  uint8_t* out = start_of(dst);
  if (in == nullptr || out == nullptr) return ZOR_NN_ERR_INVALID;
  // Records C, W, H, N; dimension d (N, H, W, C) is record 3, 2, 1, 0.
  const uint64_t DN = valid(dst, 3), DH = valid(dst, 2), DW = valid(dst, 1), DC = valid(dst, 0);
  const uint64_t SH = valid(src, 2), SW = valid(src, 1), SC = valid(src, 0), SN = valid(src, 3);
  if (DN == 0) return ZOR_NN_OK;
  const int size = dst.element_size();
  const bool fn = src.shape()[0] == dst.shape()[0], fh = src.shape()[1] == dst.shape()[1];
  const bool fw = src.shape()[2] == dst.shape()[2], fc = src.shape()[3] == dst.shape()[3];
  const uint64_t total = sat_mul(sat_mul(sat_mul(DN, DH), DW), DC);
  if (size <= 0 || !holds(dst, total, size)) return ZOR_NN_ERR_INVALID;
  // An empty destination must leave before the next step, where DH - 1 would wrap around for a
  // height of 0.
  if (total == 0) return ZOR_NN_OK;
  // Every source position read must be inside the source's records and storage.
  const uint64_t last[4] = {source_pos(fn, DN - 1), source_pos(fh, DH - 1), source_pos(fw, DW - 1),
                            source_pos(fc, DC - 1)};
  if (last[0] >= SN || last[1] >= SH || last[2] >= SW || last[3] >= SC) return ZOR_NN_ERR_INVALID;
  const uint64_t sw_step = SC, sh_step = SC * SW, sn_step = SC * SW * SH;
  // The offset grows with each coordinate, so checking the last position covers the reads before
  // it.
  if (!holds_index(src, last[0] * sn_step + last[1] * sh_step + last[2] * sw_step + last[3],
                   size)) {
    return ZOR_NN_ERR_INVALID;
  }
  uint64_t k = 0;
  for (uint64_t n = 0; n < DN; ++n)
    for (uint64_t h = 0; h < DH; ++h)
      for (uint64_t w = 0; w < DW; ++w) {
        // For a 1x1x1x3 source and a 1x2x2x3 destination, base stays 0 while k runs from 0 to 11,
        // so source elements 0, 1, 2 are written four times.
        const uint64_t base =
            source_pos(fn, n) * sn_step + source_pos(fh, h) * sh_step + source_pos(fw, w) * sw_step;
        for (uint64_t c = 0; c < DC; ++c, ++k) {
          const uint64_t i = base + source_pos(fc, c);
          std::memcpy(out + k * size, in + i * size, size == 1 || size == 2 ? size : 4);
        }
      }
  return ZOR_NN_OK;
}

// Dimensions are compared from the first one, not aligned at the last: {3} fits {3, 5}, while {5}
// does not.
bool zor_nn_tensor_util::can_broadcast(const zor_nn_tensor& src, const zor_nn_tensor& dst) {
  const zor_nn_tensor_shape& s = src.shape();
  const zor_nn_tensor_shape& d = dst.shape();
  if (s.empty()) return true;
  if (s.size() > d.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != 1 && s[i] != d[i]) return false;
  }
  return true;
}

// Returns ZOR_NN_OK when the elements all equal value. A mismatch and an unusable tensor both give
// ZOR_NN_ERR_INVALID, so the caller cannot tell them apart.
int zor_nn_tensor_util::is_tensor_single_value(const zor_nn_tensor& tensor, float value) {
  const uint8_t* data = start_of(tensor);
  if (data == nullptr || records(tensor) != 4) return ZOR_NN_ERR_INVALID;
  const zor_nn_quant& q = tensor.quantization();
  const uint64_t n = valid_count(tensor);
  // The offset is subtracted because a real value is scale * (stored + offset): value 3 with scale
  // 0.5 and offset -10 becomes 6 + 10 = 16.
  const uint32_t quantised = zor_nn_float_to_int<uint32_t>(std::roundf(value / q.tf.scale) -
                                                           static_cast<float>(q.tf.offset));
  // The stored element size in bytes. Narrow elements are compared with the low bits of quantised,
  // under the mask 255 for one byte; four bytes skip the mask because shifting a 32-bit number by
  // 32 is undefined.
  int width;
  switch (q.type) {
    case ZOR_NN_QUANT_NONE:
    case ZOR_NN_QUANT_TF32:
      width = 4;
      break;
    case ZOR_NN_QUANT_TF8:
      width = 1;
      break;
    case ZOR_NN_QUANT_TF16:
      width = 2;
      break;
    default:
      return ZOR_NN_ERR_INVALID;
  }
  if (!holds(tensor, n, width)) return ZOR_NN_ERR_INVALID;
  for (uint64_t i = 0; i < n; ++i) {
    if (q.type == ZOR_NN_QUANT_NONE) {
      // Negating the comparison makes a NaN element count as a mismatch. The tolerance is absolute
      // and does not grow with value.
      if (!(std::fabs(float_at(data, i) - value) <= 1.1920929e-7f)) return ZOR_NN_ERR_INVALID;
    } else if (static_cast<uint32_t>(raw_at(data, i, width, false)) !=
               (width == 4 ? quantised : quantised & ((1u << (8 * width)) - 1))) {
      return ZOR_NN_ERR_INVALID;
    }
  }
  return ZOR_NN_OK;
}
