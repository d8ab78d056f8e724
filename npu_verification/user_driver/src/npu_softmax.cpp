// CPU softmax over the accelerator's quantised scores, and plain dequantisation.

#include "npu_softmax.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "npu_cvt_internal.h"
#include "npu_ion.h"
#include "os_api.h"

namespace {

// Converts quantised class scores to floats, normalises them to probabilities and returns those as
// floats or requantised bytes. The entry points check sizes and pointers, then share dequantise,
// softmax and quantise, working in temporary buffers and copying the result out last.
// npu_softmax_v2 is a wrapper that takes its arguments from two buffer descriptors and brackets
// the CPU access with cache synchronisation. npu_dequantization uses the first step alone and
// writes straight to its output.
constexpr int32_t kOk = 0;
constexpr int32_t kFail = -1000;
constexpr int32_t kInvalid = -1002;
constexpr int32_t kNoMemory = -1004;

// Starts inverted, outside the 0 to 1 range of probabilities, so the first one replaces both ends.
// An empty input returns these starting values.
struct Range {
  float min = 100.0f;
  float max = -100.0f;
};

// The offset is added before scaling: with offset -128 and delta 0.5, byte 130 becomes 1.0.
void dequantise(const uint8_t* q, uint32_t n, float offset, float delta, float* x) {
  for (uint32_t k = 0; k < n; ++k) x[k] = (static_cast<float>(q[k]) + offset) * delta;
}

// p_i = exp(x_i) / sum exp(x_j). The maximum is subtracted first so that large scores cannot
// overflow the sum; the quotient is the same within rounding.
Range softmax(const float* x, uint32_t n, float* p) {
  Range r;
  if (n == 0) return r;
  float top = x[0];
  for (uint32_t k = 1; k < n; ++k) top = x[k] > top ? x[k] : top;
  float sum = 0.0f;
  // Exponents are at most 0 after the subtraction, and the largest score adds exactly 1, so for
  // finite scores the sum lies between 1 and n. Scores 2, 1 and 0 add 1 + 0.368 + 0.135 = 1.503
  // and give about 0.665, 0.245 and 0.090.
  for (uint32_t k = 0; k < n; ++k) sum += expf(x[k] - top);
  for (uint32_t k = 0; k < n; ++k) {
    p[k] = sum == 0.0f ? 0.0f : static_cast<float>(std::exp(static_cast<double>(x[k] - top)) / sum);
    if (p[k] < r.min) r.min = p[k];
    if (p[k] > r.max) r.max = p[k];
  }
  return r;
}

struct TF8Result {
  float delta;
  float offset;
};

// Requantises probabilities over their own range. All-equal probabilities give a zero delta:
// every byte and the offset are then 0.
TF8Result quantise(const float* p, uint32_t n, const Range& r, uint8_t* out) {
  TF8Result t{(r.max - r.min) / 255.0f, 0.0f};
  if (t.delta == 0.0f) {
    std::memset(out, 0, n);
    return t;
  }
  // Codes are truncated, not rounded. For a range of 0.1 to 0.61 delta is 0.002, and 0.251 gives
  // 75.5, stored as 75.
  for (uint32_t k = 0; k < n; ++k)
    out[k] = static_cast<uint8_t>(npu_cvt::sat_trunc<uint32_t>((p[k] - r.min) / t.delta) & 0xFFu);
  // Expressing the minimum in steps makes dequantise the inverse: with minimum 0.1 and delta 0.002
  // the offset is 50, and code 75 returns (75 + 50) * 0.002 = 0.25.
  t.offset = r.min / t.delta;
  return t;
}

}  // namespace

