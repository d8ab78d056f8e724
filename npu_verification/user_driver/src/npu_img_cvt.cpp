// Scalar converters and the older road's image converters.

#include "npu_img_cvt.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "npu_cvt_internal.h"
#include "os_api.h"

using npu_cvt::pow2_of;
using npu_cvt::sat_trunc;
using npu_cvt::shift_of;

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kFail = -1000;
constexpr int32_t kInvalid = -1002;

// Goes through a 32-bit integer so that values above 255 reach the clamp. A direct narrowing to a
// byte would wrap instead: 300 would become 44, not 255.
uint8_t clamp_u8(float v) {
  const uint32_t u = sat_trunc<uint32_t>(v);
  return static_cast<uint8_t>(u > 255u ? 255u : u);
}

}  // namespace

extern "C" {

uint8_t floatToTF8(float x, _quantize_cfg_t q) {
  return npu_cvt::tf8_from_float(x, q.min, q.max, q.delta);
}

float TF8ToFloat(uint8_t v, _quantize_cfg_t q) {
  return q.delta * (q.offset + static_cast<float>(v));
}

float TF32ToFloat(int32_t v, _quantize_cfg_t q) {
  return q.delta * (q.offset + static_cast<float>(v));
}

// Fixed-point scaling uses the power of two from shift_of(q); neither q.delta nor q.offset takes
// part. roundf sends halves away from zero before the narrowing to 16 bits.
int16_t floatToQmn16(float x, _quantize_cfg_t q) {
  return sat_trunc<int16_t>(roundf(x * pow2_of(shift_of(q))));
}

// Inverse of TF32ToFloat: with delta 0.5 and offset -10, 3.0 gives 6 + 10 = 16. q.delta is a
// divisor here, so it must not be zero.
int32_t floatToFixed32(float x, _quantize_cfg_t q) {
  return sat_trunc<int32_t>(roundf(x / q.delta - q.offset));
}

// Dequantises with qin and requantises with qout in one expression, rounding once at the end. Code
// 20 with delta 0.5 and offset -10 is 5.0; an output delta of 0.25 and offset 0 turns that into
// 20.
int32_t TF8ToFixed32(uint8_t v, _quantize_cfg_t qin, _quantize_cfg_t qout) {
  return sat_trunc<int32_t>(
      roundf(qin.delta * (qin.offset + static_cast<float>(v)) / qout.delta - qout.offset));
}

int32_t TF32ToFixed32(int32_t v, _quantize_cfg_t qin, _quantize_cfg_t qout) {
  return sat_trunc<int32_t>(
      roundf(qin.delta * (qin.offset + static_cast<float>(v)) / qout.delta - qout.offset));
}

// The input step is 1 / pow2_of(shift_of(qin)), so qin.delta is not read; the output side still
// uses qout.delta and qout.offset.
int32_t Qmn16ToFixed32(int16_t v, _quantize_cfg_t qin, _quantize_cfg_t qout) {
  return sat_trunc<int32_t>(roundf(
      (qin.offset + static_cast<float>(v)) / pow2_of(shift_of(qin)) / qout.delta - qout.offset));
}

// Takes the output zero level from qout.min and never reads qout.offset, unlike quantise_tf8,
// which subtracts the offset. The two agree when min equals offset * delta. Example: a real value
// of 100 with qout.min 0, qout.max 127.5 and qout.delta 0.5 becomes 200.5, stored as 200.
uint8_t TF8ToTF8(uint8_t v, _quantize_cfg_t qin, _quantize_cfg_t qout) {
  const float r = (qin.offset + static_cast<float>(v)) * qin.delta;
  if (r > qout.max) return 255;
  if (r < qout.min) return 0;
  return clamp_u8((r - qout.min) / qout.delta + 0.5f);
}

}  // extern "C"

