// Conversion between a client's buffer and the network's buffer of the same input or output.

#include "npu_conversion_utils.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#if defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include "npu_cvt_internal.h"
#include "npu_img_cvt.h"
#include "npu_ion.h"
#include "os_api.h"

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kInvalid = -1002;

// ---- vectors: four float or int32 lanes; the wider types only as steps of a narrowing or widening
// ----

typedef float v4f __attribute__((vector_size(16)));
typedef int32_t v4i __attribute__((vector_size(16)));
typedef uint32_t v4u __attribute__((vector_size(16)));
typedef int16_t v8s __attribute__((vector_size(16)));
typedef uint8_t v16u8 __attribute__((vector_size(16)));
typedef uint16_t v16u16 __attribute__((vector_size(32)));
typedef uint32_t v8u __attribute__((vector_size(32)));

constexpr int kLanes = 16;

inline v4f splat(float f) { return v4f{f, f, f, f}; }

template <typename T>
inline T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

template <typename T>
inline void store(uint8_t* p, const T& v) {
  std::memcpy(p, &v, sizeof(v));
}

// Lanes holding bytes (0 to 255) to bytes, in order, in two steps (the pack and narrow
// instructions of the unit): eight lanes to halves, two halves to sixteen bytes. SSE2 packs with
// saturation only, exact on such lanes; a truncating conversion there takes a dozen shuffles.
inline v8s narrow(v4i a, v4i b) {
#if defined(__SSE2__)
  return reinterpret_cast<v8s>(__builtin_ia32_packssdw128(a, b));
#else
  return __builtin_convertvector(__builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7), v8s);
#endif
}

inline v16u8 narrow(v8s lo, v8s hi) {
#if defined(__SSE2__)
  return reinterpret_cast<v16u8>(__builtin_ia32_packuswb128(lo, hi));
#else
  return __builtin_convertvector(
      __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), v16u8);
#endif
}

// Sixteen bytes to four vectors of four lanes, in order.
inline void widen(v16u8 b, v4i out[4]) {
  const v16u16 h = __builtin_convertvector(b, v16u16);
  const v8u lo =
      __builtin_convertvector(__builtin_shufflevector(h, h, 0, 1, 2, 3, 4, 5, 6, 7), v8u);
  const v8u hi =
      __builtin_convertvector(__builtin_shufflevector(h, h, 8, 9, 10, 11, 12, 13, 14, 15), v8u);
  out[0] = reinterpret_cast<v4i>(__builtin_shufflevector(lo, lo, 0, 1, 2, 3));
  out[1] = reinterpret_cast<v4i>(__builtin_shufflevector(lo, lo, 4, 5, 6, 7));
  out[2] = reinterpret_cast<v4i>(__builtin_shufflevector(hi, hi, 0, 1, 2, 3));
  out[3] = reinterpret_cast<v4i>(__builtin_shufflevector(hi, hi, 4, 5, 6, 7));
}

// Rows a..d of a 4 x 4 tile become its columns.
inline void transpose(v4f& a, v4f& b, v4f& c, v4f& d) {
  const v4f ab_lo = __builtin_shufflevector(a, b, 0, 4, 1, 5);
  const v4f ab_hi = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  const v4f cd_lo = __builtin_shufflevector(c, d, 0, 4, 1, 5);
  const v4f cd_hi = __builtin_shufflevector(c, d, 2, 6, 3, 7);
  a = __builtin_shufflevector(ab_lo, cd_lo, 0, 1, 4, 5);
  b = __builtin_shufflevector(ab_lo, cd_lo, 2, 3, 6, 7);
  c = __builtin_shufflevector(ab_hi, cd_hi, 0, 1, 4, 5);
  d = __builtin_shufflevector(ab_hi, cd_hi, 2, 3, 6, 7);
}

// Sixteen bytes as a 4 x 4 tile of words: its columns become words, so that word l holds bytes l,
// l + 4, l + 8, l + 12; two steps of interleaving with the upper half.
inline v4u transpose_bytes(v16u8 x) {
  const v16u8 y =
      __builtin_shufflevector(x, x, 0, 24, 1, 25, 2, 26, 3, 27, 4, 28, 5, 29, 6, 30, 7, 31);
  return reinterpret_cast<v4u>(
      __builtin_shufflevector(y, y, 0, 24, 1, 25, 2, 26, 3, 27, 4, 28, 5, 29, 6, 30, 7, 31));
}

// Twelve interleaved values (channels a, b, c at four positions) as three rows of four; each step
// takes two lanes of either input, as the unit's shuffles do.
inline void deinterleave3(v4f o0, v4f o1, v4f o2, v4f& a, v4f& b, v4f& c) {
  const v4f hi = __builtin_shufflevector(o1, o2, 2, 3, 5, 6);
  const v4f lo = __builtin_shufflevector(o0, o1, 1, 2, 4, 5);
  a = __builtin_shufflevector(o0, hi, 0, 3, 4, 6);
  b = __builtin_shufflevector(lo, hi, 0, 2, 5, 7);
  c = __builtin_shufflevector(lo, o2, 1, 3, 4, 7);
}

// ---- float lane arithmetic ----
// NEON reads and writes subnormal floats as zero and makes every non-number its default one, so
// GCC leaves float arithmetic and comparisons on vector types (and NEON's comparison intrinsics) to
// the scalar IEEE unit on the 32-bit ARM build; these name NEON's instructions there. The lanes use
// them only with settings that keep subnormals from deciding a result (neon_exact below); a
// division stays IEEE.

