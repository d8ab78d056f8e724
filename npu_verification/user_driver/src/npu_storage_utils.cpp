// Data image of older precompiled networks: weights in tile order, biases, scales, slopes and
// resize tables, each bounded by its area in the image.

#include "npu_storage_utils.h"

#include <cmath>
#include <cstring>

#include "npu_conversion_utils.h"
#include "npu_cvt_internal.h"
#include "npu_img_cvt.h"
#include "npu_layer_descriptor.h"
#include "npu_meta_internal.h"
#include "npu_vector_pairs.h"
#include "os_api.h"

using namespace npu_meta;

namespace {

// Fills the data image of an older network from the client's layer descriptors.
// ParseLayersToDDRImg walks the layers in order and convert_layer picks the writers for each layer
// type; they find their target through image_area, which rejects areas outside the image.
// Convolution-like layers write the bias first, then the weights, whose tile order is described by
// a table of ten nested loops. The first failing layer ends the walk, and what earlier layers
// wrote stays in the image.
constexpr npu_sts_t kUnknownType = NPU_STS_NOT_SUPPORTED;

constexpr const char* kWeightsFn = "ConvertWeightsToTileFormat";

// The bias width sits in bits 16 to 23 of the quantisation code word: 1 means 8 bits, 2 means 16
// bits, and other values leave the biases at 32 bits.
constexpr uint32_t kBiasWidthMask = 0xFF0000u;
constexpr uint32_t kBiasWidth8 = 0x10000u;
constexpr uint32_t kBiasWidth16 = 0x20000u;
constexpr uint32_t kScaleLayerWord = 368;

// A to D step between tiles, E, F and G together walk the input-channel positions within one, and
// K, P and Q walk the weights below one position. The order must match the columns of the format
// table; kLoops sizes the arrays.
enum loop_id { A, B, C, D, E, F, G, K, P, Q, kLoops };

// Which kernel dimension each loop runs over (-1: once), by tiling format.
struct tiling_format {
  uint32_t format;
  // The metadata's dimension count must equal this, since the entries of dim index the kernel
  // dimensions without a further check.
  uint32_t num_dims;
  int8_t dim[kLoops];
};

// In format 7, for example, A runs over dimension 0, C over dimension 1 and K over dimension 2,
// while the other loops run once. New rows must keep their dimension indexes below num_dims.
const tiling_format kTilingFormats[] = {
    {0, 6, {2, -1, 3, -1, -1, 1, 5, -1, 4, 0}},   {1, 6, {2, -1, 3, -1, -1, 0, 4, -1, 5, 1}},
    {2, 8, {4, -1, 5, -1, 1, 3, 7, 0, 6, 2}},     {3, 8, {4, -1, 5, -1, 0, 2, 6, 1, 7, 3}},
    {4, 7, {3, -1, 4, -1, 1, 2, 6, 0, -1, 5}},    {5, 7, {2, -1, 4, -1, 1, 3, 6, 0, -1, 5}},
    {6, 9, {2, 5, 3, 6, 1, 4, 8, 0, -1, 7}},      {7, 3, {0, -1, 1, -1, -1, -1, -1, 2, -1, -1}},
    {8, 4, {0, -1, 2, -1, 1, -1, 3, -1, -1, -1}}, {12, 4, {1, -1, 2, -1, 0, -1, 3, -1, -1, -1}},
};

// Format codes have gaps, so the table is searched rather than indexed. Null means the format is
// unknown.
const tiling_format* find_format(uint32_t format) {
  for (const tiling_format& f : kTilingFormats)
    if (f.format == format) return &f;
  return nullptr;
}

// An area of the image named by a descriptor's offset and size words.
struct area {
  uint8_t* data = nullptr;
  uint32_t size = 0;
};

// Reads an offset and a size at the given byte positions of descriptor d. The sum is made in 64
// bits: offset 0xFFFFFFF0 with size 0x20 would wrap to 0x10 in 32 bits and pass. On failure out is
// left unchanged.
bool image_area(uint8_t* image, uint32_t image_size, const uint8_t* d, uint32_t offset_at,
                uint32_t size_at, area* out) {
  const uint64_t offset = rd32(d + offset_at);
  const uint64_t size = rd32(d + size_at);
  if (offset + size > image_size) {
    OS_LOG(OS_LOG_ERROR, "Image area [%u + %u] beyond the %u-byte image",
           static_cast<uint32_t>(offset), static_cast<uint32_t>(size), image_size);
    return false;
  }
  out->data = image + offset;
  out->size = static_cast<uint32_t>(size);
  return true;
}

// Target setting of a parameter descriptor; the bias width bits are not part of the code.
_quantize_cfg_t target_quant(const uint8_t* params) {
  // The width bits are cleared in a local copy, because convert_bias still needs them from the
  // descriptor for its narrowing step.
  uint8_t copy[32];
  std::memcpy(copy, params, sizeof(copy));
  wr32(copy, rd32(params) & ~kBiasWidthMask);
  _quantize_cfg_t q;
  CopyQuantParams(&q, copy);
  return q;
}

// A missing layer record yields 0, which matches none of the kinds tested below. PreLU and resize
// layers therefore reject it, while the two scale writers test for the null record themselves.
uint32_t layer_low_flags(const npu_meta_layer_t& L) {
  return L.layer != nullptr ? rd16(L.layer + NPU_META_LAYER_FLAGS) : 0;
}

// Multiplying as unsigned makes overflow wrap instead of being undefined: 0x08000000 times 32
// gives 0.
int32_t wrap_mul(int32_t v, int32_t m) {
  return static_cast<int32_t>(static_cast<uint32_t>(v) * static_cast<uint32_t>(m));
}

// Keeps the low 16 or 8 bits of each of n 32-bit values, packed from the start of the area.
void narrow(uint8_t* a, uint32_t n, uint32_t width) {
  if (width != kBiasWidth16 && width != kBiasWidth8) return;
  const uint32_t bytes = width == kBiasWidth16 ? 2 : 1;
  // Narrowing in place works because the write position is never ahead of the read position and
  // each value is loaded first. With 16 bits, value 3 moves from byte 12 to bytes 6 and 7. Bytes
  // after the packed values keep their old contents.
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t v = rd32(a + 4ull * i);
    a[bytes * i] = static_cast<uint8_t>(v);
    if (bytes == 2) a[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
}

// Converts each bias to 32-bit fixed point in the target format, applies the format's multiplier
// and finally packs the values to the width the metadata asks for.
npu_sts_t convert_bias(uint8_t* image, uint32_t image_size, const npu_meta_layer_t& L,
                       const npu_layer_data_block_t& src) {
  if (L.pBias == nullptr || src.data == nullptr) return kFail;
  area a;
  if (!image_area(image, image_size, L.pBias, NPU_META_DATA_OFFSET, NPU_META_DATA_SIZE, &a))
    return kFail;
  const uint8_t* qp = L.pBias + NPU_META_BIAS_QUANT;
  const _quantize_cfg_t qout = target_quant(qp);
  const _quantize_cfg_t& qin = src.quant;
  const uint32_t width =
      src.quant.type == NPU_QUANT_TF8 ? 1 : (src.quant.type == NPU_QUANT_FXP16 ? 2 : 4);
  // A trailing partial value in the source is dropped by the division.
  const uint32_t n = src.size / width;
  // The area must hold all values at 32 bits even when they end up narrower, since they are first
  // written at full width.
  if (4ull * n > a.size) {
    OS_LOG(OS_LOG_ERROR, "Bias of %u values does not fit its %u-byte area", n, a.size);
    return kFail;
  }
  const uint32_t format =
      L.kernel.desc != nullptr ? rd32(L.kernel.desc + NPU_META_KERNEL_FORMAT) : 0;
  // Two tiling formats need their biases scaled by 32, so a converted value of 3 is stored as 96.
  // This has to happen before narrowing, which discards the upper bits.
  const int32_t multiplier = (format == 7 || format == 12) ? 32 : 1;
  const uint8_t* s = static_cast<const uint8_t*>(src.data);
  for (uint32_t i = 0; i < n; ++i) {
    int32_t v;
    switch (qin.type) {
      case NPU_QUANT_TF8:
        v = TF8ToFixed32(s[i], qin, qout);
        break;
      case NPU_QUANT_FXP16:
        v = Qmn16ToFixed32(static_cast<int16_t>(rd16(s + 2ull * i)), qin, qout);
        break;
      case NPU_QUANT_FLOAT:
        v = floatToFixed32(rdf(s + 4ull * i), qout);
        break;
      // With a zero offset the raw word is signed, otherwise unsigned. Raw 0xFFFFFFFF with delta
      // 0.5 and offset 0 becomes -0.5; with a nonzero offset it counts as 4294967295 before the
      // offset is added.
      case NPU_QUANT_TF32: {
        const uint32_t raw = rd32(s + 4ull * i);
        const float x = qin.offset == 0.0f
                            ? qin.delta * static_cast<float>(static_cast<int32_t>(raw))
                            : qin.delta * (qin.offset + static_cast<float>(raw));
        v = floatToFixed32(x, qout);
        break;
      }
      // Other source types are taken as 32-bit values already in the target format and are copied
      // unchanged.
      default:
        v = static_cast<int32_t>(rd32(s + 4ull * i));
        break;
    }
    if (multiplier > 1) v = wrap_mul(v, multiplier);
    wr32(a.data + 4ull * i, static_cast<uint32_t>(v));
  }
  // The width comes from the descriptor's own word, as qout was built with those bits removed.
  narrow(a.data, n, rd32(qp) & kBiasWidthMask);
  return kOk;
}

// ---- weights ----

struct weight_plan {
  npu_element_converter_t convert = nullptr;  // null: byte copy
  // Widths are bytes per element. The source width moves the read position and the destination
  // width scales the element strides, so both must agree with the chosen converter.
  uint32_t src_width = 1;
  uint32_t dst_width = 1;
};

// The source type decides the conversion; the target code matters for float sources alone, where
// it selects 16-bit fixed point or bytes. 16-bit sources are copied as they are.
weight_plan plan_weights(const _quantize_cfg_t& qin, const _quantize_cfg_t& qout,
                         uint32_t target_code) {
  weight_plan p;
  switch (qin.type) {
    case NPU_QUANT_FLOAT:
      p.src_width = 4;
      if ((target_code & ~kBiasWidthMask) == NPU_META_QUANT_FXP16) {
        p.convert = ConvertElementFloatToQmn16;
        p.dst_width = 2;
      } else {
        p.convert = ConvertElementFloatToTF8;
      }
      break;
    case NPU_QUANT_FXP16:
      p.convert = CopyElementU16;
      p.src_width = p.dst_width = 2;
      break;
    case NPU_QUANT_TF8:
      // TF8 weights are requantised when scale or offset differ from the target; equal settings
      // leave convert null and take the plain byte copy.
      if (qin.delta != qout.delta || qin.offset != qout.offset) p.convert = ConvertElementTF8ToTF8;
      break;
    default:
      p.convert = CopyElementU8;
      break;
  }
  return p;
}

struct loop_shape {
  uint64_t count[kLoops];
  uint64_t stride[kLoops];  // destination elements per step
};

// Computes row-major strides from the last dimension backwards and assigns them to the loops.
// Dimensions {2, 3, 4} have strides {12, 4, 1}, so in format 7 A steps by 12, C by 4 and K by 1.
// Loops without a dimension get count 1 and stride 0, adding nothing to an address. n must equal
// the format's num_dims, or a stride could be read before it is set.
loop_shape shape_of(const tiling_format& f, const uint32_t* dims, uint32_t n) {
  uint64_t row[NPU_META_KERNEL_MAX_DIMS];
  uint64_t s = 1;
  for (uint32_t i = n; i-- > 0;) {
    row[i] = s;
    s *= dims[i];
  }
  loop_shape sh;
  for (int l = 0; l < kLoops; ++l) {
    sh.count[l] = f.dim[l] < 0 ? 1 : dims[f.dim[l]];
    sh.stride[l] = f.dim[l] < 0 ? 0 : row[f.dim[l]];
  }
  return sh;
}

// A pair is a start and a length, so (4, 2) covers positions 4 and 5. The 64-bit start keeps the
// end of the range from wrapping.
bool in_padding(const vector_pairs_t& pairs, uint64_t position) {
  for (uint32_t i = 0; i < vector_pairs_elem(&pairs); ++i) {
    const uint64_t first = vector_pairs_get_first(&pairs, static_cast<int32_t>(i));
    if (position >= first &&
        position < first + vector_pairs_get_second(&pairs, static_cast<int32_t>(i)))
      return true;
  }
  return false;
}

// Source of grouped weights spread over all input channels, the other groups' places holding
// the zero point: [kernel positions][input channels][output channels].
npu_sts_t regroup(const uint8_t* src, uint64_t src_bytes, uint32_t groups, uint64_t kpos,
                  uint32_t in_c, uint32_t out_c, const weight_plan& p, uint8_t zero, uint8_t** out,
                  uint64_t* out_bytes) {
  // Both channel counts must divide evenly, because the copy below moves whole blocks of out_c /
  // groups weights.
  if (groups == 0 || in_c % groups != 0 || out_c % groups != 0) return kFail;
  const uint64_t in_g = in_c / groups;
  const uint64_t w = p.src_width;
  const uint64_t total = kpos * in_c * out_c * w;
  if (kpos * in_g * out_c * w > src_bytes || total > UINT32_MAX) {
    OS_LOG(OS_LOG_ERROR, "%s: Provided wrong array and padding parameters", kWeightsFn);
    return kInvalid;
  }
  void* buf = nullptr;
  if (os_mem_alloc(static_cast<size_t>(total), &buf) != OS_STS_SUCCESS || buf == nullptr) {
    OS_LOG(OS_LOG_ERROR, "%s: Cannot allocate intermediate buffer", kWeightsFn);
    return kNoMemory;
  }
  uint8_t* dst = static_cast<uint8_t*>(buf);
  // The zero point is a byte value, so it fills one-byte sources; wider source types are filled
  // with zero.
  std::memset(dst, w == 1 ? zero : 0, static_cast<size_t>(total));
  const uint64_t out_g = out_c / groups;
  for (uint64_t k = 0; k < kpos; ++k)
    for (uint64_t ci = 0; ci < in_g; ++ci)
      for (uint64_t g = 0; g < groups; ++g) {
        // The source has in_g input channels per kernel position, the target all in_c. With 2
        // groups, 4 inputs and 4 outputs, input 1 of group 1 moves from index 1 * 4 + 2 = 6 to (2
        // + 1) * 4 + 2 = 14. The buffer passes to the caller, who frees it with os_mem_free.
        const uint64_t from = ((k * in_g + ci) * out_c + g * out_g) * w;
        const uint64_t to = ((k * in_c + g * in_g + ci) * out_c + g * out_g) * w;
        std::memcpy(dst + to, src + from, static_cast<size_t>(out_g * w));
      }
  *out = dst;
  *out_bytes = total;
  return kOk;
}

// Everything the tile loops need, set up once by convert_weights. The pointers are borrowed from
// that call's locals and arguments, so a job must not outlive it.
struct weight_job {
  const tiling_format* fmt;
  loop_shape sh;
  weight_plan plan;
  const vector_pairs_t* pairs;
  uint64_t positions;  // valid input channels + padding pairs
  uint32_t out_c;
  area dst;
  const _quantize_cfg_t* qin;
  const _quantize_cfg_t* qout;
};

// One input-channel position: the K x P x Q weights below it.
npu_sts_t convert_position(const weight_job& j, uint64_t base, const uint8_t*& src,
                           const uint8_t* end) {
  const uint64_t kpq = j.sh.count[K] * j.sh.count[P] * j.sh.count[Q];
  // K, P and Q can cover output padding too, for which the source has no weights. With 32 tile
  // places and 30 output channels, 30 weights have to be available.
  const uint64_t n = kpq < j.out_c ? kpq : j.out_c;
  if (n * j.plan.src_width > static_cast<uint64_t>(end - src)) {
    OS_LOG(OS_LOG_ERROR, "%s: Provided weights too small", kWeightsFn);
    return kInvalid;
  }
  npu_strided_dst_t d{j.dst.data, j.out_c, j.qin, j.qout};
  const uint32_t cK = static_cast<uint32_t>(j.sh.count[K]),
                 sK = static_cast<uint32_t>(j.sh.stride[K]);
  const uint32_t cP = static_cast<uint32_t>(j.sh.count[P]),
                 sP = static_cast<uint32_t>(j.sh.stride[P]);
  const uint32_t cQ = static_cast<uint32_t>(j.sh.count[Q]),
                 sQ = static_cast<uint32_t>(j.sh.stride[Q]);
  // The narrowing is lossless: base is an element index below the dimension product, which
  // convert_weights has checked against a 32-bit area size.
  const uint32_t b = static_cast<uint32_t>(base);
  // In the format table P has a dimension in formats 0 to 3 alone. If it runs once, K and Q
  // describe the block fully and the two-loop helper is enough.
  const bool three_d = j.fmt->format <= 3 && cP != 1;
  if (j.plan.convert == nullptr) {
    // The helpers return the advanced source pointer. As src is a reference, the next position
    // continues from there.
    src = three_d ? CopyStrided3D(&d, src, b, cK, sK, cP, sP, cQ, sQ, 1)
                  : CopyStrided2D(&d, src, b, cK, sK, cQ, sQ, 1);
  } else {
    src = three_d ? ConvertStrided3D(&d, j.plan.convert, src, j.plan.src_width, b, cK, sK, cP, sP,
                                     cQ, sQ, j.plan.dst_width)
                  : ConvertStrided2D(&d, j.plan.convert, src, j.plan.src_width, b, cK, sK, cQ, sQ,
                                     j.plan.dst_width);
  }
  return kOk;
}

// Source weights are consumed strictly in sequence while the strides scatter them over the tiles,
// so the loop order is part of the format.
npu_sts_t run_tiles(const weight_job& j, const uint8_t* src, const uint8_t* end) {
  const loop_shape& s = j.sh;
  for (uint64_t a = 0; a < s.count[A]; ++a)
    for (uint64_t b = 0; b < s.count[B]; ++b)
      for (uint64_t c = 0; c < s.count[C]; ++c)
        for (uint64_t d = 0; d < s.count[D]; ++d) {
          const uint64_t outer =
              a * s.stride[A] + b * s.stride[B] + c * s.stride[C] + d * s.stride[D];
          // The position restarts for each tile and counts padded places too. With 6 valid inputs
          // and the pair (2, 2) there are 8 positions: 2 and 3 are skipped without using source
          // data, and 0, 1 and 4 to 7 take weights. Places past the limit are not visited and keep
          // the fill value.
          uint64_t pos = 0;
          for (uint64_t e = 0; e < s.count[E] && pos < j.positions; ++e)
            for (uint64_t f = 0; f < s.count[F] && pos < j.positions; ++f)
              for (uint64_t g = 0; g < s.count[G] && pos < j.positions; ++g, ++pos) {
                if (in_padding(*j.pairs, pos)) continue;
                const uint64_t base = outer + e * s.stride[E] + f * s.stride[F] + g * s.stride[G];
                const npu_sts_t st = convert_position(j, base, src, end);
                if (st != kOk) return st;
              }
        }
  return kOk;
}

// Copies the kernel's padding ranges and adds up their lengths. The caller frees the pairs after a
// failure as well, since some may already have been stored.
npu_sts_t load_pairs(const npu_meta_layer_t& L, vector_pairs_t* pairs, uint64_t* total) {
  const uint32_t n = rd32(L.kernel.desc + NPU_META_KERNEL_NUM_PAIRS);
  if (vector_pairs_init(pairs) != OS_STS_SUCCESS) return kNoMemory;
  *total = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t first = rd32(L.kernel.pairs + 8ull * i),
                   length = rd32(L.kernel.pairs + 8ull * i + 4);
    // A successful push returns the index of the new pair, so any value other than i means that it
    // was not stored.
    if (vector_pairs_pushback(pairs, first, length) != i) return kNoMemory;
    *total += length;
  }
  return kOk;
}

// Validates the metadata, plans the loops and the element conversion, expands grouped weights,
// fills the area with the zero point and then runs the tile loops. After load_pairs each exit must
// free pairs.
npu_sts_t convert_weights(uint8_t* image, uint32_t image_size, const npu_meta_layer_t& L,
                          const npu_layer_data_block_t& src) {
  if (L.kernel.desc == nullptr || src.data == nullptr || L.layer == nullptr) return kInvalid;
  const uint8_t* kd = L.kernel.desc;
  area dst;
  if (!image_area(image, image_size, kd, NPU_META_DATA_OFFSET, NPU_META_DATA_SIZE, &dst))
    return kFail;
  const uint32_t in_pad = rd32(L.layer + NPU_META_LAYER_PAD_C),
                 out_pad = rd32(L.layer + NPU_META_LAYER_PAD_OC);
  const uint32_t valid_in = rd32(L.layer + NPU_META_LAYER_VALID_C),
                 out_c = rd32(L.layer + NPU_META_LAYER_OUT_C);
  // The group count word is read when the kernel is marked as grouped; otherwise one group is
  // assumed.
  const uint32_t groups = L.kernel.grouped ? rd32(kd + NPU_META_KERNEL_GROUPS) : 1;
  const uint32_t nd = rd32(kd + NPU_META_KERNEL_NUM_DIMS);
  const uint32_t format = rd32(kd + NPU_META_KERNEL_FORMAT);
  const tiling_format* fmt = find_format(format);
  if (fmt == nullptr) {
    OS_LOG(OS_LOG_ERROR, "%s: Unknown tiling format", kWeightsFn);
    return kInvalid;
  }
  // This comes before the dimensions are read, because it bounds the writes into the fixed array
  // and the indexes used by shape_of.
  if (nd > NPU_META_KERNEL_MAX_DIMS || nd != fmt->num_dims) {
    OS_LOG(OS_LOG_ERROR, "%s: Provided wrong array and padding parameters", kWeightsFn);
    return kInvalid;
  }
  uint32_t dims[NPU_META_KERNEL_MAX_DIMS] = {};
  uint64_t product = 1;
  for (uint32_t i = 0; i < nd; ++i) {
    dims[i] = rd32(L.kernel.dims + 4ull * i);
    product *= dims[i];
    // Capping at 2^32 keeps later multiplications by 32-bit dimensions within 64 bits. It still
    // exceeds any 32-bit area size, so an oversized kernel fails the size test below.
    if (product > UINT32_MAX) product = static_cast<uint64_t>(UINT32_MAX) + 1;
  }
  vector_pairs_t pairs;
  uint64_t pairs_total = 0;
  npu_sts_t st = load_pairs(L, &pairs, &pairs_total);
  if (st != kOk) {
    vector_pairs_free(&pairs);
    return st;
  }
  weight_job j;
  j.fmt = fmt;
  j.sh = shape_of(*fmt, dims, nd);
  j.pairs = &pairs;
  j.positions = valid_in + pairs_total;
  j.out_c = out_c;
  const _quantize_cfg_t qout = target_quant(kd + NPU_META_KERNEL_QUANT);
  j.qin = &src.quant;
  j.qout = &qout;
  j.plan = plan_weights(src.quant, qout, rd32(kd + NPU_META_KERNEL_QUANT));

  const int64_t kpq = static_cast<int64_t>(j.sh.count[K] * j.sh.count[P] * j.sh.count[Q]);
  const int64_t egf = static_cast<int64_t>(j.sh.count[E] * j.sh.count[G] * j.sh.count[F]);
  // The tile dimensions must equal the valid channels plus padding: K * P * Q = 32 with padding 2
  // needs 30 outputs. On the input side, E * G * F = 8 with one padded pair of length 2 and no end
  // padding needs 6. Formats 8 and 12 are exempt from the output test and 7 from the input test.
  // Signed arithmetic lets a padding larger than the product give a negative, failing value.
  const bool out_ok = format == 8 || format == 12 || kpq - out_pad == out_c;
  const bool in_ok = format == 7 || egf - static_cast<int64_t>(pairs_total) - in_pad == valid_in;
  if (!out_ok || !in_ok) {
    OS_LOG(OS_LOG_ERROR, "%s: Provided wrong array and padding parameters", kWeightsFn);
    vector_pairs_free(&pairs);
    return kInvalid;
  }
  if (product * j.plan.dst_width > dst.size) {
    OS_LOG(OS_LOG_ERROR, "%s: Allocated buffer too small", kWeightsFn);
    vector_pairs_free(&pairs);
    return kInvalid;
  }
  // The size shrinks to the bytes the tiles occupy, so the fill below leaves the rest of the area
  // alone. It must happen before the area is copied into the job.
  dst.size = static_cast<uint32_t>(product * j.plan.dst_width);
  j.dst = dst;

  const uint8_t* s = static_cast<const uint8_t*>(src.data);
  uint64_t s_bytes = src.size;
  uint8_t* grouped = nullptr;
  if (groups > 1) {
    const uint64_t kw = rd32(L.layer + NPU_META_LAYER_GEOM_156),
                   kh = rd32(L.layer + NPU_META_LAYER_GEOM_160);
    // A zero extent counts as 1, so the number of kernel positions cannot become zero.
    const uint64_t kpos = (kw != 0 ? kw : 1) * (kh != 0 ? kh : 1);
    // A real value of 0 is stored as the negated offset: offset -128 gives byte 128, which
    // contributes nothing for the groups that are not connected.
    const uint8_t zero = static_cast<uint8_t>(
        0u - static_cast<uint32_t>(npu_cvt::sat_trunc<int32_t>(src.quant.offset)));
    st = regroup(s, s_bytes, groups, kpos, valid_in, out_c, j.plan, zero, &grouped, &s_bytes);
    if (st != kOk) {
      vector_pairs_free(&pairs);
      return st;
    }
    s = grouped;
  }
  // The target offset is stored as an integer. The fill must come before the tile loops, which
  // skip padding; with a zero offset those places keep what the image already held.
  const int32_t target_offset = static_cast<int32_t>(rd32(kd + NPU_META_KERNEL_QUANT + 8));
  if (target_offset != 0)
    std::memset(dst.data, static_cast<uint8_t>(0u - static_cast<uint32_t>(target_offset)),
                dst.size);
  st = run_tiles(j, s, s + s_bytes);
  // The expanded weights are freed only now, because run_tiles reads from them.
  if (grouped != nullptr) os_mem_free(grouped);
  vector_pairs_free(&pairs);
  return st;
}

// ---- the other layer kinds ----

npu_sts_t write_scale_layer(uint8_t* image, uint32_t image_size, const npu_meta_layer_t& L) {
  // Layers with other flags, or without a scale present, have nothing to store and count as
  // success.
  if (L.layer != nullptr && layer_low_flags(L) != 2) return kOk;
  if (L.pScale == nullptr || rd32(L.pScale + NPU_META_SCALE_PRESENT) == 0) return kOk;
  area a;
  // At least two bytes are needed, since the value is stored as 16 bits, low byte first. The
  // remainder of the area is zeroed.
  if (!image_area(image, image_size, L.pScale, NPU_META_DATA_OFFSET, NPU_META_DATA_SIZE, &a) ||
      a.size < 2)
    return kFail;
  std::memset(a.data, 0, a.size);
  const uint16_t v = rd16(L.pScale + NPU_META_SCALE_VALUE);
  a.data[0] = static_cast<uint8_t>(v);
  a.data[1] = static_cast<uint8_t>(v >> 8);
  return kOk;
}

// Converts slopes to real values, multiplies them by the metadata's factor and stores them as 1, 2
// or 4 byte integers. An unsupported source type or element size is logged and reported as
// success, so the area stays untouched and the layer walk continues.
npu_sts_t write_prelu(uint8_t* image, uint32_t image_size, const npu_meta_layer_t& L) {
  if (L.pPrelu == nullptr || layer_low_flags(L) != 0x20) {
    OS_LOG(OS_LOG_ERROR, "Wrong PreLU parameters provided");
    return kFail;
  }
  const npu_layer_data_block_t& src = L.client->u.slope.slope;
  const uint32_t count = rd32(L.pPrelu + NPU_META_SLOPE_COUNT);
  const float factor = rdf(L.pPrelu + NPU_META_SLOPE_FACTOR);
  const uint32_t esize = rd32(L.pPrelu + NPU_META_SLOPE_ELEM_SIZE);
  const uint32_t swidth = src.quant.type == NPU_QUANT_TF8 ? 1 : 4;
  if (src.quant.type != NPU_QUANT_TF8 && src.quant.type != NPU_QUANT_TF32 &&
      src.quant.type != NPU_QUANT_FLOAT) {
    OS_LOG(OS_LOG_ERROR, "Wrong PreLU input parameters provided");
    return kOk;
  }
  if (esize != 4 && esize != 2 && esize != 1) {
    OS_LOG(OS_LOG_ERROR, "Check metadata parameters from PreLU layer");
    return kOk;
  }
  area a;
  if (!image_area(image, image_size, L.pPrelu, NPU_META_DATA_OFFSET, NPU_META_DATA_SIZE, &a))
    return kFail;
  // Both sides are checked in 64 bits before the loop, so a large count cannot wrap past the
  // limits.
  if (src.data == nullptr || static_cast<uint64_t>(count) * swidth > src.size ||
      static_cast<uint64_t>(count) * esize > a.size) {
    OS_LOG(OS_LOG_ERROR, "Slopes do not fit their source or area");
    return kFail;
  }
  const uint8_t* s = static_cast<const uint8_t*>(src.data);
  const _quantize_cfg_t& q = src.quant;
  for (uint32_t i = 0; i < count; ++i) {
    float x;
    if (q.type == NPU_QUANT_TF8)
      x = q.delta * (q.offset + static_cast<float>(s[i]));
    else if (q.type == NPU_QUANT_TF32)
      x = q.delta * (q.offset + static_cast<float>(static_cast<int32_t>(rd32(s + 4ull * i))));
    else
      x = rdf(s + 4ull * i);
    // Adding 0.5 before truncation rounds to the nearest integer: slope 0.3 with factor 256 is
    // 76.8, stored as 77. The low esize bytes are kept, lowest first.
    const uint32_t v = npu_cvt::sat_trunc<uint32_t>(x * factor + 0.5f);
    uint8_t* o = a.data + static_cast<uint64_t>(i) * esize;
    for (uint32_t b = 0; b < esize; ++b) o[b] = static_cast<uint8_t>(v >> (8 * b));
  }
  return kOk;
}

// Fills whole areas with one repeated scale and one repeated bias taken from the layer's
// bias_scale record, instead of converting client arrays.
npu_sts_t write_bias_scale(uint8_t* image, uint32_t image_size, const npu_meta_layer_t& L) {
  if (L.layer != nullptr && layer_low_flags(L) != 0x10) return kFail;
  const uint8_t* D = L.bias_scale;
  if (D == nullptr) return kFail;
  area sa, ba;
  if (!image_area(image, image_size, L.pScale, NPU_META_DATA_OFFSET, NPU_META_DATA_SIZE, &sa) ||
      !image_area(image, image_size, L.pBias, NPU_META_DATA_OFFSET, NPU_META_DATA_SIZE, &ba))
    return kFail;
  // The entry count occupies bits 1 to 8 of this word, above the present bit: 0x21 means 16
  // entries. At most 255 entries are possible, so doubling cannot overflow.
  const uint32_t n = (rd32(L.pScale + NPU_META_SCALE_PRESENT) >> 1) & 0xFF;
  if (2u * n > sa.size) {
    OS_LOG(OS_LOG_ERROR, "Scale of %u entries does not fit its %u-byte area", n, sa.size);
    return kFail;
  }
  // Scale entries are split into two byte planes: n copies of one byte, then n copies of the
  // other, which is why the area must hold 2 * n bytes.
  std::memset(sa.data, D[12], n);
  std::memset(sa.data + n, D[13], n);
  // The bias size word counts bytes: it holds size / 4 values of 32 bits.
  const uint32_t m = ba.size / 4;
  const uint32_t value = rd32(D + 8);
  for (uint32_t i = 0; i < m; ++i) wr32(ba.data + 4ull * i, value);
  // All values are written at 32 bits first and packed afterwards, as for converted biases.
  narrow(ba.data, m, rd32(L.pBias + NPU_META_BIAS_QUANT) & kBiasWidthMask);
  return kOk;
}

// Repeats each table entry over an equal share of the area. An area of 64 bytes with 4 entries
// gets 16 bytes of each, in table order.
npu_sts_t write_resize(uint8_t* image, uint32_t image_size, const npu_meta_layer_t& L) {
  if (layer_low_flags(L) != 0x40 || L.bilinear.desc == nullptr) return kFail;
  const uint8_t* d = L.bilinear.desc;
  const uint32_t table_bytes = rd32(d + NPU_META_RESIZE_TABLE_BYTES);
  // The entry count is the divisor below, so an empty table has to be refused first.
  if (table_bytes == 0) {
    OS_LOG(OS_LOG_ERROR, "Resize table without entries");
    return kFail;
  }
  area a;
  if (!image_area(image, image_size, d, NPU_META_RESIZE_OFFSET, NPU_META_DATA_SIZE, &a))
    return kFail;
  // Bytes left over by the division stay unchanged, and an area smaller than the table receives
  // nothing.
  const uint32_t n = a.size / table_bytes;
  uint8_t* o = a.data;
  for (uint32_t t = 0; t < table_bytes && n > 0; ++t, o += n)
    std::memset(o, L.bilinear.params[t], n);
  return kOk;
}

// Chooses the writers by the client's layer type. The null check here is what lets write_prelu use
// the client pointer without testing it.
npu_sts_t convert_layer(uint8_t* image, uint32_t image_size, const npu_meta_layer_t& L) {
  if (L.client == nullptr) return kFail;
  _npu_layer_descriptor_t* c = L.client;
  switch (c->layer_type) {
    case 2:
      return kOk;
    case 5:
    // Both types use the same writers but keep their blocks in different union members, so the
    // type must select the member. If the bias fails, the weights are not attempted.
    case 8: {
      const npu_layer_data_block_t& w = c->layer_type == 8 ? c->u.a.weights : c->u.b.weights;
      const npu_layer_data_block_t& b = c->layer_type == 8 ? c->u.a.bias : c->u.b.bias;
      const npu_sts_t s = convert_bias(image, image_size, L, b);
      return s != kOk ? s : convert_weights(image, image_size, L, w);
    }
    case 10:
      return c->u.words[NPU_LAYER_PARAM_WORD(kScaleLayerWord)] == 1
                 ? write_scale_layer(image, image_size, L)
                 : kOk;
    case 11:
      return write_prelu(image, image_size, L);
    case 14:
      return write_bias_scale(image, image_size, L);
    case 16:
      return write_resize(image, image_size, L);
    // An unlisted type is an error rather than a layer without data, and it ends the whole walk.
    default:
      return kUnknownType;
  }
}

}  // namespace

extern "C" {

npu_sts_t ParseLayersToDDRImg(uint8_t* image, npu_network_context_t* ctx) {
  const npu_legacy_meta_t* meta = npu_legacy_meta(ctx);
  if (image == nullptr || meta == nullptr || meta->layers == nullptr) return kInvalid;
  // The limit for all areas comes from the network's metadata, not from the caller, so image must
  // provide at least that many bytes.
  const uint32_t image_size = rd32(meta->network + NPU_META_NET_DATA_SIZE);
  for (uint32_t i = 0; i < meta->num_layers; ++i) {
    const npu_meta_layer_t& L = meta->layers[i];
    const npu_sts_t s = convert_layer(image, image_size, L);
    if (s != kOk) {
      OS_LOG(OS_LOG_ERROR, "%s: Failed parsing on Layer Type %d - Index %d", "ParseLayersToDDRImg",
             L.client != nullptr ? static_cast<int>(L.client->layer_type) : -1,
             static_cast<int>(i));
      return s;
    }
  }
  return kOk;
}

}  // extern "C"
