// Conversion between a client's buffer and the network's buffer of the same input or output.

#include "npu_conversion_utils.h"

#include <cstdint>
#include <cstring>

#include "npu_cvt_internal.h"
#include "npu_img_cvt.h"
#include "npu_ion.h"
#include "os_api.h"

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kInvalid = -1002;

// ---- element operations, specialised so that rows need no per-element indirect call ----

typedef float v4f __attribute__((vector_size(16)));
typedef int32_t v4i __attribute__((vector_size(16)));

constexpr int kLanes = 16;
constexpr int kVec = 4;

inline v4f splat(float f) { return v4f{f, f, f, f}; }
inline v4i splat(int32_t n) { return v4i{n, n, n, n}; }

// Dividing by a power of two and multiplying by its reciprocal round the same real quotient, so
// they give the same float; for any other delta the reciprocal can be off by one unit and move a
// value across a rounding boundary.
bool reciprocal_is_exact(float delta) {
  uint32_t bits;
  std::memcpy(&bits, &delta, sizeof(bits));
  const uint32_t exponent = (bits >> 23) & 0xFFu;
  return (bits & 0x7FFFFFu) == 0 && exponent != 0 && exponent != 0xFFu;
}

// floatToTF8 four lanes at a time, step for step as npu_cvt::tf8_from_float.
template <bool kReciprocal>
struct FloatToTF8 {
  using Src = float;
  using Dst = uint8_t;
  float min, max, delta;
  v4f vmin, vmax, vdelta, vscale;
  explicit FloatToTF8(const _quantize_cfg_t& q)
      : min(q.min),
        max(q.max),
        delta(q.delta),
        vmin(splat(q.min)),
        vmax(splat(q.max)),
        vdelta(splat(q.delta)),
        vscale(splat(1.0f / q.delta)) {}
  Dst operator()(Src x) const { return npu_cvt::tf8_from_float(x, min, max, delta); }
  // Lanes hold 0..255 afterwards: rounding a value of at most 255 cannot pass 255.
  v4i lanes(v4f x) const {
    const v4f zero = splat(0.0f), top = splat(255.0f), half = splat(0.5f);
    v4f v = kReciprocal ? (x - vmin) * vscale : (x - vmin) / vdelta;
    v = v >= zero ? v : zero;  // NaN compares false and becomes 0
    v = v <= top ? v : top;
    v4i i = __builtin_convertvector(v, v4i);
    i -= (v - __builtin_convertvector(i, v4f)) >= half;  // true lanes are -1
    i = x > vmax ? splat(255) : i;
    return x < vmin ? splat(0) : i;
  }
  void block16(const Src* in, Dst* out) const {
    v4i q[kVec];
    for (int b = 0; b < kVec; ++b) {
      v4f x;
      std::memcpy(&x, in + b * kVec, sizeof(x));
      q[b] = lanes(x);
    }
    for (int b = 0; b < kVec; ++b)
      for (int k = 0; k < kVec; ++k) out[b * kVec + k] = static_cast<uint8_t>(q[b][k]);
  }
};

struct TF8ToFloatOp {
  using Src = uint8_t;
  using Dst = float;
  float offset, delta;
  explicit TF8ToFloatOp(const _quantize_cfg_t& q) : offset(q.offset), delta(q.delta) {}
  Dst operator()(Src v) const { return delta * (offset + static_cast<float>(v)); }
};

struct TF8Table {
  using Src = uint8_t;
  using Dst = uint8_t;
  uint8_t table[256];
  TF8Table(const _quantize_cfg_t& qin, const _quantize_cfg_t& qout) {
    for (int v = 0; v < 256; ++v) table[v] = TF8ToTF8(static_cast<uint8_t>(v), qin, qout);
  }
  Dst operator()(Src v) const { return table[v]; }
};

struct CopyU8 {
  using Src = uint8_t;
  using Dst = uint8_t;
  Dst operator()(Src v) const { return v; }
};

