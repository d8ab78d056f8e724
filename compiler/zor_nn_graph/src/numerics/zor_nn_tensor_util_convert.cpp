/*
 * Moves tensor data from one element type and quantisation to another, on the rule real = scale *
 * (raw + offset). The entry point, convert, tries its paths in a fixed order: bias vectors,
 * per-channel weights, accelerator layouts, integer to float, and last float to unsigned integer.
 * The first path whose types and records match decides the result, so its error is final and no
 * later path is tried. The routines here check pointers, record shapes and storage sizes before
 * they write an element. Elements are then addressed by a flat index in which the first layout
 * record varies fastest.
 */
#include <cmath>
#include <cstring>
#include <vector>

#include "zor_nn_helper.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"
#include "zor_nn_tensor_util.h"
#include "zor_nn_tensor_util_accel.h"
#include "zor_nn_tensor_util_data.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using namespace zor_nn_tensor_data;

namespace {

bool is_bias_source(zor_nn_data_type dt) {
  return dt == ZOR_NN_DATA_FLOAT32 || dt == ZOR_NN_DATA_INT32 || is_int8_or_16(dt);
}

// Common checks of the bias routines: data, record shape and that both storages hold the
// positions the copy touches.
int check_bias(const zor_nn_tensor& src, const zor_nn_tensor& dst) {
  if (start_of(src) == nullptr || start_of(dst) == nullptr) return ZOR_NN_ERR_INVALID;
  // The vector must lie along record 0: further source records are accepted only with a valid size
  // of 1. Sizes 16, 1, 1, 1 pass as a 16-element vector, while 16, 2 is refused.
  if (records(src) == 0 || records(dst) != 1) return ZOR_NN_ERR_NOT_SUPPORTED;
  for (size_t k = 1; k < records(src); ++k) {
    if (valid(src, k) != 1) return ZOR_NN_ERR_NOT_SUPPORTED;
  }
  const zor_nn_layout_per_dim& d = dst.storage().layout[0];
  const zor_nn_layout_per_dim& s = src.storage().layout[0];
  // Lengths may differ. With 10 source and 16 destination elements only 10 are read, so the source
  // need not hold 16, but the destination must hold all 16 because its tail is filled too.
  const uint64_t copied = s.valid_size < d.valid_size ? s.valid_size : d.valid_size;
  // The pad is widened to 64 bits before the addition, so a large pad plus a large size cannot
  // wrap round and pass the check.
  if (d.valid_size > 0 &&
      !holds(dst, static_cast<uint64_t>(d.left_pad) + d.valid_size, dst.element_size())) {
    return ZOR_NN_ERR_ALLOC;
  }
  if (copied > 0 && !holds(src, static_cast<uint64_t>(s.left_pad) + copied, src.element_size())) {
    return ZOR_NN_ERR_ALLOC;
  }
  return ZOR_NN_OK;
}

#if defined(__SSE2__)
// Takes a where the mask is set and b elsewhere, bit by bit. The mask lanes must be all ones or
// all zeros, as the SSE comparisons give them; SSE2 has no blend instruction of its own.
__m128 select(__m128 mask, __m128 a, __m128 b) {
  return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

// The 32-bit results of the first n positions of a 32-bit bias source (float, or integer whose
// q = raw + o_src), four at a time: each the same single-precision operations as the element
// loop of convert_bias, so the same bits. Returns how many positions it wrote; it stops early
// where an integer q leaves 32 bits, for the element loop to go on.
template <bool from_float>
uint32_t wide_bias_by_four(const uint8_t* in, uint8_t* out, uint32_t n, float s_src, int32_t o_src,
                           float s_dst, int32_t o_dst) {
  const __m128 scale_src = _mm_set1_ps(s_src), scale_dst = _mm_set1_ps(s_dst);
  const __m128i offset_src = _mm_set1_epi32(o_src);
  const __m128 offset_dst = _mm_set1_ps(static_cast<float>(o_dst));
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  // From 2^23 on a float has no fraction bits. The upper limit is 2^31 and is tested with "at or
  // above", because INT32_MAX itself has no exact float value.
  const __m128 integral_from = _mm_set1_ps(8388608.0f), top = _mm_set1_ps(2147483648.0f);
  const __m128 half = _mm_set1_ps(0.5f), minus_half = _mm_set1_ps(-0.5f), one = _mm_set1_ps(1.0f);
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128 x;
    if (from_float) {
      // Unaligned loads are needed here, since the left pad can put the first element at an
      // address that is not a multiple of 16.
      x = _mm_div_ps(_mm_loadu_ps(reinterpret_cast<const float*>(in + 4 * i)), scale_dst);
    } else {
      const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * i));
      const __m128i q = _mm_add_epi32(raw, offset_src);
      // A signed sum has wrapped exactly when its sign differs from that of both operands, which
      // leaves the top bit set here. Raw 2147483647 with offset 1 gives INT32_MIN, and both XORs
      // are negative. One such lane hands its whole group of four to the element loop, which adds
      // in 64 bits.
      const __m128i wrapped = _mm_and_si128(_mm_xor_si128(raw, q), _mm_xor_si128(offset_src, q));
      if (_mm_movemask_ps(_mm_castsi128_ps(wrapped)) != 0) break;
      // Multiply first, then divide, as the element loop does. Using a precomputed ratio of the
      // scales could round differently and break the equality of the two loops.
      x = _mm_div_ps(_mm_mul_ps(scale_src, _mm_cvtepi32_ps(q)), scale_dst);
    }
    // round_half_away: x itself from 2^23 on and for infinities and NaN.
    const __m128 r = _mm_cvtepi32_ps(_mm_cvttps_epi32(x));
    // With x = 2.5, r is 2 and frac 0.5, so the result is 3; with -2.5 it is -3. Lanes too large
    // for the integer conversion hold nonsense in r and frac until the last select puts x back.
    // That comparison is false for NaN, so NaN also stays x.
    const __m128 frac = _mm_sub_ps(x, r);
    __m128 rounded = select(_mm_cmple_ps(frac, minus_half), _mm_sub_ps(r, one), r);
    rounded = select(_mm_cmpge_ps(frac, half), _mm_add_ps(r, one), rounded);
    rounded = select(_mm_cmplt_ps(_mm_and_ps(x, magnitude), integral_from), rounded, x);
    // Truncated and saturated to 32 bits: the conversion gives INT32_MIN below the range and for
    // NaN, which gives 0.
    const __m128 y = _mm_sub_ps(rounded, offset_dst);
    const __m128i above = _mm_castps_si128(_mm_cmpge_ps(y, top));
    __m128i v = _mm_cvttps_epi32(y);
    // Without this, a lane at or above 2^31 would keep the INT32_MIN of the conversion instead of
    // saturating upwards.
    v = _mm_or_si128(_mm_and_si128(above, _mm_set1_epi32(INT32_MAX)), _mm_andnot_si128(above, v));
    v = _mm_andnot_si128(_mm_castps_si128(_mm_cmpunord_ps(y, y)), v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), v);
  }
  return i;
}
#endif