#if defined(__ARM_NEON)
constexpr bool kNeon = true;
inline v4f add(v4f a, v4f b) { return vaddq_f32(a, b); }
inline v4f sub(v4f a, v4f b) { return vsubq_f32(a, b); }
inline v4f mul(v4f a, v4f b) { return vmulq_f32(a, b); }
#else
constexpr bool kNeon = false;
inline v4f add(v4f a, v4f b) { return a + b; }
inline v4f sub(v4f a, v4f b) { return a - b; }
inline v4f mul(v4f a, v4f b) { return a * b; }
#endif

// v held to [0, 255]. A non-number becomes 0 where SSE2's minimum and maximum pick their second
// operand for it, or stays one under NEON, whose conversion (truncate) makes it 0.
inline v4f held(v4f v) {
#if defined(__SSE2__)
  return __builtin_ia32_maxps(__builtin_ia32_minps(splat(255.0f), v), splat(0.0f));
#elif defined(__ARM_NEON)
  return vmaxq_f32(vminq_f32(v, splat(255.0f)), splat(0.0f));
#else
  const v4f top = splat(255.0f) < v ? splat(255.0f) : v;
  return top > splat(0.0f) ? top : splat(0.0f);
#endif
}

// Lanes on their way to the saturating packs of SSE2 need only the upper hold: a quotient below 0
// truncates to an integer of at most 0, and a non-number (kept by the minimum) to the lowest
// integer, both of which pack to byte 0. NEON's narrowing truncates, so there they are held both
// ways.
#if defined(__SSE2__)
constexpr bool kPacksSaturate = true;
inline v4f held_above(v4f v) { return __builtin_ia32_minps(splat(255.0f), v); }
#else
constexpr bool kPacksSaturate = false;
inline v4f held_above(v4f v) { return held(v); }
#endif

// Lanes toward zero to integers; only held values (or a NEON non-number) come here.
inline v4i truncate(v4f v) {
#if defined(__ARM_NEON)
  return vcvtq_s32_f32(v);
#else
  return __builtin_convertvector(v, v4i);
#endif
}

// x >= m, false for a non-number x; and x > m, either way for a non-number x (the lanes rule it
// out with x >= min). NEON compares through its exact minimum and maximum, for an m that is a
// number.
inline v4i at_least(v4f x, v4f m) {
#if defined(__ARM_NEON)
  return reinterpret_cast<v4i>(vceqq_f32(vmaxq_f32(x, m), x));
#else
  return x >= m;
#endif
}

inline v4i past(v4f x, v4f m) {
#if defined(__ARM_NEON)
  return reinterpret_cast<v4i>(vmvnq_u32(vceqq_f32(vminq_f32(x, m), x)));
#else
  return x > m;
#endif
}

inline bool any(v4i m) {
  uint64_t w[2];
  std::memcpy(w, &m, sizeof(w));
  return (w[0] | w[1]) != 0;
}

// ---- element operations: the scalar form is the reference, the sixteen-lane forms give its bytes
// ----

// Dividing by a power of two and multiplying by its reciprocal round the same real quotient, so
// they give the same float; for any other delta the reciprocal can be off by one unit and move a
// value across a rounding boundary.
bool reciprocal_is_exact(float delta) {
  uint32_t bits;
  std::memcpy(&bits, &delta, sizeof(bits));
  const uint32_t exponent = (bits >> 23) & 0xFFu;
  return (bits & 0x7FFFFFu) == 0 && exponent != 0 && exponent != 0xFFu;
}

// Under NEON, float to TF8 lanes give the scalar bytes when min is 0 or at least 2^-100 in
// magnitude, max at least 2^-100 in magnitude, delta at least 2^-100, and min = 0 comes with a max
// above it. Then x - min is never subnormal (an x near such a min differs from it by a multiple of
// 2^-124); a subnormal x decides what 0 decides (its difference from a min of 2^-100 or more rounds
// to -min; from min = 0 its quotient rounds to byte 0 and it lies below a positive max); a
// quotient taken as zero rounds to byte 0 anyway; and no comparison meets a subnormal but x.
bool neon_exact(const _quantize_cfg_t& q) {
  const float tiny = 0x1p-100f;
  return (q.min == 0.0f || std::fabs(q.min) >= tiny) && std::fabs(q.max) >= tiny &&
         q.delta >= tiny && !(q.min == 0.0f && q.max < 0.0f);
}

// The lanes below need a finite min and a normal positive delta with a normal reciprocal: from min
// on every quotient is then a number of at least 0, so NaN and the lower bound need no lane steps.
bool lanes_apply(const _quantize_cfg_t& q) {
  return std::isfinite(q.min) && q.delta >= std::numeric_limits<float>::min() &&
         q.delta < 0x1p126f && (!kNeon || neon_exact(q));
}

// Exact: the delta is a power of two and its reciprocal gives the divided quotient. Checked: the
// reciprocal and the product each round once, so below 256 the product keeps within 3 units in the
// last place (2^-14.4) of the divided quotient; the byte depends only on the integer part of the
// quotient + 0.5, so where truncations 2^-12 either side of that sum (each rounding by at most
// 2^-17) agree, the division's byte is theirs. Where any lane's do not, the vectors tested with it
// divide.
enum class Quotient { Exact, Checked };

