/*
 * Moves stored tensor elements from one scale and offset to another and keeps the tensor's
 * quantization record in step with its bytes. re_quant_tensor_delta_offset turns a scale and
 * offset into a min/max pair and hands over to re_quant_tensor_min_max, which prepares the new
 * record on a copy, has requant_data rewrite the elements and then stores the record. That order
 * matters, because requant_data takes the old encoding from the tensor itself. The element loop
 * decodes as scale * (q + offset), re-encodes, rounds and saturates.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "zor_nn_float_cast.h"
#include "zor_nn_helper.h"
#include "zor_nn_logging.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"

namespace {

// Element count of a four-dimensional shape, or 0 when it has another rank, a negative
// dimension or more elements than `width`-byte storage of 32-bit size can hold.
uint64_t element_count(const zor_nn_tensor_shape& shape, uint64_t width) {
  if (shape.size() != 4) return 0;
  uint64_t n = 1;
  for (int d : shape) {
    if (d < 0) return 0;
    n *= static_cast<uint64_t>(d);  // at most 2^32 * 2^31: no wrap in 64 bits
    // Dividing the limit avoids a product that could wrap: with width 2, up to 2147483647 elements
    // pass. A zero dimension also ends in 0, so callers treat an empty shape like an invalid one.
    if (n > std::numeric_limits<uint32_t>::max() / width) return 0;
  }
  return n;
}

template <typename T>
T read_element(const uint8_t* base, uint64_t i) {
  // memcpy because base plus the storage offset need not be aligned for T.
  T v;
  std::memcpy(&v, base + i * sizeof(T), sizeof(T));
  return v;
}

}  // namespace

// Replaces the storage with a newly encoded buffer but leaves the tensor's data type and
// quantization record alone; updating those is up to the caller. Each early return leaves the
// tensor as it was.
template <typename S, typename D>
int zor_nn_helper::requant_data(zor_nn_tensor& tensor, zor_nn_quant& new_quant) {
  const zor_nn_quant& cur = tensor.quantization();
  if (!is_quant_complete(cur) || !is_quant_complete(new_quant)) return ZOR_NN_ERR_INVALID;
  const int32_t o_in = cur.tf.offset;
  const float s_in = cur.tf.scale;
  const int32_t o_out = new_quant.tf.offset;
  const float s_out = new_quant.tf.scale;

  // The wider of the two types is used so that the byte size of both the old and the new buffer
  // fits in 32 bits.
  const uint64_t n = element_count(tensor.shape(), sizeof(D) > sizeof(S) ? sizeof(D) : sizeof(S));
  if (n == 0) return ZOR_NN_ERR_INVALID;
  zor_nn_data_storage& storage = tensor.storage();
  // The elements are read from the storage: it must really hold them.
  if (storage.data == nullptr || storage.size < n * sizeof(S)) return ZOR_NN_ERR_INVALID;

  D* out = new (std::nothrow) D[n];
  if (out == nullptr) return ZOR_NN_ERR_ALLOC;
  const uint8_t* src = storage.data + storage.offset;
  for (uint64_t i = 0; i < n; ++i) {
    // Wide enough for every S, so q + o_in never wraps.
    const int64_t sum = static_cast<int64_t>(read_element<S>(src, i)) + o_in;
    // With s_in 0.5, o_in 0, s_out 0.25 and o_out -128, q = 10 gives x = 20 and y = 148. In
    // uint8_t, q = 200 gives 528, which the clamp below turns into 255.
    const float x = s_in * static_cast<float>(sum) / s_out;
    const float y = std::roundf(x) - static_cast<float>(o_out);
    const int64_t v = zor_nn_float_to_int<int64_t>(y);
    const int64_t lo = static_cast<int64_t>(std::numeric_limits<D>::min());
    const int64_t hi = static_cast<int64_t>(std::numeric_limits<D>::max());
    out[i] = static_cast<D>(v < lo ? lo : (v > hi ? hi : v));
  }
  // Freed only after the loop, since src points into this buffer. A buffer the tensor does not own
  // is just dropped.
  if (tensor.data_ownership() && storage.data != nullptr) delete[] storage.data;
  storage.data = reinterpret_cast<uint8_t*>(out);
  storage.offset = 0;
  storage.size = static_cast<uint32_t>(n * sizeof(D));
  tensor.set_data_ownership(true);
  return ZOR_NN_OK;
}

// The template body lives in this source file, so other translation units can link only against
// the type pairs instantiated here.
template NPU_EXPORT int zor_nn_helper::requant_data<uint8_t, uint8_t>(zor_nn_tensor&,
                                                                      zor_nn_quant&);
template NPU_EXPORT int zor_nn_helper::requant_data<uint16_t, uint16_t>(zor_nn_tensor&,
                                                                        zor_nn_quant&);
template NPU_EXPORT int zor_nn_helper::requant_data<int32_t, int32_t>(zor_nn_tensor&,
                                                                      zor_nn_quant&);
template NPU_EXPORT int zor_nn_helper::requant_data<int8_t, int8_t>(zor_nn_tensor&, zor_nn_quant&);
template NPU_EXPORT int zor_nn_helper::requant_data<int16_t, int16_t>(zor_nn_tensor&,
                                                                      zor_nn_quant&);
template NPU_EXPORT int zor_nn_helper::requant_data<uint32_t, uint32_t>(zor_nn_tensor&,
                                                                        zor_nn_quant&);
template NPU_EXPORT int zor_nn_helper::requant_data<uint8_t, uint16_t>(zor_nn_tensor&,
                                                                       zor_nn_quant&);
template NPU_EXPORT int zor_nn_helper::requant_data<uint16_t, uint8_t>(zor_nn_tensor&,
                                                                       zor_nn_quant&);

namespace {

// Re-encodes the data with the instance of the tensor's element type; types without one keep
// their data.
unsigned int requant_by_type(zor_nn_tensor& tensor, zor_nn_quant& quant) {
  // Source and destination types are equal in each case, so the rewritten bytes still match the
  // tensor's data type.
  switch (tensor.data_type()) {
    case ZOR_NN_DATA_UINT8:
      return static_cast<unsigned int>(
          zor_nn_helper::requant_data<uint8_t, uint8_t>(tensor, quant));
    case ZOR_NN_DATA_UINT16:
      return static_cast<unsigned int>(
          zor_nn_helper::requant_data<uint16_t, uint16_t>(tensor, quant));
    case ZOR_NN_DATA_INT32:
      return static_cast<unsigned int>(
          zor_nn_helper::requant_data<int32_t, int32_t>(tensor, quant));
    case ZOR_NN_DATA_INT8:
      return static_cast<unsigned int>(zor_nn_helper::requant_data<int8_t, int8_t>(tensor, quant));
    case ZOR_NN_DATA_INT16:
      return static_cast<unsigned int>(
          zor_nn_helper::requant_data<int16_t, int16_t>(tensor, quant));
    case ZOR_NN_DATA_UINT32:
      return static_cast<unsigned int>(
          zor_nn_helper::requant_data<uint32_t, uint32_t>(tensor, quant));
    default:
      return ZOR_NN_OK;
  }
}

}  // namespace

unsigned int zor_nn_helper::re_quant_tensor_min_max(zor_nn_tensor& tensor, float min, float max) {
  zor_nn_quant w = tensor.quantization();
  unsigned int st = ZOR_NN_OK;
  if (is_quant_complete(w)) {
    // Not symmetric, so re_quantization derives range, scale and offset without the symmetric
    // warning, exactly as the new range asks.
    st = re_quantization(w, min, max, false);
  }
  if (st == 0) {
    const zor_nn_data_storage& storage = tensor.storage();
    // Without stored data there is nothing to convert, and just the record changes.
    if (storage.data != nullptr && storage.size != 0) st = requant_by_type(tensor, w);
  }
  // Storing w before the conversion would make requant_data see the same encoding on both sides
  // and leave the elements unconverted.
  tensor.set_quantization(w);
  return st;
}

unsigned int zor_nn_helper::re_quant_tensor_delta_offset(zor_nn_tensor& tensor, float scale,
                                                         int offset) {
  zor_nn_quant w = tensor.quantization();
  if (is_quant_complete(w)) {
    w.tf.offset = offset;
    w.tf.scale = scale;
    // Must precede the two lines below, which read the qmin and qmax it writes.
    set_quantized_range(w.tf, w.type, w.is_signed, false);
    w.min = static_cast<float>(w.tf.qmin + offset) * scale;
    w.max = static_cast<float>(w.tf.qmax + offset) * scale;
  }
  return re_quant_tensor_min_max(tensor, w.min, w.max);
}