// Steps 1 and 2: a bias vector into a one-record 32- or 16-bit destination.
int convert_bias(const zor_nn_tensor& src, zor_nn_tensor& dst, bool wide) {
  const int st = check_bias(src, dst);
  if (st != 0) return st;
  const zor_nn_quant& qs = src.quantization();
  const zor_nn_quant& qd = dst.quantization();
  const bool from_float = src.data_type() == ZOR_NN_DATA_FLOAT32;
  // The destination's quantisation type must agree with the width being written, and a float
  // source must not carry a quantisation of its own.
  if (qd.type != (wide ? ZOR_NN_QUANT_TF32 : ZOR_NN_QUANT_TF16)) return ZOR_NN_ERR_NOT_SUPPORTED;
  if (from_float && qs.type != ZOR_NN_QUANT_NONE) return ZOR_NN_ERR_NOT_SUPPORTED;
  if (wide && src.data_type() == ZOR_NN_DATA_INT32 && qs.type != ZOR_NN_QUANT_TF32)
    return ZOR_NN_ERR_NOT_SUPPORTED;
  if (!wide && !from_float && !is_tf(qs.type)) return ZOR_NN_ERR_NOT_SUPPORTED;
  const int src_size = src.element_size();
  const int dst_size = wide ? 4 : 2;
  const zor_nn_layout_per_dim& s = src.storage().layout[0];
  const zor_nn_layout_per_dim& d = dst.storage().layout[0];
  // Both pointers skip the left pad, so index 0 is the first valid element and the padding of the
  // destination is not touched.
  const uint8_t* in = start_of(src) + static_cast<uint64_t>(s.left_pad) * src_size;
  uint8_t* out = start_of(dst) + static_cast<uint64_t>(d.left_pad) * dst_size;
  // Local copies: the stores go through a byte pointer, which could alias the records otherwise.
  const float s_dst = qd.tf.scale;
  const int32_t o_dst = qd.tf.offset;
  const float s_src = qs.tf.scale;
  const int32_t o_src = qs.tf.offset;
  const bool src_signed = qs.is_signed;
  const auto qmin = qd.tf.qmin, qmax = qd.tf.qmax;
  const uint32_t n_src = s.valid_size, n_dst = d.valid_size;
  // Used by the 16-bit integer path only. The 32-bit path keeps the multiplication and the
  // division apart, so its results can differ from this form in the last bit.
  const float factor = s_src / s_dst;
  uint32_t i = 0;
#if defined(__SSE2__)
  // Both sides must have 4-byte elements for the wide loop. Its limit is the shorter length, which
  // leaves the fill past the source's end to the element loop.
  if (wide && src_size == 4) {
    const uint32_t n = n_src < n_dst ? n_src : n_dst;
    i = from_float ? wide_bias_by_four<true>(in, out, n, s_src, o_src, s_dst, o_dst)
                   : wide_bias_by_four<false>(in, out, n, s_src, o_src, s_dst, o_dst);
  }
#endif
  // Goes on from where the wide loop stopped, or from 0 when it did not run.
  for (; i < n_dst; ++i) {
    // The value for positions past the source's end: raw = -offset stands for real 0. With offset
    // -5 the fill is 5, not 0.
    int64_t v = -static_cast<int64_t>(o_dst);
    if (i < n_src) {
      if (from_float) {
        const float x = float_at(in, i) / s_dst;
        // From float, the 16-bit result is limited to the full int16 range; from an integer source
        // it is limited to the qmin and qmax of the destination instead.
        v = wide ? round_minus_32(x, o_dst) : clamp(round_minus(x, o_dst), -32768, 32767);
      } else {
        // The sum is formed in 64 bits, so a 32-bit raw value plus its offset cannot overflow.
        const int64_t q = raw_at(in, i, src_size, src_signed) + o_src;
        if (wide) {
          v = round_minus(s_src * static_cast<float>(q) / s_dst, o_dst);
          v = clamp(v, INT32_MIN, INT32_MAX);
        } else {
          v = clamp(round_minus(factor * static_cast<float>(q), o_dst), qmin, qmax);
        }
      }
    }
    put_int(out, i, dst_size, v);
  }
  return ZOR_NN_OK;
}

