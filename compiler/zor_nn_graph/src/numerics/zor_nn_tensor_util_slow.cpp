/*
 * Converts a four-dimensional tensor element by element between data types, going through the real
 * value of each element. convert_4d_slow looks up the routine for the pair of source and
 * destination types; convert_generic_4d_random then decodes with real_value, rescales for an
 * integer destination and encodes with store_value. Elements are reached by their coordinates
 * through accessors, and the two tensors may differ in quantization while their shapes must agree.
 */
#include <cmath>
#include <cstdint>
#include <map>
#include <type_traits>
#include <utility>

#include "zor_nn_float_cast.h"
#include "zor_nn_helper.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"
#include "zor_nn_tensor_accessor.h"
#include "zor_nn_tensor_util.h"

namespace {

// A value beyond a narrow D wraps instead of clamping: 300 stored as uint8_t is 0x12C cut to 0x2C,
// which is 44.
template <typename D>
D store_value(float x) {
  if (std::is_floating_point<D>::value) return static_cast<D>(x);
  // Saturate only at the 32-bit limits, then keep the low bits that fit D.
  if (std::is_signed<D>::value) return static_cast<D>(zor_nn_float_to_int<int32_t>(x));
  return static_cast<D>(zor_nn_float_to_int<uint32_t>(x));
}

template <typename S>
float real_value(S q, const zor_nn_quant& quant) {
  if (std::is_floating_point<S>::value) return static_cast<float>(q);
  // The sum is formed in 64 bits so that an int32_t value near its limit does not overflow. Stored
  // 16 with offset -10 and scale 0.5 gives 3.
  return quant.tf.scale * static_cast<float>(static_cast<int64_t>(q) + quant.tf.offset);
}

}  // namespace

template <typename S, typename D>
int convert_generic_4d_random(const zor_nn_tensor& src, zor_nn_tensor& dst) {
  zor_nn_tensor_accessor<S> in;
  zor_nn_tensor_accessor<D> out;
  // The cast is there because set_tensor takes a non-const pointer; this routine only reads
  // through in.
  int st = in.set_tensor(const_cast<zor_nn_tensor*>(&src));
  // Status codes are or-ed together, so a nonzero result may mix several codes and should only be
  // compared with 0.
  st |= out.set_tensor(&dst);
  // Only integer data need a complete quantization record; float values are taken as they are.
  if (src.data_type() != ZOR_NN_DATA_FLOAT32 &&
      !zor_nn_helper::is_quant_complete(src.quantization()))
    st |= ZOR_NN_ERR_INVALID;
  if (dst.data_type() != ZOR_NN_DATA_FLOAT32 &&
      !zor_nn_helper::is_quant_complete(dst.quantization()))
    st |= ZOR_NN_ERR_INVALID;
  if (src.shape() != dst.shape() || src.shape().size() != 4) st |= ZOR_NN_ERR_INVALID;
  if (st != 0) return st;
  const zor_nn_quant& qs = src.quantization();
  const zor_nn_quant& qd = dst.quantization();
  const zor_nn_tensor_shape& shape = src.shape();
  for (int n = 0; n < shape[0]; ++n)
    for (int h = 0; h < shape[1]; ++h)
      for (int w = 0; w < shape[2]; ++w)
        for (int c = 0; c < shape[3]; ++c) {
          const S* p = in.ptr(n, h, w, c);
          D* q = out.ptr(n, h, w, c);
          // An element without an address ends the conversion, and those already written to dst
          // stay written.
          if (p == nullptr || q == nullptr) return ZOR_NN_ERR_INVALID;
          float x = real_value(*p, qs);
          if (!std::is_floating_point<D>::value) {
            // The inverse of real_value: 3 divided by scale 0.5 is 6, and taking away offset -10
            // stores 16. Halves round away from zero.
            x = std::roundf(x / qd.tf.scale) - static_cast<float>(qd.tf.offset);
          }
          *q = store_value<D>(x);
        }
  return ZOR_NN_OK;
}