extern "C" {

// Both sizes are in bytes, and dst_size must be at least classes for float output too. The four
// range outputs are optional and are written for TF8 output alone; float output and errors leave
// them unchanged.
int32_t npu_softmax(float delta, float offset, uint32_t classes, const uint8_t* src,
                    uint32_t src_size, uint32_t dst_type, void* dst, uint32_t dst_size, float* min,
                    float* max, float* out_offset, float* out_delta) {
  if (classes > src_size || dst_size < classes ||
      (dst_type != NPU_QUANT_FLOAT && dst_type != NPU_QUANT_TF8))
    return kInvalid;
  if (classes != 0 && (src == nullptr || dst == nullptr)) return kInvalid;
  // Zero classes still allocate one element, so a null pointer here means that memory ran out.
  std::unique_ptr<float[]> x(new (std::nothrow) float[classes ? classes : 1]);
  std::unique_ptr<float[]> p(new (std::nothrow) float[classes ? classes : 1]);
  if (!x || !p) return kNoMemory;
  dequantise(src, classes, offset, delta, x.get());
  const Range r = softmax(x.get(), classes, p.get());
  if (dst_type == NPU_QUANT_FLOAT) {
    const uint64_t produced = static_cast<uint64_t>(classes) * sizeof(float);
    // Float output is cut to the destination size: 10 classes produce 40 bytes, and a 24-byte
    // destination receives the first 6 values.
    if (classes != 0) std::memcpy(dst, p.get(), produced < dst_size ? produced : dst_size);
    return kOk;
  }
  std::unique_ptr<uint8_t[]> q(new (std::nothrow) uint8_t[classes ? classes : 1]);
  if (!q) return kNoMemory;
  const TF8Result t = quantise(p.get(), classes, r, q.get());
  if (classes != 0) std::memcpy(dst, q.get(), classes);
  if (min) *min = r.min;
  if (max) *max = r.max;
  if (out_offset) *out_offset = t.offset;
  if (out_delta) *out_delta = t.delta;
  return kOk;
}

// The class count comes from the destination's first X dimension. Without one it stays 0 and no
// scores are written. For TF8 output the new range, offset and delta go back into the destination
// descriptor.
int32_t npu_softmax_v2(const _npu_buffer_v2_t* source, _npu_buffer_v2_t* destination) {
  if (source == nullptr || destination == nullptr) return kInvalid;
  // Both buffers are synchronised before the CPU touches them and ended after the last access. The
  // status is kept until then, so a failed softmax still ends both.
  npu_ion_start_sync(source->mem.fd);
  npu_ion_start_sync(destination->mem.fd);
  uint32_t classes = 0;
  const _npu_buffer_desc_v2_t& d = destination->desc;
  // The declared dimension count is capped at the array's length, so a larger value cannot index
  // past dims.
  const uint32_t n = d.num_dims < NPU_MAX_DIMENSIONS ? d.num_dims : NPU_MAX_DIMENSIONS;
  for (uint32_t k = 0; k < n; ++k)
    if (d.dims[k].dimtype == NPU_DIM_X) {
      classes = d.dims[k].num_elements;
      break;
    }
  _quantize_cfg_t& q = destination->desc.quant;
  const int32_t sts = npu_softmax(source->desc.quant.delta, source->desc.quant.offset, classes,
                                  static_cast<const uint8_t*>(source->mem.cpu_address),
                                  source->mem.size, q.type, destination->mem.cpu_address,
                                  destination->mem.size, &q.min, &q.max, &q.offset, &q.delta);
  npu_ion_end_sync(source->mem.fd);
  npu_ion_end_sync(destination->mem.fd);
  return sts;
}

int32_t npu_tf_softmax(const npu_softmax_record_t* record, npu_buffer_v1_t* destination) {
  if (record == nullptr || destination == nullptr) return kInvalid;
  const uint32_t n = record->num_elements;
  // From 0x40000000 elements on, the float byte count would reach 2^32 and no longer fit 32 bits.
  if (n >= 0x40000000u) return kFail;
  if (n != 0 && (record->data == nullptr || destination->data == nullptr)) return kInvalid;
  std::unique_ptr<float[]> x(new (std::nothrow) float[n ? n : 1]);
  std::unique_ptr<float[]> p(new (std::nothrow) float[n ? n : 1]);
  std::unique_ptr<uint8_t[]> q(new (std::nothrow) uint8_t[n ? n : 1]);
  // All three buffers are obtained before any conversion, so running out of memory leaves the
  // destination and its quantisation fields unchanged.
  if (!x || !p || !q) return kFail;
  if (record->quant.type == NPU_QUANT_FLOAT) {
    OS_LOG(16, "Already in dequantized FLOAT32 format");
    if (n != 0) std::memcpy(x.get(), record->data, static_cast<size_t>(n) * sizeof(float));
  } else if (record->quant.type == NPU_QUANT_TF8) {
    OS_LOG(16, "Dequantize from TF8 format");
    dequantise(static_cast<const uint8_t*>(record->data), n, record->quant.offset,
               record->quant.delta, x.get());
  } else {
    OS_LOG(2, "Missing input quanType");
    OS_LOG(2, "Failed in dequantization");
    return kInvalid;
  }
  OS_LOG(16, "Starting Softmax Execution");
  const Range r = softmax(x.get(), n, p.get());
  const void* result = p.get();
  uint64_t produced = static_cast<uint64_t>(n) * sizeof(float);
  // Any destination type other than TF8 receives plain floats and keeps its quantisation fields as
  // they were.
  if (destination->quant.type == NPU_QUANT_TF8) {
    OS_LOG(16, "Quantize to TF8");
    const TF8Result t = quantise(p.get(), n, r, q.get());
    destination->quant.min = r.min;
    destination->quant.max = r.max;
    destination->quant.offset = t.offset;
    destination->quant.delta = t.delta;
    result = q.get();
    produced = n;
  }
  // The result is cut to the destination size without an error, so the caller has to size it for n
  // bytes of TF8 or 4 * n bytes of float.
  const uint64_t bytes = produced < destination->size ? produced : destination->size;
  if (bytes != 0) std::memcpy(destination->data, result, static_cast<size_t>(bytes));
  return kOk;
}

// The output size must match the element count exactly; the 64-bit comparison keeps n * 4 from
// wrapping into a false match. The data is read as one byte per element whatever quant.type says,
// so the caller must pass 8-bit values.
int32_t npu_dequantization(const npu_softmax_record_t* record, float* out, uint32_t out_bytes) {
  if (record == nullptr || out == nullptr) return kInvalid;
  const uint32_t n = record->num_elements;
  if (static_cast<uint64_t>(out_bytes) != static_cast<uint64_t>(n) * 4) return kInvalid;
  if (n != 0 && record->data == nullptr) return kInvalid;
  dequantise(static_cast<const uint8_t*>(record->data), n, record->quant.offset,
             record->quant.delta, out);
  return kOk;
}

}  // extern "C"