bool order_is(const zor_nn_tensor_layout& l, zor_nn_tensor_shape_dim a, zor_nn_tensor_shape_dim b,
              zor_nn_tensor_shape_dim c, zor_nn_tensor_shape_dim d) {
  return l.size() == 4 && l[0] == a && l[1] == b && l[2] == c && l[3] == d;
}

// Step 3: 8-bit per-channel weights into a per-tensor destination of the same layout.
int convert_per_channel_requant(const zor_nn_tensor& src, zor_nn_tensor& dst) {
  uint8_t* in = start_of(src);
  uint8_t* out = start_of(dst);
  if (in == nullptr || out == nullptr) return ZOR_NN_ERR_INVALID;
  // Dense records have no padding, so the flat index used below runs over valid elements alone.
  if (!is_dense(src) || !is_dense(dst)) return ZOR_NN_ERR_NOT_SUPPORTED;
  const uint64_t count = valid_count(src);
  if (!holds(src, count, 1) || src.storage().size != count) return ZOR_NN_ERR_ALLOC;
  const uint64_t dst_count = valid_count(dst);
  const int out_size = dst.element_size();
  if (out_size <= 0 || dst.storage().size != sat_mul(dst_count, out_size)) return ZOR_NN_ERR_ALLOC;
  if (count != dst_count) return ZOR_NN_ERR_NOT_SUPPORTED;
  const zor_nn_quant& qs = src.quantization();
  const zor_nn_quant& qd = dst.quantization();
  if (dst.shape().size() != 4 || src.shape().size() != 4) return ZOR_NN_ERR_INVALID;
  // There must be one scale and offset per output channel, counted by the first shape dimension;
  // the table lookups rely on this number.
  if (static_cast<int64_t>(qs.pc.channel_tf.size()) != dst.shape()[0]) return ZOR_NN_ERR_INVALID;
  const uint64_t n_ch = qs.pc.channel_tf.size();
  // A negative dimension counts as 0, which the C, N, W, H case then refuses.
  const uint64_t c_in = src.shape()[3] < 0 ? 0 : static_cast<uint64_t>(src.shape()[3]);
  const zor_nn_tensor_layout order = src.layout();
  const bool cnwh = order_is(order, ZOR_NN_DIM_C, ZOR_NN_DIM_N, ZOR_NN_DIM_W, ZOR_NN_DIM_H);
  const bool cwhn = order_is(order, ZOR_NN_DIM_C, ZOR_NN_DIM_W, ZOR_NN_DIM_H, ZOR_NN_DIM_N);
  if (cnwh && n_ch * c_in == 0) return ZOR_NN_ERR_INVALID;
  // Data shorter than one pass over the channels, an empty tensor included, succeeds with nothing
  // written. This also keeps zero out of the divisor n_ch below.
  if (cnwh ? n_ch * c_in > count : (n_ch == 0 || n_ch > count)) return ZOR_NN_OK;
  std::vector<int32_t> table;
  channel_requant_table(qs.pc.channel_tf, qd, table);
  const int width = out_size == 1 ? 1 : 2;
  // The raw byte is the index, matching how the table is filled: for channel 2 the value -1 is
  // byte 255, found at 2 * 256 + 255 = 767.
  auto put = [&](uint64_t i, uint64_t ch) { put_int(out, i, width, table[ch * 256 + in[i]]); };
  if (cnwh) {
    // Input channels vary fastest, then output channels. With n_ch = 2, c_in = 3 and 12 elements
    // there are 2 blocks: elements 0 to 2 belong to channel 0, 3 to 5 to channel 1, and 6 to 8 to
    // channel 0 again.
    const uint64_t blocks = count / (n_ch * c_in);
    uint64_t i = 0;
    for (uint64_t b = 0; b < blocks; ++b)
      for (uint64_t ch = 0; ch < n_ch; ++ch)
        for (uint64_t c = 0; c < c_in; ++c) put(i++, ch);
  } else if (cwhn) {
    // The output channel varies slowest, so each one owns a single contiguous run: 24 elements
    // over 4 channels give runs of 6.
    const uint64_t run = count / n_ch;
    uint64_t i = 0;
    for (uint64_t ch = 0; ch < n_ch; ++ch)
      for (uint64_t k = 0; k < run; ++k) put(i++, ch);
  } else {
    // The output channel varies fastest, so neighbouring elements belong to different channels and
    // the channel of element i is i % n_ch.
    const uint64_t groups = count / n_ch;
    uint64_t i = 0;
    for (uint64_t g = 0; g < groups; ++g)
      for (uint64_t ch = 0; ch < n_ch; ++ch) put(i++, ch);
  }
  return ZOR_NN_OK;
}