// These instantiations give other source files the routines to link against; the pairs are the
// same 13 as in the table of convert_4d_slow.
template int convert_generic_4d_random<uint8_t, uint8_t>(const zor_nn_tensor&, zor_nn_tensor&);
template int convert_generic_4d_random<uint8_t, int8_t>(const zor_nn_tensor&, zor_nn_tensor&);
template int convert_generic_4d_random<uint8_t, uint16_t>(const zor_nn_tensor&, zor_nn_tensor&);
template int convert_generic_4d_random<uint8_t, float>(const zor_nn_tensor&, zor_nn_tensor&);
template int convert_generic_4d_random<uint8_t, int32_t>(const zor_nn_tensor&, zor_nn_tensor&);
template int convert_generic_4d_random<uint16_t, uint8_t>(const zor_nn_tensor&, zor_nn_tensor&);
template int convert_generic_4d_random<uint16_t, uint16_t>(const zor_nn_tensor&, zor_nn_tensor&);
template int convert_generic_4d_random<uint16_t, float>(const zor_nn_tensor&, zor_nn_tensor&);
template int convert_generic_4d_random<int32_t, int32_t>(const zor_nn_tensor&, zor_nn_tensor&);
template int convert_generic_4d_random<float, uint8_t>(const zor_nn_tensor&, zor_nn_tensor&);
template int convert_generic_4d_random<float, uint16_t>(const zor_nn_tensor&, zor_nn_tensor&);
template int convert_generic_4d_random<float, int32_t>(const zor_nn_tensor&, zor_nn_tensor&);
template int convert_generic_4d_random<float, float>(const zor_nn_tensor&, zor_nn_tensor&);

int zor_nn_tensor_util::convert_4d_slow(const zor_nn_tensor& src, zor_nn_tensor& dst) {
  typedef int (*routine)(const zor_nn_tensor&, zor_nn_tensor&);
  typedef std::pair<zor_nn_data_type, zor_nn_data_type> key;
  // Built once, on the first call. Pairs have a direction: UINT8 to INT8 is listed, the reverse is
  // not.
  static const std::map<key, routine> table = {
      {{ZOR_NN_DATA_UINT8, ZOR_NN_DATA_UINT8}, convert_generic_4d_random<uint8_t, uint8_t>},
      {{ZOR_NN_DATA_UINT8, ZOR_NN_DATA_INT8}, convert_generic_4d_random<uint8_t, int8_t>},
      {{ZOR_NN_DATA_UINT8, ZOR_NN_DATA_UINT16}, convert_generic_4d_random<uint8_t, uint16_t>},
      {{ZOR_NN_DATA_UINT8, ZOR_NN_DATA_FLOAT32}, convert_generic_4d_random<uint8_t, float>},
      {{ZOR_NN_DATA_UINT8, ZOR_NN_DATA_INT32}, convert_generic_4d_random<uint8_t, int32_t>},
      {{ZOR_NN_DATA_UINT16, ZOR_NN_DATA_UINT8}, convert_generic_4d_random<uint16_t, uint8_t>},
      {{ZOR_NN_DATA_UINT16, ZOR_NN_DATA_UINT16}, convert_generic_4d_random<uint16_t, uint16_t>},
      {{ZOR_NN_DATA_UINT16, ZOR_NN_DATA_FLOAT32}, convert_generic_4d_random<uint16_t, float>},
      {{ZOR_NN_DATA_INT32, ZOR_NN_DATA_INT32}, convert_generic_4d_random<int32_t, int32_t>},
      {{ZOR_NN_DATA_FLOAT32, ZOR_NN_DATA_UINT8}, convert_generic_4d_random<float, uint8_t>},
      {{ZOR_NN_DATA_FLOAT32, ZOR_NN_DATA_UINT16}, convert_generic_4d_random<float, uint16_t>},
      {{ZOR_NN_DATA_FLOAT32, ZOR_NN_DATA_INT32}, convert_generic_4d_random<float, int32_t>},
      {{ZOR_NN_DATA_FLOAT32, ZOR_NN_DATA_FLOAT32}, convert_generic_4d_random<float, float>},
  };
  const auto it = table.find(key(src.data_type(), dst.data_type()));
  if (it == table.end()) return ZOR_NN_ERR_INVALID;
  return it->second(src, dst);
}