// floatToTF8 on lanes, from the quotient v = (x - min) / delta, which is at least 0 exactly from
// min on. The quotient is held to [0, 255] as the scalar steps hold it (a non-number to 0), and
// truncating v + (0.5 - 2^-25) then rounds half away from zero as they do, so every lane converts
// within range and is its byte; under SSE2, whose packs saturate, they are held from above only.
// Whether a value lies past max matters only when max itself maps below 255 (kAbove), as the
// quotient grows with the value.
template <Quotient kQuotient, bool kAbove>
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
  // The byte of each lane from the truncation i of its rounding.
  v4i finish(v4f x, v4i i) const {
    if (kAbove) i = (i | (past(x, vmax) & 0xFF)) & at_least(x, vmin);
    return i;
  }
  // Every lane goes on to the packs (narrow).
  static v4f hold(v4f v) { return kPacksSaturate ? held_above(v) : held(v); }
  v4i rounded(v4f x, v4f v) const {
    return finish(x, truncate(add(hold(v), splat(0x1.fffffep-2f))));
  }
  // Checked lanes near a boundary divide as the scalar steps do (IEEE on every build); rarely, so
  // out of line.
  __attribute__((noinline)) v4i divided(v4f x) const { return rounded(x, (x - vmin) / vdelta); }
  // Truncations 2^-12 either side of rounding (0.5 -+ 2^-12): where they differ the reciprocal's
  // quotient is too near a boundary.
  static v4i below(v4f t) { return truncate(add(t, splat(0x1.ffcp-2f))); }
  static v4i apart(v4f t, v4i i) { return i ^ truncate(add(t, splat(0x1.002p-1f))); }
  // Lanes of n vectors to their bytes; checked with one test.
  template <int N>
  void quantise(const v4f (&x)[N], v4i (&out)[N]) const {
    v4i near = {0, 0, 0, 0};
#pragma GCC unroll 8
    for (int k = 0; k < N; ++k) {
      const v4f v = mul(sub(x[k], vmin), vscale);
      if (kQuotient == Quotient::Exact) {
        out[k] = rounded(x[k], v);
        continue;
      }
      const v4f t = hold(v);
      const v4i i = below(t);
      near |= apart(t, i);
      out[k] = finish(x[k], i);
    }
    if (kQuotient == Quotient::Checked && any(near)) {
#pragma GCC unroll 8
      for (int k = 0; k < N; ++k) out[k] = divided(x[k]);
    }
  }
  v16u8 pack16(v4f x0, v4f x1, v4f x2, v4f x3) const {
    const v4f in[4] = {x0, x1, x2, x3};
    v4i out[4];
    quantise(in, out);
    return narrow(narrow(out[0], out[1]), narrow(out[2], out[3]));
  }
  void block16(const uint8_t* in, uint8_t* out) const {
    store(out, pack16(load<v4f>(in), load<v4f>(in + 16), load<v4f>(in + 32), load<v4f>(in + 48)));
  }
};

// floatToTF8 for settings outside the lanes' reach (no finite min, a delta that is not a normal
// positive number, or under NEON values near subnormals): element by element.
struct FloatToTF8Plain {
  using Src = float;
  using Dst = uint8_t;
  float min, max, delta;
  explicit FloatToTF8Plain(const _quantize_cfg_t& q) : min(q.min), max(q.max), delta(q.delta) {}
  Dst operator()(Src x) const { return npu_cvt::tf8_from_float(x, min, max, delta); }
};

// Under NEON, TF8 to float lanes give the scalar floats when offset and delta are finite, offset is
// 0 or normal and delta is 0 or at least FLT_MIN / min(|offset|, 2^-24) in magnitude (FLT_MIN when
// offset is 0): offset + v is then 0 or at least min(|offset|, 2^-24) in magnitude (1 when offset
// is 0), so neither it nor its product with delta is subnormal, and no non-number arises.
bool neon_exact_to_float(const _quantize_cfg_t& q) {
  const double smallest = std::numeric_limits<float>::min();
  const double least_sum = q.offset == 0.0f ? 1.0 : std::min(std::fabs(double(q.offset)), 0x1p-24);
  return std::isfinite(q.offset) && std::isfinite(q.delta) &&
         (q.offset == 0.0f || std::fabs(q.offset) >= smallest) &&
         (q.delta == 0.0f || std::fabs(double(q.delta)) * least_sum >= smallest);
}

// TF8ToFloat element by element, for settings outside the lanes' reach.
struct TF8ToFloatPlain {
  using Src = uint8_t;
  using Dst = float;
  float offset, delta;
  explicit TF8ToFloatPlain(const _quantize_cfg_t& q) : offset(q.offset), delta(q.delta) {}
  Dst operator()(Src v) const { return delta * (offset + static_cast<float>(v)); }
};

// An offset that is a whole number of at most 2^23 in magnitude adds to every byte exactly, as an
// integer or as a float: then the lanes add it before converting (kWhole), one float step less.
bool offset_is_whole(const _quantize_cfg_t& q) {
  return std::fabs(q.offset) <= 0x1p23f && std::floor(q.offset) == q.offset;
}