// Sixteen elements; operations with a faster form of their own provide block16.
template <typename Op>
auto convert_block(const Op& op, const typename Op::Src* in, typename Op::Dst* out, int)
    -> decltype(op.block16(in, out)) {
  op.block16(in, out);
}

template <typename Op>
void convert_block(const Op& op, const typename Op::Src* in, typename Op::Dst* out, long) {
  for (int j = 0; j < kLanes; ++j) out[j] = op(in[j]);
}

// One row of n elements, strides in elements. Whole blocks are gathered from and scattered to
// strided rows, so the conversion itself always runs sixteen lanes at a time.
template <typename Op>
void convert_row(const Op& op, uint8_t* dst, uint64_t dst_stride, const uint8_t* src,
                 uint64_t src_stride, uint64_t n) {
  using Src = typename Op::Src;
  using Dst = typename Op::Dst;
  const uint64_t src_step = src_stride * sizeof(Src);
  const uint64_t dst_step = dst_stride * sizeof(Dst);
  uint64_t k = 0;
  for (; k + kLanes <= n; k += kLanes) {
    Src in[kLanes];
    Dst out[kLanes];
    const uint8_t* s = src + k * src_step;
    uint8_t* d = dst + k * dst_step;
    if (src_stride == 1) {
      std::memcpy(in, s, sizeof(in));
    } else {
      for (int j = 0; j < kLanes; ++j) std::memcpy(&in[j], s + j * src_step, sizeof(Src));
    }
    convert_block(op, in, out, 0);
    if (dst_stride == 1) {
      std::memcpy(d, out, sizeof(out));
    } else {
      for (int j = 0; j < kLanes; ++j) std::memcpy(d + j * dst_step, &out[j], sizeof(Dst));
    }
  }
  for (; k < n; ++k) {
    Src in;
    std::memcpy(&in, src + k * src_step, sizeof(Src));
    const Dst out = op(in);
    std::memcpy(dst + k * dst_step, &out, sizeof(Dst));
  }
}

// ---- buffer geometry ----

struct Dims {
  const npu_dimension_t* x = nullptr;
  const npu_dimension_t* y = nullptr;
  const npu_dimension_t* i = nullptr;
};

// The last record of each kind among the first n.
Dims find_dims(const _npu_buffer_desc_v2_t& d, uint32_t n) {
  Dims r;
  for (uint32_t k = 0; k < n; ++k) {
    const npu_dimension_t* dim = &d.dims[k];
    if (dim->dimtype == NPU_DIM_X)
      r.x = dim;
    else if (dim->dimtype == NPU_DIM_Y)
      r.y = dim;
    else if (dim->dimtype == NPU_DIM_I)
      r.i = dim;
  }
  return r;
}

// Element offset of channel i: blocks of blockSize channels interleave along X when it is 2 or
// more.
uint64_t channel_offset(const Dims& d, uint64_t i) {
  const uint64_t block = d.x->blockSize;
  if (block >= 2) return i % block + (i / block) * d.i->stride;
  return i * d.i->stride;
}

// Highest element offset the copy reaches for counts (ci, cy, cx), all non-zero.
uint64_t last_offset(const Dims& d, uint64_t ci, uint64_t cy, uint64_t cx) {
  const uint64_t last = ci - 1;
  uint64_t ioff = channel_offset(d, last);
  const uint64_t block = d.x->blockSize;
  if (block >= 2 && last >= block) {
    // The last full block may reach further than the last channel's partial block.
    const uint64_t full = (block - 1) + (last / block - 1) * d.i->stride;
    if (full > ioff) ioff = full;
  }
  return ioff + (cy - 1) * d.y->stride + (cx - 1) * d.x->stride;
}

uint64_t less_padding(uint64_t count, uint32_t padding) {
  return count > padding ? count - padding : 0;
}

enum class Kind { FloatToTF8, TF8ToFloat, Copy, TF8ToTF8 };