// Channel of flat element i for per-channel dequantisation, by the destination's first or
// second record; false when neither is the channel with one record per channel.
bool channel_walk(const zor_nn_tensor& dst, uint64_t channels, uint64_t& inner, uint64_t& span) {
  const zor_nn_data_layout& l = dst.storage().layout;
  if (!l.empty() && l[0].dim_index == ZOR_NN_DIM_C && l[0].valid_size == channels) {
    inner = 1;
    span = channels;
    return true;
  }
  if (l.size() > 1 && l[1].dim_index == ZOR_NN_DIM_C && l[1].valid_size == channels) {
    // The caller computes (i / inner) % span. With a first record of 5 and 3 channels, elements 5
    // to 9 use channel 1 and element 15 is back at channel 0.
    inner = l[0].valid_size;
    span = channels;
    return true;
  }
  return false;
}

// Step 9 for 8- and 16-bit sources.
int dequantize_small(const zor_nn_tensor& src, zor_nn_tensor& dst) {
  uint8_t* in = start_of(src);
  uint8_t* out = start_of(dst);
  if (in == nullptr || out == nullptr) return ZOR_NN_ERR_INVALID;
  if (dst.quantization().type != ZOR_NN_QUANT_NONE) return ZOR_NN_ERR_NOT_SUPPORTED;
  if (!is_dense(src) || !is_dense(dst)) return ZOR_NN_ERR_NOT_SUPPORTED;
  const int in_size = src.element_size();
  const uint64_t count = valid_count(src);
  const uint64_t dst_count = valid_count(dst);
  if (!holds(src, count, in_size) || !holds(dst, dst_count, 4)) return ZOR_NN_ERR_ALLOC;
  if (count != dst_count) return ZOR_NN_ERR_NOT_SUPPORTED;
  const zor_nn_quant& q = src.quantization();
  const bool sgn = q.is_signed;
  if (!q.is_per_channel_quant()) {
    const float s = q.tf.scale;
    const int64_t o = q.tf.offset;
    if (in_size == 1) {
      // An 8-bit source has only 256 possible values, so each result is computed once and looked
      // up by raw byte. For signed data byte 200 stands for -56.
      float table[256];
      for (int v = 0; v < 256; ++v) {
        const int64_t raw = sgn ? static_cast<int8_t>(v) : v;
        table[v] = s * static_cast<float>(raw + o);
      }
      for (uint64_t i = 0; i < count; ++i) put_float(out, i, table[in[i]]);
    } else {
      for (uint64_t i = 0; i < count; ++i) {
        put_float(out, i, s * static_cast<float>(raw_at(in, i, 2, sgn) + o));
      }
    }
    return ZOR_NN_OK;
  }
  if (!sgn) return ZOR_NN_ERR_NOT_SUPPORTED;
  const std::vector<zor_nn_quant_tf>& pc = q.pc.channel_tf;
  uint64_t inner = 0, span = 0;
  // The order of these tests matters: inner is set by channel_walk before it is compared with 0,
  // and an empty channel list or a zero inner would otherwise cause a division by zero below.
  if (pc.empty() || !channel_walk(dst, pc.size(), inner, span) || inner == 0)
    return ZOR_NN_ERR_NOT_SUPPORTED;
  const int width = in_size == 1 ? 1 : 2;
  for (uint64_t i = 0; i < count; ++i) {
    const zor_nn_quant_tf& t = pc[(i / inner) % span];
    put_float(out, i, t.scale * static_cast<float>(raw_at(in, i, width, true) + t.offset));
  }
  return ZOR_NN_OK;
}