template <bool kWhole>
struct TF8ToFloatOp {
  using Src = uint8_t;
  using Dst = float;
  float offset, delta;
  v4f voffset, vdelta;
  v4i whole;
  explicit TF8ToFloatOp(const _quantize_cfg_t& q)
      : offset(q.offset),
        delta(q.delta),
        voffset(splat(q.offset)),
        vdelta(splat(q.delta)),
        whole(kWhole ? v4i{1, 1, 1, 1} * static_cast<int32_t>(q.offset) : v4i{0, 0, 0, 0}) {}
  Dst operator()(Src v) const { return delta * (offset + static_cast<float>(v)); }
  v4f lanes(v4i w) const {
    if (kWhole) return mul(vdelta, __builtin_convertvector(w + whole, v4f));
    return mul(vdelta, add(voffset, __builtin_convertvector(w, v4f)));
  }
  void unpack16(v16u8 b, v4f out[4]) const {
    v4i w[4];
    widen(b, w);
    out[0] = lanes(w[0]), out[1] = lanes(w[1]), out[2] = lanes(w[2]), out[3] = lanes(w[3]);
  }
  void block16(const uint8_t* in, uint8_t* out) const {
    v4f f[4];
    unpack16(load<v16u8>(in), f);
    store(out, f[0]), store(out + 16, f[1]), store(out + 32, f[2]), store(out + 48, f[3]);
  }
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

// ---- rows: sixteen elements at a time, from and to byte addresses of any alignment ----

template <typename Op>
auto convert_block(const Op& op, const uint8_t* in, uint8_t* out, int)
    -> decltype(op.block16(in, out)) {
  op.block16(in, out);
}

template <typename Op>
void convert_block(const Op& op, const uint8_t* in, uint8_t* out, long) {
  using Src = typename Op::Src;
  using Dst = typename Op::Dst;
  for (int j = 0; j < kLanes; ++j)
    store(out + j * sizeof(Dst), op(load<Src>(in + j * sizeof(Src))));
}

// One row of n elements, strides in elements, in the order of the elements. Strided rows and the
// last part block are gathered into and scattered from a block, so every element takes the same
// sixteen-lane steps.
template <typename Op>
void convert_row(const Op& setting, uint8_t* dst, uint64_t dst_stride, const uint8_t* src,
                 uint64_t src_stride, uint64_t n) {
  using Src = typename Op::Src;
  using Dst = typename Op::Dst;
  // A copy the stores cannot alias, so that its lanes stay in registers.
  const Op op = setting;
  const uint64_t src_step = src_stride * sizeof(Src);
  const uint64_t dst_step = dst_stride * sizeof(Dst);
  uint64_t k = 0;
  if (src_stride == 1 && dst_stride == 1) {
    for (; k + kLanes <= n; k += kLanes)
      convert_block(op, src + k * sizeof(Src), dst + k * sizeof(Dst), 0);
  }
  for (; k < n; k += kLanes) {
    const uint64_t m = n - k < kLanes ? n - k : kLanes;
    const uint8_t* s = src + k * src_step;
    uint8_t* d = dst + k * dst_step;
    uint8_t in[kLanes * sizeof(Src)] = {};
    uint8_t out[kLanes * sizeof(Dst)];
    for (uint64_t j = 0; j < m; ++j)
      std::memcpy(in + j * sizeof(Src), s + j * src_step, sizeof(Src));
    convert_block(op, in, out, 0);
    for (uint64_t j = 0; j < m; ++j)
      std::memcpy(d + j * dst_step, out + j * sizeof(Dst), sizeof(Dst));
  }
}

inline void convert_row(const CopyU8&, uint8_t* dst, uint64_t dst_stride, const uint8_t* src,
                        uint64_t src_stride, uint64_t n) {
  if (src_stride == 1 && dst_stride == 1) {
    std::memcpy(dst, src, static_cast<size_t>(n));
    return;
  }
  for (uint64_t k = 0; k < n; ++k) dst[k * dst_stride] = src[k * src_stride];
}

// ---- planes: P runs along the source (stride 1 there), Q along the destination ----

struct Dim {
  uint64_t n, s, t;  // positions; source and destination strides in elements
};

// Transposing forms of a plane; None leaves the plane to rows.
enum class Plane { None, ShortP, ShortQ };

template <typename Op>
Plane plane_form(const Op&, const Dim&, const Dim&) {
  return Plane::None;
}

template <typename Op>
void convert_plane(const Op&, Plane, const uint8_t*, uint8_t*, const Dim&, const Dim&) {}

// Four source elements are loaded from group start p0; past a group of g < 4 they reach the next Q
// position's first elements, which exist for every Q position but the last when sq >= 4 - g.
inline uint64_t loadable(uint64_t g, const Dim& q) {
  if (g == 4) return q.n;
  return q.s >= 4 - g ? q.n - 1 : 0;
}

// Four destination elements are stored per position; a group of g < 4 may store four only when it
// is the whole of Q and Q's stride is g, as the next position overwrites what lies past the group.
inline bool stores_four(uint64_t g, const Dim& p, const Dim& q) {
  return g == 4 || (g >= 2 && q.n == g && p.t == g);
}

template <Quotient kQ, bool kA>
Plane plane_form(const FloatToTF8<kQ, kA>&, const Dim& p, const Dim& q) {
  if (q.n >= kLanes) return Plane::ShortP;
  return p.n >= 4 ? Plane::ShortQ : Plane::None;
}

// Four rows of four floats, `step` bytes apart, as the tile's columns.
inline void load_columns(const uint8_t* row, uint64_t step, v4f& a, v4f& b, v4f& c, v4f& d) {
  a = load<v4f>(row), b = load<v4f>(row + step);
  c = load<v4f>(row + 2 * step), d = load<v4f>(row + 3 * step);
  transpose(a, b, c, d);
}

// Floats in, bytes out. ShortP: per group of four P, sixteen Q positions load four P each,
// transpose and leave as sixteen bytes along Q. ShortQ: per group of four Q rows, four P positions
// load four each along P and leave as one word of four bytes per P position.
template <Quotient kQ, bool kA>
void convert_plane(const FloatToTF8<kQ, kA>& setting, Plane form, const uint8_t* src, uint8_t* dst,
                   const Dim& p, const Dim& q) {
  const FloatToTF8<kQ, kA> op = setting;
  const uint64_t step = q.s * 4;
  if (form == Plane::ShortP && p.n == 3 && q.s == 3) {
    // Three interleaved channels (an image's colours): twelve values give four of each.
    uint64_t k = 0;
    for (; k + kLanes <= q.n; k += kLanes) {
      // Eight positions at a time keep few vectors live.
      v8s half[2][3];
#pragma GCC unroll 2
      for (int h = 0; h < 2; ++h) {
        const uint8_t* s = src + (k + 8 * h) * 12;
        v4f x[6];
        deinterleave3(load<v4f>(s), load<v4f>(s + 16), load<v4f>(s + 32), x[0], x[2], x[4]);
        deinterleave3(load<v4f>(s + 48), load<v4f>(s + 64), load<v4f>(s + 80), x[1], x[3], x[5]);
        v4i i[6];
        op.quantise(x, i);
        half[h][0] = narrow(i[0], i[1]), half[h][1] = narrow(i[2], i[3]);
        half[h][2] = narrow(i[4], i[5]);
      }
      store(dst + k, narrow(half[0][0], half[1][0]));
      store(dst + p.t + k, narrow(half[0][1], half[1][1]));
      store(dst + 2 * p.t + k, narrow(half[0][2], half[1][2]));
    }
    for (uint64_t a = 0; k < q.n && a < 3; ++a)
      convert_row(op, dst + a * p.t + k, 1, src + (k * 3 + a) * 4, 3, q.n - k);
    return;
  }
  if (form == Plane::ShortP) {
    for (uint64_t p0 = 0; p0 < p.n; p0 += 4) {
      const uint64_t g = p.n - p0 < 4 ? p.n - p0 : 4;
      const uint64_t reach = loadable(g, q);
      uint64_t k = 0;
      for (; k + kLanes <= reach; k += kLanes) {
        const uint8_t* s = src + (k * q.s + p0) * 4;
        v4f a0, b0, c0, d0, a1, b1, c1, d1, a2, b2, c2, d2, a3, b3, c3, d3;
        load_columns(s, step, a0, b0, c0, d0);
        load_columns(s + 4 * step, step, a1, b1, c1, d1);
        load_columns(s + 8 * step, step, a2, b2, c2, d2);
        load_columns(s + 12 * step, step, a3, b3, c3, d3);
        uint8_t* d = dst + p0 * p.t + k;
        store(d, op.pack16(a0, a1, a2, a3));
        if (g > 1) store(d + p.t, op.pack16(b0, b1, b2, b3));
        if (g > 2) store(d + 2 * p.t, op.pack16(c0, c1, c2, c3));
        if (g > 3) store(d + 3 * p.t, op.pack16(d0, d1, d2, d3));
      }
      for (uint64_t a = 0; k < q.n && a < g; ++a)
        convert_row(op, dst + (p0 + a) * p.t + k, 1, src + (k * q.s + p0 + a) * 4, q.s, q.n - k);
    }
    return;
  }
  for (uint64_t q0 = 0; q0 < q.n; q0 += 4) {
    const uint64_t g = q.n - q0 < 4 ? q.n - q0 : 4;
    const bool four = stores_four(g, p, q);
    const uint64_t reach = four && g < 4 ? p.n - 1 : p.n;
    // Row j's byte for each of four P positions goes to byte j of the position's word: the rows
    // pack to sixteen bytes, whose columns are the words. Missing rows repeat row 0, bytes that
    // are not stored or that the next position overwrites.
    auto words = [&](const uint8_t* s, uint64_t rows) {
      v4f x[4];
      x[0] = load<v4f>(s);
      x[1] = rows > 1 ? load<v4f>(s + step) : x[0];
      x[2] = rows > 2 ? load<v4f>(s + 2 * step) : x[0];
      x[3] = rows > 3 ? load<v4f>(s + 3 * step) : x[0];
      v4i i[4];
      op.quantise(x, i);
      return reinterpret_cast<v4i>(transpose_bytes(narrow(narrow(i[0], i[1]), narrow(i[2], i[3]))));
    };
    uint64_t k = 0;
    if (g == 4 && p.t == 4) {
      // Whole blocks of four: four positions' words are sixteen bytes.
      for (; k + 4 <= reach; k += 4) store(dst + k * 4 + q0, words(src + (q0 * q.s + k) * 4, 4));
    }
    for (; k + 4 <= reach; k += 4) {
      const v4i w = words(src + (q0 * q.s + k) * 4, g);
      const v16u8 b = reinterpret_cast<v16u8>(w);
      uint8_t* d = dst + k * p.t + q0;
      if (four) {
        store(d, w[0]), store(d + p.t, w[1]), store(d + 2 * p.t, w[2]), store(d + 3 * p.t, w[3]);
      } else {
        for (uint64_t a = 0; a < 4; ++a)
          for (uint64_t j = 0; j < g; ++j) d[a * p.t + j] = b[4 * a + j];
      }
    }
    for (uint64_t j = 0; k < p.n && j < g; ++j)
      convert_row(op, dst + k * p.t + q0 + j, p.t, src + ((q0 + j) * q.s + k) * 4, 1, p.n - k);
  }
}

template <bool kW>
Plane plane_form(const TF8ToFloatOp<kW>&, const Dim& p, const Dim& q) {
  if (p.n >= kLanes && q.n < p.n) return Plane::ShortQ;
  return q.n >= 4 ? Plane::ShortP : Plane::None;
}

// Four floats per P position of a ShortQ tile: all four when the group may store four, else its g.
inline void store_position(uint8_t* d, v4f f, uint64_t g, bool four) {
  if (four) {
    store(d, f);
    return;
  }
  for (uint64_t j = 0; j < g; ++j) store(d + 4 * j, f[j]);
}

// Bytes in, floats out. ShortP: per group of four P, four Q positions load a word of four P bytes
// each; byte a of the four words leaves as four floats along Q. ShortQ: per group of four Q,
// sixteen bytes along P widen per Q row, transpose and leave as four floats per P position.
template <bool kW>
void convert_plane(const TF8ToFloatOp<kW>& setting, Plane form, const uint8_t* src, uint8_t* dst,
                   const Dim& p, const Dim& q) {
  const TF8ToFloatOp<kW> op = setting;
  if (form == Plane::ShortP) {
    for (uint64_t p0 = 0; p0 < p.n; p0 += 4) {
      const uint64_t g = p.n - p0 < 4 ? p.n - p0 : 4;
      const uint64_t reach = loadable(g, q);
      const uint64_t t = p.t * 4;
      uint64_t k = 0;
      if (g == 4 && q.s == 4) {
        // Whole blocks of four: sixteen bytes are four positions' words.
        const uint8_t* s = src + p0;
        uint8_t* d = dst + p0 * t;
        for (; k + 4 <= reach; k += 4, s += 16, d += 16) {
          const v4i w = load<v4i>(s);
          store(d, op.lanes(w & 0xFF));
          store(d + t, op.lanes((w >> 8) & 0xFF));
          store(d + 2 * t, op.lanes((w >> 16) & 0xFF));
          store(d + 3 * t, op.lanes(reinterpret_cast<v4i>(reinterpret_cast<v4u>(w) >> 24)));
        }
      }
      for (; k + 4 <= reach; k += 4) {
        const uint8_t* s = src + k * q.s + p0;
        // Byte a of each Q position's word is its element p0 + a.
        v4i w;
        if (q.s == 4) {
          w = load<v4i>(s);
        } else {
          w = v4i{load<int32_t>(s), load<int32_t>(s + q.s), load<int32_t>(s + 2 * q.s),
                  load<int32_t>(s + 3 * q.s)};
        }
        uint8_t* d = dst + (p0 * p.t + k) * 4;
        store(d, op.lanes(w & 0xFF));
        if (g > 1) store(d + t, op.lanes((w >> 8) & 0xFF));
        if (g > 2) store(d + 2 * t, op.lanes((w >> 16) & 0xFF));
        if (g > 3)
          store(d + 3 * t, op.lanes(reinterpret_cast<v4i>(reinterpret_cast<v4u>(w) >> 24)));
      }
      for (uint64_t a = 0; k < q.n && a < g; ++a)
        convert_row(op, dst + ((p0 + a) * p.t + k) * 4, 1, src + k * q.s + p0 + a, q.s, q.n - k);
    }
    return;
  }
  if (q.n == 3 && p.t == 3) {
    // Three interleaved channels, sixteen positions at a time, shuffled as bytes rather than as
    // floats. With each channel's 4 x 4 bytes transposed (word l holds positions l, l + 4, l + 8,
    // l + 12), the words A0 B0 C0 A1 | B1 C1 A2 B2 | C2 A3 B3 C3 make three vectors whose byte m
    // (masks and shifts) gives the output vectors 3m, 3m + 1 and 3m + 2: vector 3m + r holds the
    // twelve values of positions 4m .. 4m + 3 from value 4r on.
    uint64_t k = 0;
    for (; k + kLanes <= p.n; k += kLanes) {
      const uint8_t* s = src + k;
      const v4u a = transpose_bytes(load<v16u8>(s));
      const v4u b = transpose_bytes(load<v16u8>(s + q.s));
      const v4u c = transpose_bytes(load<v16u8>(s + 2 * q.s));
      const v4u ab_lo = __builtin_shufflevector(a, b, 0, 4, 1, 5);
      const v4u ab_hi = __builtin_shufflevector(a, b, 2, 6, 3, 7);
      const v4u r[3] = {
          __builtin_shufflevector(ab_lo, __builtin_shufflevector(c, a, 0, 4, 1, 5), 0, 1, 4, 7),
          __builtin_shufflevector(__builtin_shufflevector(b, c, 0, 4, 1, 5), ab_hi, 2, 3, 4, 5),
          __builtin_shufflevector(__builtin_shufflevector(c, a, 2, 6, 3, 7),
                                  __builtin_shufflevector(b, c, 2, 6, 3, 7), 0, 3, 6, 7)};
      uint8_t* d = dst + k * 12;
#pragma GCC unroll 4
      for (int m = 0; m < 4; ++m) {
#pragma GCC unroll 3
        for (int t = 0; t < 3; ++t) {
          const v4u v = r[t] >> (8 * m);
          store(d + 16 * (3 * m + t), op.lanes(reinterpret_cast<v4i>(m == 3 ? v : v & 0xFF)));
        }
      }
    }
    for (uint64_t j = 0; k < p.n && j < 3; ++j)
      convert_row(op, dst + (k * 3 + j) * 4, 3, src + j * q.s + k, 1, p.n - k);
    return;
  }
  for (uint64_t q0 = 0; q0 < q.n; q0 += 4) {
    const uint64_t g = q.n - q0 < 4 ? q.n - q0 : 4;
    const bool four = stores_four(g, p, q);
    const uint64_t reach = four && g < 4 ? p.n - 1 : p.n;
    const uint64_t s1 = g > 1 ? q.s : 0, s2 = g > 2 ? 2 * q.s : 0, s3 = g > 3 ? 3 * q.s : 0;
    const uint64_t t = p.t * 4;
    // Four P positions from the four rows' lanes m.
    auto positions = [&](uint8_t* d, v4f r0, v4f r1, v4f r2, v4f r3) {
      transpose(r0, r1, r2, r3);
      store_position(d, r0, g, four);
      store_position(d + t, r1, g, four);
      store_position(d + 2 * t, r2, g, four);
      store_position(d + 3 * t, r3, g, four);
    };
    uint64_t k = 0;
    for (; k + kLanes <= reach; k += kLanes) {
      const uint8_t* s = src + q0 * q.s + k;
      v4f r0[4], r1[4], r2[4], r3[4];
      op.unpack16(load<v16u8>(s), r0);
      op.unpack16(load<v16u8>(s + s1), r1);
      op.unpack16(load<v16u8>(s + s2), r2);
      op.unpack16(load<v16u8>(s + s3), r3);
      uint8_t* d = dst + (k * p.t + q0) * 4;
      positions(d, r0[0], r1[0], r2[0], r3[0]);
      positions(d + 4 * t, r0[1], r1[1], r2[1], r3[1]);
      positions(d + 8 * t, r0[2], r1[2], r2[2], r3[2]);
      positions(d + 12 * t, r0[3], r1[3], r2[3], r3[3]);
    }
    for (uint64_t j = 0; k < p.n && j < g; ++j)
      convert_row(op, dst + (k * p.t + q0 + j) * 4, p.t, src + (q0 + j) * q.s + k, 1, p.n - k);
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

uint64_t block_of(const Dims& d) { return d.x->blockSize >= 2 ? d.x->blockSize : 1; }

// Element offset of channel i: blocks of blockSize channels interleave along X when it is 2 or
// more.
uint64_t channel_offset(const Dims& d, uint64_t i) {
  const uint64_t block = block_of(d);
  return i % block + (i / block) * d.i->stride;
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

// At most four: insertion keeps it short.
template <typename Less>
void sort_dims(Dim* d, int k, Less less) {
  for (int a = 1; a < k; ++a)
    for (int b = a; b > 0 && less(d[b], d[b - 1]); --b) std::swap(d[b], d[b - 1]);
}

// Whether no two of the (ci, cy, cx) elements share a destination offset, so that every loop order
// writes the same bytes: sorted by stride, each dimension steps past all that the smaller ones
// reach.
bool offsets_distinct(const Dims& d, uint64_t ci, uint64_t cy, uint64_t cx) {
  Dim dims[4];
  int k = 0;
  auto add = [&](uint64_t n, uint64_t stride) {
    if (n > 1) dims[k++] = Dim{n, 0, stride};
  };
  add(cx, d.x->stride);
  add(cy, d.y->stride);
  const uint64_t block = block_of(d);
  add(ci < block ? ci : block, 1);
  add((ci + block - 1) / block, d.i->stride);
  sort_dims(dims, k, [](const Dim& a, const Dim& b) { return a.t < b.t; });
  uint64_t reach = 0;
  for (int j = 0; j < k; ++j) {
    if (dims[j].t <= reach) return false;
    reach += (dims[j].n - 1) * dims[j].t;
  }
  return true;
}

// Up to four dimensions of one copy and the element offsets of its first element on both sides.
struct Nest {
  Dim d[4];
  int k = 0;
  uint64_t s0 = 0, t0 = 0;
  void add(uint64_t n, uint64_t s, uint64_t t) {
    if (n > 1) d[k++] = Dim{n, s, t};
  }
};

// Channels split into blocks of the blocked side's size (and a last part block) so that each side's
// offsets are a sum of strides. False when the two sides block channels by different sizes.
bool make_nests(const Dims& su, const Dims& sd, uint64_t ci, uint64_t cy, uint64_t cx,
                Nest nests[2]) {
  const uint64_t bu = block_of(su), bd = block_of(sd);
  if (bu != bd && bu != 1 && bd != 1) return false;
  const uint64_t block = bu > bd ? bu : bd;
  // Within a block channels are one element apart on a blocked side, one channel stride otherwise.
  const uint64_t lo_s = bu == block ? 1 : su.i->stride, lo_t = bd == block ? 1 : sd.i->stride;
  const uint64_t hi_s = bu == block ? su.i->stride : block * su.i->stride;
  const uint64_t hi_t = bd == block ? sd.i->stride : block * sd.i->stride;
  const uint64_t whole = ci / block, part = ci % block;
  for (int k = 0; k < 2; ++k) {
    nests[k] = Nest();
    nests[k].add(cx, su.x->stride, sd.x->stride);
    nests[k].add(cy, su.y->stride, sd.y->stride);
  }
  if (whole > 0) {
    nests[0].add(block, lo_s, lo_t);
    nests[0].add(whole, hi_s, hi_t);
  } else {
    nests[0].k = -1;
  }
  if (part > 0) {
    nests[1].add(part, lo_s, lo_t);
    nests[1].s0 = whole * hi_s;
    nests[1].t0 = whole * hi_t;
  } else {
    nests[1].k = -1;
  }
  return true;
}

// Dimensions that continue each other on both sides become one; then the smallest stride of either
// side goes innermost.
void plan(Nest& n) {
  for (bool merged = true; merged;) {
    merged = false;
    for (int a = 0; a < n.k && !merged; ++a) {
      for (int b = 0; b < n.k && !merged; ++b) {
        if (a == b || n.d[b].s != n.d[a].n * n.d[a].s || n.d[b].t != n.d[a].n * n.d[a].t) continue;
        n.d[a].n *= n.d[b].n;
        n.d[b] = n.d[--n.k];
        merged = true;
      }
    }
  }
  sort_dims(n.d, n.k, [](const Dim& a, const Dim& b) {
    const uint64_t am = std::min(a.s, a.t), bm = std::min(b.s, b.t);
    return am != bm ? am < bm : std::max(a.s, a.t) < std::max(b.s, b.t);
  });
}

// One copy: the innermost row, or the plane of a dimension along the source and one along the
// destination, repeated over the outer dimensions.
template <typename Op>
void run_nest(const Op& op, const uint8_t* src, uint8_t* dst, Nest n) {
  const uint64_t ss = sizeof(typename Op::Src), ds = sizeof(typename Op::Dst);
  plan(n);
  src += n.s0 * ss;
  dst += n.t0 * ds;
  if (n.k == 0) {
    convert_row(op, dst, 1, src, 1, 1);
    return;
  }
  int ip = -1, iq = -1;
  for (int a = n.k - 1; a >= 0; --a) {
    if (n.d[a].s == 1) ip = a;
    if (n.d[a].t == 1) iq = a;
  }
  const Plane form =
      ip >= 0 && iq >= 0 && ip != iq ? plane_form(op, n.d[ip], n.d[iq]) : Plane::None;
  Dim inner[2] = {n.d[0], n.d[0]};
  Dim outer[4];
  int k = 0;
  for (int a = 0; a < n.k; ++a) {
    if (form != Plane::None ? a != ip && a != iq : a != 0) outer[k++] = n.d[a];
  }
  if (form != Plane::None) inner[0] = n.d[ip], inner[1] = n.d[iq];
  uint64_t at[4] = {0, 0, 0, 0};
  for (;;) {
    uint64_t so = 0, to = 0;
    for (int a = 0; a < k; ++a) so += at[a] * outer[a].s, to += at[a] * outer[a].t;
    if (form != Plane::None)
      convert_plane(op, form, src + so * ss, dst + to * ds, inner[0], inner[1]);
    else
      convert_row(op, dst + to * ds, inner[0].t, src + so * ss, inner[0].s, inner[0].n);
    int a = 0;
    for (; a < k && ++at[a] == outer[a].n; ++a) at[a] = 0;
    if (a == k) return;
  }
}

// Channel, then row, then column, element by element: the order that decides which value stays
// where destination offsets repeat.
template <typename Op>
void copy_in_order(const Op& op, const uint8_t* src, const Dims& su, uint8_t* dst, const Dims& sd,
                   uint64_t ci, uint64_t cy, uint64_t cx) {
  using Src = typename Op::Src;
  using Dst = typename Op::Dst;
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

template <typename Op>
void copy_all(const Op& op, const _npu_buffer_v2_t& U, const Dims& su, _npu_buffer_v2_t& D,
              const Dims& sd, uint64_t ci, uint64_t cy, uint64_t cx) {
  const uint8_t* src = static_cast<const uint8_t*>(U.mem.cpu_address);
  uint8_t* dst = static_cast<uint8_t*>(D.mem.cpu_address);
  Nest nests[2];
  if (!offsets_distinct(sd, ci, cy, cx) || !make_nests(su, sd, ci, cy, cx, nests)) {
    copy_in_order(op, src, su, dst, sd, ci, cy, cx);
    return;
  }
  for (const Nest& n : nests) {
    if (n.k >= 0) run_nest(op, src, dst, n);
  }
}

enum class Kind { FloatToTF8, TF8ToFloat, Copy, TF8ToTF8 };

template <Quotient kQ>
void float_to_tf8(const _quantize_cfg_t& q, const _npu_buffer_v2_t& U, const Dims& su,
                  _npu_buffer_v2_t& D, const Dims& sd, uint64_t ci, uint64_t cy, uint64_t cx) {
  const bool above =
      !(q.min <= q.max && npu_cvt::tf8_from_float(q.max, q.min, q.max, q.delta) == 255);
  if (above)
    copy_all(FloatToTF8<kQ, true>(q), U, su, D, sd, ci, cy, cx);
  else
    copy_all(FloatToTF8<kQ, false>(q), U, su, D, sd, ci, cy, cx);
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
      if (!lanes_apply(qd))
        copy_all(FloatToTF8Plain(qd), *U, su, *D, sd, ci, cy, cx);
      else if (reciprocal_is_exact(qd.delta))
        float_to_tf8<Quotient::Exact>(qd, *U, su, *D, sd, ci, cy, cx);
      else
        float_to_tf8<Quotient::Checked>(qd, *U, su, *D, sd, ci, cy, cx);
      break;
    case Kind::TF8ToFloat:
      if (kNeon && !neon_exact_to_float(qu))
        copy_all(TF8ToFloatPlain(qu), *U, su, *D, sd, ci, cy, cx);
      else if (offset_is_whole(qu))
        copy_all(TF8ToFloatOp<true>(qu), *U, su, *D, sd, ci, cy, cx);
      else
        copy_all(TF8ToFloatOp<false>(qu), *U, su, *D, sd, ci, cy, cx);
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