template <typename Op>
void copy_all(const Op& op, const _npu_buffer_v2_t& U, const Dims& su, _npu_buffer_v2_t& D,
              const Dims& sd, uint64_t ci, uint64_t cy, uint64_t cx) {
  using Src = typename Op::Src;
  using Dst = typename Op::Dst;
  const uint8_t* src = static_cast<const uint8_t*>(U.mem.cpu_address);
  uint8_t* dst = static_cast<uint8_t*>(D.mem.cpu_address);
  for (uint64_t i = 0; i < ci; ++i) {
    const uint64_t si = channel_offset(su, i);
    const uint64_t di = channel_offset(sd, i);
    for (uint64_t y = 0; y < cy; ++y) {
      const uint64_t so = si + y * su.y->stride;
      const uint64_t dof = di + y * sd.y->stride;
      convert_row(op, dst + static_cast<size_t>(dof * sizeof(Dst)), sd.x->stride,
                  src + static_cast<size_t>(so * sizeof(Src)), su.x->stride, cx);
    }
  }
}

// Shape of the older road's strided loops; counts and strides in elements.
struct StridedShape {
  uint32_t base_offset, outer_count, outer_stride, middle_count, middle_step, run_length,
      element_size;
};

// Runs of min(remaining, run_length) elements; each run starts at
// base + (base offset + o x outer stride + m x middle step) x element size.
template <typename Element>
const uint8_t* strided_loop(npu_strided_dst_t& d, const StridedShape& s, const uint8_t* src,
                            Element element) {
  for (uint64_t o = 0; o < s.outer_count; ++o) {
    uint64_t middle = 0;
    for (uint64_t m = 0; m < s.middle_count; ++m, middle += s.middle_step) {
      const uint32_t run = d.remaining < s.run_length ? d.remaining : s.run_length;
      uint8_t* out = d.base + (s.base_offset + o * s.outer_stride + middle) * s.element_size;
      for (uint32_t e = 0; e < run; ++e) element(out, src);
      d.remaining -= run;
    }
  }
  return src;
}

}  // namespace