// Step 9 for 32-bit sources.
int dequantize_wide(const zor_nn_tensor& src, zor_nn_tensor& dst) {
  uint8_t* in = start_of(src);
  uint8_t* out = start_of(dst);
  if (in == nullptr || out == nullptr) return ZOR_NN_ERR_INVALID;
  if (!is_dense(src) || !is_dense(dst)) return ZOR_NN_ERR_NOT_SUPPORTED;
  const uint64_t count = valid_count(src);
  const uint64_t dst_count = valid_count(dst);
  // The sizes must match exactly here, not merely suffice. A saturated product is larger than a
  // 32-bit size can be, so an oversized count fails this test.
  if (src.storage().size != sat_mul(count, 4) || dst.storage().size != sat_mul(dst_count, 4)) {
    return ZOR_NN_ERR_ALLOC;
  }
  if (count != dst_count) return ZOR_NN_ERR_NOT_SUPPORTED;
  const zor_nn_quant& q = src.quantization();
  if (q.is_per_channel_quant()) {
    // Per-channel 32-bit data is taken as one value per channel, as in a bias vector, so element i
    // uses channel record i.
    if (q.pc.channel_tf.size() != count) return ZOR_NN_ERR_INVALID;
    for (uint64_t i = 0; i < count; ++i) {
      const zor_nn_quant_tf& t = q.pc.channel_tf[i];
      put_float(out, i, t.scale * static_cast<float>(raw_at(in, i, 4, true) + t.offset));
    }
    return ZOR_NN_OK;
  }
  for (uint64_t i = 0; i < count; ++i) {
    // The 64-bit sum cannot wrap, but the cast to float rounds sums beyond 2^24 in magnitude that
    // need more than 24 significant bits.
    put_float(out, i, q.tf.scale * static_cast<float>(raw_at(in, i, 4, true) + q.tf.offset));
  }
  return ZOR_NN_OK;
}