namespace {

// Bytes per element. Zero marks an unknown kind, and parameter_sanity_check relies on that to
// refuse the image.
uint32_t element_size(uint32_t quant_type) {
  switch (quant_type) {
    case NPU_IMG_TF8:
    case NPU_IMG_QMN8:
      return 1;
    case NPU_IMG_QMN16:
      return 2;
    case NPU_IMG_FLOAT:
      return 4;
    default:
      return 0;
  }
}

// Stride in elements, not bytes. The width is widened before the addition so that a large width
// plus padding cannot wrap in 32 bits.
uint64_t row_length(const npu_img_t& img) { return static_cast<uint64_t>(img.width) + img.pad_x; }

// Elements in one channel with right and bottom padding. A 4x2 image with pad_x 2 and pad_y 1 has
// 6 * 3 = 18 elements; as QMN16 with three channels, image_bytes gives 108.
uint64_t plane_size(const npu_img_t& img) {
  return row_length(img) * (static_cast<uint64_t>(img.height) + img.pad_y);
}

// Bytes the image's padded planes span.
uint64_t image_bytes(const npu_img_t& img) {
  return plane_size(img) * element_size(img.quant_type) * img.channels;
}

// Element index of (x, y, c) in the image's layout.
uint64_t element_index(const npu_img_t& img, uint64_t x, uint64_t y, uint64_t c) {
  const uint64_t row = row_length(img);
  switch (img.layout) {
    case NPU_IMG_LAYOUT_INTERLEAVED:
      // Channels of a pixel sit side by side, and the padding counts in whole pixels. With a row
      // of 6 and 3 channels, (x 1, y 2, c 1) is 1 + (1 + 12) * 3 = 40.
      return c + (x + y * row) * img.channels;
    case NPU_IMG_LAYOUT_PLANAR_PER_ROW:
      // Each line holds the channels' rows back to back, spaced by the unpadded width, so the
      // padding of all channels collects at the line's end. With width 4, pad_x 2 and 3 channels,
      // a line is 18 elements: the channels start at 0, 4 and 8, and 12 to 17 are padding.
      return x + y * row * img.channels + c * img.width;
    default:
      // Planar, and also the fallback for other layout values: whole padded planes follow one
      // another. With a row of 6 and a plane of 18, (x 1, y 2, c 1) is 1 + 12 + 18 = 31.
      return x + y * row + c * plane_size(img);
  }
}

// Padding bytes carry the fill byte; the valid elements are written afterwards.
void fill_padding(npu_img_t& out) {
  // Without padding there is nothing to preset, because the conversion loops overwrite each valid
  // element.
  if (out.pad_x == 0 && out.pad_y == 0) return;
  // Sets the valid area too, so this has to run before the first element is written. It covers
  // image_bytes, not buffer_length; bytes beyond the image keep their contents.
  std::memset(out.data, static_cast<int>(out.fill & 0xFFu), static_cast<size_t>(image_bytes(out)));
}

float read_float(const npu_img_t& img, uint64_t index) {
  float v;
  // Copying the bytes lets the read work at any address, including for an image that was not set
  // up through img_init and its alignment check.
  std::memcpy(&v, static_cast<const uint8_t*>(img.data) + index * 4, sizeof(v));
  return v;
}

// Repacks an image's TF8 fields as a quantiser setting so that img_tf8_to_tf8 can reuse the scalar
// TF8ToTF8. The remaining fields stay zero.
_quantize_cfg_t tf8_setting(const npu_img_t& img) {
  _quantize_cfg_t q;
  std::memset(&q, 0, sizeof(q));
  q.type = NPU_IMG_TF8;
  q.min = img.min;
  q.max = img.max;
  q.offset = img.offset;
  q.delta = img.delta;
  return q;
}

// Values outside [min, max] saturate first; the rest round by adding 0.5 before truncation. With
// delta 0.5 and offset -10, 3.0 gives 6 + 10 + 0.5 = 16.5, stored as 16.
uint8_t quantise_tf8(float x, const npu_img_t& out) {
  if (x > out.max) return 255;
  if (x < out.min) return 0;
  return clamp_u8(x / out.delta - out.offset + 0.5f);
}

template <typename T>
T quantise_fixed(float x, const npu_img_t& out, T lo, T hi) {
  const float v = ldexpf(x, out.frac_bits);
  // The cast below truncates toward zero, so half a unit is added in the direction of the sign to
  // round to nearest. With 7 fractional bits, 0.3 scales to 38.4 and gives 38; -0.3 gives -38.
  const float r = v < 0.0f ? v - 0.5f : v + 0.5f;
  // The range test comes before the cast because converting an out-of-range float to an integer is
  // undefined. For QMN8 with 7 fractional bits, 1.0 scales to 128 and comes back as 127.
  if (r > static_cast<float>(hi)) return hi;
  if (r < static_cast<float>(lo)) return lo;
  return static_cast<T>(r);
}

// Input and output of one direction must have the element kinds that direction reads and writes.
bool is_quantised(uint32_t t) { return t >= NPU_IMG_TF8 && t <= NPU_IMG_QMN16; }

// Copies the whole source buffer, padding and trailing bytes included, so the output must be at
// least as long as the input buffer, not just as the image. An empty source is refused. The
// buffers must not overlap, as memcpy requires.
int32_t same_image_copy(npu_img_t& in, npu_img_t& out) {
  if (in.data == nullptr || in.buffer_length == 0 || out.data == nullptr ||
      out.buffer_length < in.buffer_length) {
    OS_LOG(2, "npu_img_cvt: output buffer %u too small for %u bytes", out.buffer_length,
           in.buffer_length);
    return kFail;
  }
  std::memcpy(out.data, in.data, in.buffer_length);
  out.valid_length = in.buffer_length;
  return kOk;
}

// Size and channel count are not compared because npu_img_cvt sets both images up with the same
// values. TF8 min and max are not compared either. Float falls to the default, so a float source
// always goes on to img_float_to_npudata.
bool is_same_image(const npu_img_t& in, const npu_img_t& out) {
  if (in.quant_type != out.quant_type || in.layout != out.layout || in.pad_x != out.pad_x ||
      in.pad_y != out.pad_y)
    return false;
  switch (in.quant_type) {
    case NPU_IMG_QMN8:
    case NPU_IMG_QMN16:
      return in.frac_bits == out.frac_bits;
    case NPU_IMG_TF8:
      return in.delta == out.delta && in.offset == out.offset;
    default:
      return false;
  }
}

// Image format -> layout and channel count; false for the formats the converter refuses.
bool input_format(uint32_t format, uint32_t* layout, uint32_t* channels) {
  switch (format) {
    case 0:
      *layout = NPU_IMG_LAYOUT_INTERLEAVED;
      *channels = 1;
      return true;
    case 5:
      *layout = NPU_IMG_LAYOUT_INTERLEAVED;
      *channels = 3;
      return true;
    case 6:
      *layout = NPU_IMG_LAYOUT_PLANAR;
      *channels = 3;
      return true;
    default:
      return false;
  }
}

// Gives no channel count: the output takes the one chosen by the input format. Format 0 is planar
// here but interleaved in input_format; with a single channel both layouts compute the same
// element index.
bool output_format(uint32_t format, uint32_t* layout) {
  switch (format) {
    case 5:
      *layout = NPU_IMG_LAYOUT_INTERLEAVED;
      return true;
    case 0:
    case 6:
      *layout = NPU_IMG_LAYOUT_PLANAR;
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" {

// Checks the buffer against one plane at most; the test over all channels comes later in
// parameter_sanity_check. After a failure the image may be zeroed but not filled in, so it must
// not be used.
int32_t img_init(npu_img_t* img, uint32_t layout, uint32_t width, uint32_t height,
                 uint32_t channels, uint32_t type, float min, float max, float offset, float delta,
                 uint32_t frac_bits, uint32_t unused0, uint32_t unused1, uint32_t buffer_length,
                 void* data, uint32_t pad_x, uint32_t pad_y) {
  (void)unused0;
  (void)unused1;
  if (img == nullptr) return kInvalid;
  // Fields that a kind does not set stay zero. A float image therefore ignores pad_x and pad_y and
  // is treated as tightly packed.
  std::memset(img, 0, sizeof(*img));
  const uint64_t plane =
      (static_cast<uint64_t>(width) + pad_x) * (static_cast<uint64_t>(height) + pad_y);
  switch (type) {
    case NPU_IMG_TF8: {
      const int32_t ioff = sat_trunc<int32_t>(offset);
      // The offset is a negated zero point that must fit in a byte. An offset of -128 gives a fill
      // of 128, which decodes as delta * (-128 + 128) = 0, so padding reads back as real zero.
      if (ioff < -255 || ioff > 0) {
        OS_LOG(2, "offset data %f is incorrect", static_cast<double>(offset));
        return kFail;
      }
      if (plane > buffer_length) return kInvalid;
      img->fill = static_cast<uint32_t>(-ioff);
      img->min = min;
      img->max = max;
      img->delta = delta;
      img->offset = offset;
      img->pad_x = pad_x;
      img->pad_y = pad_y;
      break;
    }
    case NPU_IMG_QMN8:
    case NPU_IMG_QMN16: {
      const uint64_t need = type == NPU_IMG_QMN16 ? plane * 2 : plane;
      if (need > buffer_length) return kInvalid;
      img->fill = 0;
      img->max16 = 32767;
      img->min16 = -32768;
      img->max8 = 127;
      img->min8 = -128;
      img->frac_bits = static_cast<uint8_t>(frac_bits);
      // Integer bits without the sign bit: QMN16 with 8 fractional bits leaves 15 - 8 = 7.
      img->int_bits = static_cast<uint8_t>((type == NPU_IMG_QMN16 ? 15u : 7u) - frac_bits);
      img->pad_x = pad_x;
      img->pad_y = pad_y;
      break;
    }
    case NPU_IMG_FLOAT:
      if (static_cast<uint64_t>(width) * height * 4 > buffer_length ||
          reinterpret_cast<uintptr_t>(data) % 4 != 0)
        return kInvalid;
      break;
    default:
      return kFail;
  }
  img->quant_type = type;
  // A fresh image counts as holding no data. A source must have valid_length raised before
  // parameter_sanity_check accepts it, as npu_img_cvt does.
  img->valid_length = 0;
  img->data = data;
  img->buffer_length = buffer_length;
  img->width = width;
  img->height = height;
  img->channels = channels;
  img->layout = layout;
  return kOk;
}

// Gate for the three image converters, which index both buffers without further bounds checks. It
// proves equal dimensions, known element kinds and room for the padded planes on both sides.
int32_t parameter_sanity_check(const npu_img_t* in, const npu_img_t* out) {
  if (in == nullptr || out == nullptr) {
    OS_LOG(2, "parameter_sanity_check failed, in_img or out_img NULL");
    return kInvalid;
  }
  if (in->width != out->width || in->height != out->height || in->channels != out->channels) {
    OS_LOG(2, "parameter_sanity_check failed, in_img, out_img width/height un-match");
    return kInvalid;
  }
  // Has to precede the length test: an unknown kind has element size 0, which would make the
  // required length 0 and let any buffer pass.
  if (element_size(in->quant_type) == 0) {
    OS_LOG(2, "parameter_sanity_check failed, in_img unknown quanType");
    return kInvalid;
  }
  const uint64_t required = image_bytes(*in);
  if (in->valid_length < required || in->buffer_length < required) {
    OS_LOG(2, "parameter_sanity_check failed, in_img incorrect data length");
    OS_LOG(2, "    validDataLen = %d", static_cast<int>(in->valid_length));
    OS_LOG(2, "    buffer length = %d", static_cast<int>(in->buffer_length));
    OS_LOG(2, "    required length = %d", static_cast<int>(required));
    return kInvalid;
  }
  if (element_size(out->quant_type) == 0) {
    OS_LOG(2, "parameter_sanity_check failed, out_img unknown quanType");
    return kInvalid;
  }
  if (out->buffer_length < image_bytes(*out)) {
    OS_LOG(2, "parameter_sanity_check failed, out_img not enough buffer");
    return kInvalid;
  }
  // A null pointer is acceptable just for an image that spans zero bytes.
  if ((required != 0 && in->data == nullptr) || (image_bytes(*out) != 0 && out->data == nullptr))
    return kInvalid;
  return kOk;
}

int32_t img_float_to_npudata(npu_img_t* in, npu_img_t* out) {
  int32_t sts = parameter_sanity_check(in, out);
  if (sts != kOk) return sts;
  if (in->quant_type != NPU_IMG_FLOAT || !is_quantised(out->quant_type)) return kInvalid;
  if (in->width > in->height) return kFail;
  // Must come before the loop, since it also overwrites the valid area.
  fill_padding(*out);
  uint8_t* dst = static_cast<uint8_t*>(out->data);
  for (uint64_t c = 0; c < in->channels; ++c)
    for (uint64_t y = 0; y < in->height; ++y)
      for (uint64_t x = 0; x < in->width; ++x) {
        const float v = read_float(*in, element_index(*in, x, y, c));
        // Both sides compute their own index from the same (x, y, c), which is how layout and
        // padding can differ between input and output.
        const uint64_t o = element_index(*out, x, y, c);
        if (out->quant_type == NPU_IMG_TF8) {
          dst[o] = quantise_tf8(v, *out);
        } else if (out->quant_type == NPU_IMG_QMN8) {
          const int8_t q = quantise_fixed<int8_t>(v, *out, out->min8, out->max8);
          std::memcpy(dst + o, &q, 1);
        } else {
          const int16_t q = quantise_fixed<int16_t>(v, *out, out->min16, out->max16);
          // The index counts elements, hence the factor 2. memcpy keeps the store valid when the
          // output address is odd.
          std::memcpy(dst + o * 2, &q, 2);
        }
      }
  out->valid_length = static_cast<uint32_t>(image_bytes(*out));
  return kOk;
}

// Any failed sanity check is reported as kInvalid. Padding is not filled here, as img_init never
// gives a float image any.
int32_t img_npudata_to_float(npu_img_t* in, npu_img_t* out) {
  if (parameter_sanity_check(in, out) != kOk) {
    OS_LOG(2, "img_npudata_to_float failed, parameter error");
    return kInvalid;
  }
  if (!is_quantised(in->quant_type) || out->quant_type != NPU_IMG_FLOAT) return kInvalid;
  if (in->width > in->height) return kFail;
  const uint8_t* src = static_cast<const uint8_t*>(in->data);
  uint8_t* dst = static_cast<uint8_t*>(out->data);
  for (uint64_t c = 0; c < in->channels; ++c)
    for (uint64_t y = 0; y < in->height; ++y)
      for (uint64_t x = 0; x < in->width; ++x) {
        const uint64_t i = element_index(*in, x, y, c);
        float v;
        if (in->quant_type == NPU_IMG_TF8) {
          v = in->delta * (in->offset + static_cast<float>(src[i]));
        } else if (in->quant_type == NPU_IMG_QMN8) {
          // The cast to int8_t restores the sign: byte 0xC0 is -64, and with 6 fractional bits it
          // becomes -1.0. The negated exponent needs frac_bits to promote to int; a 32-bit
          // unsigned field would wrap.
          v = ldexpf(static_cast<float>(static_cast<int8_t>(src[i])), -in->frac_bits);
        } else {
          int16_t q;
          std::memcpy(&q, src + i * 2, 2);
          v = ldexpf(static_cast<float>(q), -in->frac_bits);
        }
        std::memcpy(dst + element_index(*out, x, y, c) * 4, &v, 4);
      }
  out->valid_length = in->width * in->height * 12u;
  return kOk;
}

int32_t img_tf8_to_tf8(npu_img_t* in, npu_img_t* out) {
  int32_t sts = parameter_sanity_check(in, out);
  if (sts != kOk) return sts;
  if (in->quant_type != NPU_IMG_TF8 || out->quant_type != NPU_IMG_TF8) return kInvalid;
  const auto plain = [](uint32_t l) {
    return l == NPU_IMG_LAYOUT_PLANAR || l == NPU_IMG_LAYOUT_INTERLEAVED;
  };
  // Refuses the planar-per-row layout, which the other two converters accept.
  if (!plain(in->layout) || !plain(out->layout)) return kFail;
  fill_padding(*out);
  const bool requantise = out->delta != in->delta && out->offset != in->offset;
  const _quantize_cfg_t qin = tf8_setting(*in);
  const _quantize_cfg_t qout = tf8_setting(*out);
  const uint8_t* src = static_cast<const uint8_t*>(in->data);
  uint8_t* dst = static_cast<uint8_t*>(out->data);
  for (uint64_t c = 0; c < in->channels; ++c)
    for (uint64_t y = 0; y < in->height; ++y)
      for (uint64_t x = 0; x < in->width; ++x) {
        const uint8_t v = src[element_index(*in, x, y, c)];
        // Without requantising, the byte is moved unchanged, so the call just rearranges layout
        // and padding.
        dst[element_index(*out, x, y, c)] = requantise ? TF8ToTF8(v, qin, qout) : v;
      }
  // TF8 elements are one byte each, so the element count is also the byte count.
  out->valid_length = static_cast<uint32_t>(plane_size(*out) * out->channels);
  return kOk;
}

// Resolves formats, sets up both images, then picks a route: plain copy for matching images,
// otherwise one of three converters. The format tests come first, so an unsupported format gives
// kFail before any buffer is looked at.
int32_t npu_img_cvt(uint32_t width, uint32_t height, uint32_t in_type, float in_min, float in_max,
                    float in_offset, float in_delta, uint32_t in_frac_bits, uint32_t in_unused0,
                    uint32_t in_unused1, uint32_t in_format, uint32_t in_pad_x, uint32_t in_pad_y,
                    void* in_data, uint32_t in_length, uint32_t out_type, float out_min,
                    float out_max, float out_offset, float out_delta, uint32_t out_frac_bits,
                    uint32_t out_unused0, uint32_t out_unused1, uint32_t out_format,
                    uint32_t out_pad_x, uint32_t out_pad_y, void* out_data, uint32_t out_length) {
  uint32_t in_layout = 0, channels = 0, out_layout = 0;
  if (!input_format(in_format, &in_layout, &channels) || !output_format(out_format, &out_layout))
    return kFail;
  npu_img_t in, out;
  int32_t sts = img_init(&in, in_layout, width, height, channels, in_type, in_min, in_max,
                         in_offset, in_delta, in_frac_bits, in_unused0, in_unused1, in_length,
                         in_data, in_pad_x, in_pad_y);
  if (sts != kOk) return sts;
  sts = img_init(&out, out_layout, width, height, channels, out_type, out_min, out_max, out_offset,
                 out_delta, out_frac_bits, out_unused0, out_unused1, out_length, out_data,
                 out_pad_x, out_pad_y);
  if (sts != kOk) return sts;
  // The client hands in a full buffer of source data.
  in.valid_length = in.buffer_length;

  if (is_same_image(in, out)) {
    OS_LOG(16, "is_input_output_format_same return %d \n", 1);
    OS_LOG(8, "npu_img_cvt, image is same");
    return same_image_copy(in, out);
  }
  OS_LOG(16, "is_input_output_format_same return %d \n", 0);
  // Tested first, so each float source lands here, and a float destination is then refused as
  // kInvalid.
  if (in.quant_type == NPU_IMG_FLOAT) return img_float_to_npudata(&in, &out);
  if (in.quant_type == NPU_IMG_TF8 && out.quant_type == NPU_IMG_TF8)
    return img_tf8_to_tf8(&in, &out);
  if (out.quant_type == NPU_IMG_FLOAT) return img_npudata_to_float(&in, &out);
  // Reached by quantised pairs with no direct route, such as TF8 to QMN8, or QMN16 to QMN16 with
  // different fractional bits.
  return kFail;
}

}  // extern "C"

namespace {

// Destination kind from a descriptor's quantisation code; false for codes the converter refuses.
bool type_of_code(uint32_t code, uint32_t* type) {
  // The order decides when several bits are set: 0x201 selects QMN8, but 0x203 selects QMN16
  // because bit 2 is tested earlier. On failure *type is left unset.
  if ((code & 0x100u) && (code & 4u))
    *type = NPU_IMG_FLOAT;
  else if ((code & 0x200u) && (code & 2u))
    *type = NPU_IMG_QMN16;
  else if ((code & 0x200u) && (code & 1u))
    *type = NPU_IMG_QMN8;
  else if ((code & 0x401u) == 0x401u)
    *type = NPU_IMG_TF8;
  else
    return false;
  return true;
}

// Shared last step of both conversion entry points: spreads the source buffer's fields into
// npu_img_cvt's arguments. The source's fractional bits come from shift_of, not from a field of
// their own.
int32_t convert_v1_source(const npu_buffer_v1_t& src, uint32_t dst_type, float dst_min,
                          float dst_max, float dst_offset, float dst_delta, uint32_t dst_frac_bits,
                          uint32_t dst_format, uint32_t dst_pad_x, uint32_t dst_pad_y,
                          void* dst_data, uint32_t dst_length) {
  if (src.width == 0 || src.height == 0) return kFail;
  const _quantize_cfg_t& q = src.quant;
  return npu_img_cvt(src.width, src.height, q.type, q.min, q.max, q.offset, q.delta, shift_of(q), 0,
                     0, src.format, src.pad_x, src.pad_y, src.data, src.size, dst_type, dst_min,
                     dst_max, dst_offset, dst_delta, dst_frac_bits, 0, 0, dst_format, dst_pad_x,
                     dst_pad_y, dst_data, dst_length);
}

// Single process-wide descriptor that owns its data buffer: npu_img_cvt_meta_load_param allocates
// it and npu_img_cvt_meta_unload frees it. Nothing here locks it, so calls that touch it must not
// run at the same time.
npu_img_meta_desc_t g_testImgMetaDesc;

}  // namespace

extern "C" {

int32_t npu_img_conversion_ext(uint32_t src_dims, uint32_t src_width, uint32_t src_height,
                               uint32_t src_pad_x, uint32_t src_pad_y, uint32_t src_format,
                               _quantize_cfg_t src_quant, uint32_t src_size, void* src_data,
                               uint32_t dst_pad_x, uint32_t dst_pad_y, uint32_t dst_buffer_size,
                               uint32_t dst_data_offset, void* dst_data, uint32_t dst_interleaved,
                               uint32_t dst_quant_code, float dst_delta, int32_t dst_offset,
                               float dst_max, float dst_min, uint32_t dst_fixed0,
                               uint32_t dst_fixed1) {
  (void)dst_fixed1;
  if (src_dims < 2 || src_width == 0 || src_height == 0) return kFail;
  // The offset test keeps the remaining-size subtraction below from wrapping. An offset equal to
  // the size passes here but leaves 0 bytes, which img_init then rejects.
  if (dst_data == nullptr || dst_data_offset > dst_buffer_size) return kInvalid;
  uint32_t dst_format;
  if (dst_interleaved == 0)
    dst_format = 6;
  else if (dst_interleaved == 1)
    dst_format = 5;
  else
    return kFail;
  uint32_t dst_type;
  if (!type_of_code(dst_quant_code, &dst_type)) return kFail;
  npu_buffer_v1_t src;
  std::memset(&src, 0, sizeof(src));
  src.dims = src_dims;
  src.width = src_width;
  src.height = src_height;
  src.pad_x = src_pad_x;
  src.pad_y = src_pad_y;
  src.format = src_format;
  src.quant = src_quant;
  src.size = src_size;
  src.data = src_data;
  // This function takes max before min while convert_v1_source takes min first, so the arguments
  // cross over here. dst_fixed0 travels on as the output's fractional bits.
  return convert_v1_source(src, dst_type, dst_min, dst_max, static_cast<float>(dst_offset),
                           dst_delta, dst_fixed0, dst_format, dst_pad_x, dst_pad_y,
                           static_cast<uint8_t*>(dst_data) + dst_data_offset,
                           dst_buffer_size - dst_data_offset);
}

int32_t npu_img_conversion(const npu_buffer_v1_t* source, const npu_img_meta_desc_t* desc) {
  if (source == nullptr || desc == nullptr) return kInvalid;
  const npu_buffer_v1_t& s = *source;
  return npu_img_conversion_ext(s.dims, s.width, s.height, s.pad_x, s.pad_y, s.format, s.quant,
                                s.size, s.data, desc->pad_x, desc->pad_y, desc->buffer_size,
                                desc->data_offset, desc->data, desc->interleaved, desc->quant_code,
                                desc->delta, desc->offset, desc->max, desc->min,
                                desc->fixed_words[0], desc->fixed_words[1]);
}

// Here the destination is a buffer with its own quantisation setting instead of a descriptor code.
// Exactly 4 dimensions are required, whereas npu_img_conversion_ext accepts 2 or more. The
// destination struct itself is not updated.
int32_t npu_img_conversion_exec_test(const npu_buffer_v1_t* source, npu_buffer_v1_t* destination) {
  if (source == nullptr || destination == nullptr) return kInvalid;
  if (source->dims != 4) return kFail;
  const _quantize_cfg_t& q = destination->quant;
  return convert_v1_source(*source, q.type, q.min, q.max, q.offset, q.delta, shift_of(q),
                           destination->format, destination->pad_x, destination->pad_y,
                           destination->data, destination->size);
}

int32_t npu_img_cvt_meta_load_param(const _quantize_cfg_t* setting, uint32_t width, uint32_t height,
                                    uint32_t channels, uint32_t pad_x, uint32_t pad_y,
                                    uint32_t format) {
  if (setting == nullptr) return kInvalid;
  // Frees the previous buffer and zeroes the descriptor, so a data pointer read earlier through
  // npu_img_cvt_meta_load is dead after this call. It also means a later failure leaves the
  // descriptor without data, hence not valid.
  npu_img_cvt_meta_unload();
  npu_img_meta_desc_t& d = g_testImgMetaDesc;
  d.pad_x = pad_x;
  d.pad_y = pad_y;
  switch (setting->type) {
    case NPU_IMG_TF8:
      d.quant_code = NPU_IMG_CODE_TF8;
      d.min = setting->min;
      d.max = setting->max;
      d.delta = setting->delta;
      d.offset = sat_trunc<int32_t>(setting->offset);
      break;
    case NPU_IMG_QMN8:
    case NPU_IMG_QMN16:
      d.quant_code = setting->type == NPU_IMG_QMN8 ? NPU_IMG_CODE_QMN8 : NPU_IMG_CODE_QMN16;
      static_assert(sizeof(setting->fxp_scale) == 4 && sizeof(setting->fxp_offset) == 4,
                    "fixed-point words");
      // Copies the raw 32 bits without converting the values; the assertion above guards the size
      // this depends on.
      std::memcpy(&d.fixed_words[0], &setting->fxp_scale, 4);
      std::memcpy(&d.fixed_words[1], &setting->fxp_offset, 4);
      break;
    default:
      return kFail;
  }
  if (format == 5)
    d.interleaved = 1;
  else if (format == 6)
    d.interleaved = 0;
  else
    return kFail;
  const uint64_t size = (static_cast<uint64_t>(width) + pad_x) * channels *
                        (static_cast<uint64_t>(height) + pad_y) *
                        (setting->type == NPU_IMG_QMN16 ? 2u : 1u);
  void* buffer = nullptr;
  // The size was computed in 64 bits, and the limit is tested before the cast because os_mem_alloc
  // takes a 32-bit size. Short-circuiting keeps a zero or oversized request from reaching the
  // allocator.
  if (size == 0 || size > UINT32_MAX || os_mem_alloc(static_cast<uint32_t>(size), &buffer) != 0 ||
      buffer == nullptr)
    return kFail;
  // Set after every other check has passed, so npu_img_cvt_meta_is_valid turns true just for a
  // completely loaded descriptor.
  d.data = buffer;
  d.buffer_size = static_cast<uint32_t>(size);
  return kOk;
}

int npu_img_cvt_meta_is_valid(void) {
  return g_testImgMetaDesc.data != nullptr && g_testImgMetaDesc.buffer_size != 0;
}

// Hands out the shared descriptor itself, not a copy, so the caller must not free it. With nothing
// loaded the call still returns kOk and sets *out to null; check the pointer, not just the status.
int32_t npu_img_cvt_meta_load(npu_img_meta_desc_t** out) {
  if (out == nullptr) return kInvalid;
  *out = npu_img_cvt_meta_is_valid() ? &g_testImgMetaDesc : nullptr;
  return kOk;
}

int32_t npu_img_cvt_meta_unload(void) {
  if (g_testImgMetaDesc.data != nullptr) os_mem_free(g_testImgMetaDesc.data);
  // Clearing the pointer after the free makes repeated calls harmless and keeps the buffer from
  // being freed twice.
  std::memset(&g_testImgMetaDesc, 0, sizeof(g_testImgMetaDesc));
  return kOk;
}

}  // extern "C"