extern "C" {

int32_t ConvertBufferFormat(const _npu_buffer_v2_t* U, _npu_buffer_v2_t* D) {
  if (U == nullptr || D == nullptr || U->mem.cpu_address == nullptr ||
      D->mem.cpu_address == nullptr)
    return kInvalid;
  const uint32_t n = U->desc.num_dims;
  if (n == 0 || n > NPU_MAX_DIMENSIONS) {
    OS_LOG(2, "Detected wrong input buffer type");
    return kInvalid;
  }
  const Dims su = find_dims(U->desc, n);
  const Dims sd = find_dims(D->desc, n);
  if (su.x == nullptr || su.y == nullptr || su.i == nullptr) {
    OS_LOG(2, "Detected wrong input buffer type");
    return kInvalid;
  }
  if (sd.x == nullptr || sd.y == nullptr || sd.i == nullptr) {
    OS_LOG(2, "Detected wrong output buffer type");
    return kInvalid;
  }

  const _quantize_cfg_t& qu = U->desc.quant;
  const _quantize_cfg_t& qd = D->desc.quant;
  Kind kind;
  uint64_t src_es, dst_es;
  if (qu.type == NPU_QUANT_FLOAT) {
    if (qd.type != NPU_QUANT_TF8) {
      OS_LOG(2, "Unsupported output buffer format");
      return kInvalid;
    }
    kind = Kind::FloatToTF8, src_es = 4, dst_es = 1;
  } else if (qu.type == NPU_QUANT_TF8) {
    if (qd.type == NPU_QUANT_FLOAT) {
      kind = Kind::TF8ToFloat, src_es = 1, dst_es = 4;
    } else if (qd.type == NPU_QUANT_TF8) {
      kind = qu.offset == qd.offset && qu.delta == qd.delta ? Kind::Copy : Kind::TF8ToTF8;
      src_es = 1, dst_es = 1;
    } else {
      OS_LOG(2, "Unsupported output buffer format");
      return kInvalid;
    }
  } else {
    OS_LOG(2, "Unsupported input buffer format");
    return kInvalid;
  }

  const uint64_t dst_size = D->mem.size;
  uint64_t cx = su.x->length, cy = su.y->length, ci = su.i->length;
  if (cx * dst_es * cy * ci > dst_size) {
    cx = less_padding(cx, su.x->padding);
    cy = less_padding(cy, su.y->padding);
    ci = less_padding(ci, su.i->padding);
    if (cx * dst_es * cy * ci > dst_size) {
      OS_LOG(2, "Allocated output buffer is too small for results [0x%x] !", D->desc.BufferID);
      return kInvalid;
    }
  }
  const uint64_t need =
      (sd.x->length == 1 && sd.y->length == 1)
          ? less_padding(sd.i->length, sd.i->padding)
          : less_padding(sd.y->length, sd.y->padding) * sd.x->length * sd.i->length;
  if (need * dst_es > dst_size) {
    OS_LOG(2, "Output buffer %d is too small for [%d:%d:%d] (required %d bytes per element) !",
           static_cast<int>(D->mem.size), static_cast<int>(sd.y->length),
           static_cast<int>(sd.x->length), static_cast<int>(sd.i->length),
           static_cast<int>(dst_es));
    return kInvalid;
  }
  if (cx == 0 || cy == 0 || ci == 0) return kOk;

  // Strides, offsets and block interleave decide what is really touched: bound both sides.
  const uint64_t src_end = (last_offset(su, ci, cy, cx) + 1) * src_es;
  if (src_end > U->mem.size) {
    OS_LOG(2, "Input buffer of %u bytes is too small for its description (%llu bytes) !",
           U->mem.size, static_cast<unsigned long long>(src_end));
    return kInvalid;
  }
  const uint64_t dst_end = (last_offset(sd, ci, cy, cx) + 1) * dst_es;
  if (dst_end > dst_size) {
    OS_LOG(2, "Allocated output buffer is too small for results [0x%x] !", D->desc.BufferID);
    return kInvalid;
  }

  switch (kind) {
    case Kind::FloatToTF8:
      if (reciprocal_is_exact(qd.delta))
        copy_all(FloatToTF8<true>(qd), *U, su, *D, sd, ci, cy, cx);
      else
        copy_all(FloatToTF8<false>(qd), *U, su, *D, sd, ci, cy, cx);
      break;
    case Kind::TF8ToFloat:
      copy_all(TF8ToFloatOp(qu), *U, su, *D, sd, ci, cy, cx);
      break;
    case Kind::Copy:
      copy_all(CopyU8(), *U, su, *D, sd, ci, cy, cx);
      break;
    case Kind::TF8ToTF8:
      copy_all(TF8Table(qu, qd), *U, su, *D, sd, ci, cy, cx);
      break;
  }
  return kOk;
}

int32_t npu_convert_image_v2(const _npu_buffer_v2_t* U, _npu_buffer_v2_t* D) {
  if (U == nullptr || D == nullptr) return kInvalid;
  npu_ion_start_sync(U->mem.fd);
  npu_ion_start_sync(D->mem.fd);
  int32_t sts;
  if (U->desc.format == 0) {
    const uint64_t rows = U->desc.dims[1].num_elements;
    const uint64_t cols = U->desc.dims[2].num_elements;
    const uint64_t count = rows * cols;
    const float* src = static_cast<const float*>(U->mem.cpu_address);
    uint8_t* dst = static_cast<uint8_t*>(D->mem.cpu_address);
    if (count != 0 &&
        (src == nullptr || dst == nullptr || count * 4 > U->mem.size || count > D->mem.size)) {
      OS_LOG(2, "Allocated output buffer is too small for results [0x%x] !", D->desc.BufferID);
      sts = kInvalid;
    } else {
      const float min = D->desc.quant.min;
      const float delta = D->desc.quant.delta;
      for (uint64_t k = 0; k < count; ++k) {
        float v;
        std::memcpy(&v, src + k, sizeof(v));
        dst[k] = static_cast<uint8_t>(npu_cvt::sat_trunc<uint32_t>((v - min) / delta));
      }
      sts = kOk;
    }
  } else {
    sts = ConvertBufferFormat(U, D);
  }
  npu_ion_end_sync(U->mem.fd);
  npu_ion_end_sync(D->mem.fd);
  return sts;
}

void CopyElementU8(void* dst, const void* src, const _quantize_cfg_t*, const _quantize_cfg_t*) {
  std::memcpy(dst, src, 1);
}

void ConvertElementTF8ToFloat(void* dst, const void* src, const _quantize_cfg_t* qin,
                              const _quantize_cfg_t*) {
  const float v = TF8ToFloat(*static_cast<const uint8_t*>(src), *qin);
  std::memcpy(dst, &v, sizeof(v));
}

void ConvertElementTF8ToTF8(void* dst, const void* src, const _quantize_cfg_t* qin,
                            const _quantize_cfg_t* qout) {
  *static_cast<uint8_t*>(dst) = TF8ToTF8(*static_cast<const uint8_t*>(src), *qin, *qout);
}

void ConvertElementFloatToTF8(void* dst, const void* src, const _quantize_cfg_t*,
                              const _quantize_cfg_t* qout) {
  float v;
  std::memcpy(&v, src, sizeof(v));
  *static_cast<uint8_t*>(dst) = floatToTF8(v, *qout);
}

void CopyElementU16(void* dst, const void* src, const _quantize_cfg_t*, const _quantize_cfg_t*) {
  std::memcpy(dst, src, 2);
}

void ConvertElementFloatToQmn16(void* dst, const void* src, const _quantize_cfg_t*,
                                const _quantize_cfg_t* qout) {
  float v;
  std::memcpy(&v, src, sizeof(v));
  const int16_t q = floatToQmn16(v, *qout);
  std::memcpy(dst, &q, sizeof(q));
}

const uint8_t* ConvertStrided3D(npu_strided_dst_t* d, npu_element_converter_t convert,
                                const uint8_t* src, uint32_t src_step, uint32_t base_offset,
                                uint32_t outer_count, uint32_t outer_stride, uint32_t middle_count,
                                uint32_t middle_step, uint32_t run_length, uint32_t inner_stride,
                                uint32_t element_size) {
  const StridedShape shape{base_offset, outer_count, outer_stride, middle_count,
                           middle_step, run_length,  element_size};
  const uint64_t out_step = static_cast<uint64_t>(element_size) * inner_stride;
  return strided_loop(*d, shape, src, [&](uint8_t*& out, const uint8_t*& in) {
    convert(out, in, d->qin, d->qout);
    in += src_step;
    out += out_step;
  });
}

const uint8_t* ConvertStrided2D(npu_strided_dst_t* d, npu_element_converter_t convert,
                                const uint8_t* src, uint32_t src_step, uint32_t base_offset,
                                uint32_t outer_count, uint32_t outer_stride, uint32_t run_length,
                                uint32_t inner_stride, uint32_t element_size) {
  return ConvertStrided3D(d, convert, src, src_step, base_offset, outer_count, outer_stride, 1, 0,
                          run_length, inner_stride, element_size);
}

const uint8_t* CopyStrided3D(npu_strided_dst_t* d, const uint8_t* src, uint32_t base_offset,
                             uint32_t outer_count, uint32_t outer_stride, uint32_t middle_count,
                             uint32_t middle_step, uint32_t run_length, uint32_t inner_stride,
                             uint32_t element_size) {
  const StridedShape shape{base_offset, outer_count, outer_stride, middle_count,
                           middle_step, run_length,  element_size};
  return strided_loop(*d, shape, src, [&](uint8_t*& out, const uint8_t*& in) {
    std::memcpy(out, in, element_size);
    in += element_size;
    out += inner_stride;
  });
}

const uint8_t* CopyStrided2D(npu_strided_dst_t* d, const uint8_t* src, uint32_t base_offset,
                             uint32_t outer_count, uint32_t outer_stride, uint32_t run_length,
                             uint32_t inner_stride, uint32_t element_size) {
  return CopyStrided3D(d, src, base_offset, outer_count, outer_stride, 1, 0, run_length,
                       inner_stride, element_size);
}

}  // extern "C"