// Step 11: float data into u8 or u16.
int quantize_float(const zor_nn_tensor& src, zor_nn_tensor& dst) {
  uint8_t* in = start_of(src);
  uint8_t* out = start_of(dst);
  if (in == nullptr || out == nullptr) return ZOR_NN_ERR_INVALID;
  // Not const, because an incomplete record is completed from the data further down; the
  // destination's quantisation is thus an output as well as an input.
  zor_nn_quant& qd = dst.quantization();
  if (qd.type != ZOR_NN_QUANT_TF8 && qd.type != ZOR_NN_QUANT_TF16) return ZOR_NN_ERR_NOT_SUPPORTED;
  if (!is_dense(src) || !is_dense(dst)) return ZOR_NN_ERR_NOT_SUPPORTED;
  const uint64_t count = valid_count(src);
  const uint64_t dst_count = valid_count(dst);
  const int out_size = dst.element_size();
  if (src.storage().size != sat_mul(count, 4) ||
      dst.storage().size != sat_mul(dst_count, out_size)) {
    return ZOR_NN_ERR_ALLOC;
  }
  if (count != dst_count) return ZOR_NN_ERR_NOT_SUPPORTED;
  if (!zor_nn_helper::is_quant_complete(qd)) {
    // The limits start crossed over, so the first ordinary value replaces both. NaN fails both
    // comparisons and leaves the range as it is.
    float lo = 3.4028235e38f, hi = -3.4028235e38f;
    for (uint64_t i = 0; i < count; ++i) {
      const float x = float_at(in, i);
      if (x < lo) lo = x;
      if (x > hi) hi = x;
    }
    zor_nn_helper::re_quantization(qd, lo, hi, false);
  }
  // Read only after the step above, which may have changed them.
  const float s = qd.tf.scale;
  const int32_t o = qd.tf.offset;
  const int64_t lo = qd.tf.qmin, hi = qd.tf.qmax;
  if (out_size == 1) {
    for (uint64_t i = 0; i < count; ++i) {
      // Clamped before narrowing, so 300 with a qmax of 255 gives 255 rather than wrapping to 44.
      // With scale 0.5 and offset -10, 1.3 becomes 2.6, rounds to 3 and is stored as 13.
      out[i] = static_cast<uint8_t>(clamp(round_minus(float_at(in, i) / s, o), lo, hi));
    }
  } else {
    for (uint64_t i = 0; i < count; ++i) {
      put_int(out, i, 2, clamp(round_minus(float_at(in, i) / s, o), lo, hi));
    }
  }
  return ZOR_NN_OK;
}

}  // namespace

int zor_nn_tensor_util::convert(const zor_nn_tensor& src, zor_nn_tensor& dst) {
  const bool alike = src.same_tensor(dst);
  const bool per_channel = src.quantization().is_per_channel_quant();
  const zor_nn_data_type st = src.data_type();
  const zor_nn_data_type dt = dst.data_type();
  // Tested first, so a one-record INT32 or INT16 destination is treated as a bias vector before
  // the layout steps see it. Other destination types fall through.
  if (!per_channel && records(dst) == 1 && is_bias_source(st)) {
    if (dt == ZOR_NN_DATA_INT32) return convert_bias(src, dst, true);
    if (dt == ZOR_NN_DATA_INT16) return convert_bias(src, dst, false);
  }
  if (per_channel && st == ZOR_NN_DATA_INT8 && records(src) == 4 && records(dst) == 4) {
    const zor_nn_tensor_layout order = src.layout();
    // The requantisation walks both tensors with one flat index, so the layouts must be equal, and
    // it knows the position of the output channel only for these three orders.
    if (order == dst.layout() &&
        (order_is(order, ZOR_NN_DIM_C, ZOR_NN_DIM_N, ZOR_NN_DIM_W, ZOR_NN_DIM_H) ||
         order_is(order, ZOR_NN_DIM_C, ZOR_NN_DIM_W, ZOR_NN_DIM_H, ZOR_NN_DIM_N) ||
         order_is(order, ZOR_NN_DIM_N, ZOR_NN_DIM_C, ZOR_NN_DIM_W, ZOR_NN_DIM_H))) {
      return convert_per_channel_requant(src, dst);
    }
  }
  bool taken = false;
  const int accel = zor_nn_convert_accel_layouts(src, dst, alike, taken);
  // The status has meaning only when taken is set; otherwise it is dropped and the plain type
  // conversions follow.
  if (taken) return accel;
  if (dt == ZOR_NN_DATA_FLOAT32) {
    if (is_int8_or_16(st)) return dequantize_small(src, dst);
    if (st == ZOR_NN_DATA_INT32) return dequantize_wide(src, dst);
  }
  if (dt != ZOR_NN_DATA_UINT8 && dt != ZOR_NN_DATA_UINT16) return ZOR_NN_ERR_NOT_SUPPORTED;
  if (st == ZOR_NN_DATA_FLOAT32) return quantize_float(src, dst);
  // Integer pairs that no earlier step served end here; there is no general integer-to-integer
  // path.
  return ZOR_NN_ERR_NOT_SUPPORTED;
}
