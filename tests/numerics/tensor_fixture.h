#ifndef TESTS_NUMERICS_TENSOR_FIXTURE_H
#define TESTS_NUMERICS_TENSOR_FIXTURE_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "zor_nn_helper.h"
#include "zor_nn_tensor_base.h"

typedef std::unique_ptr<zor_nn_tensor_base> tensor_ptr;

// A tensor with the given storage records and an owned, zeroed buffer of `bytes` bytes (the
// records' allocated extent when bytes is 0).
inline tensor_ptr make_tensor(zor_nn_data_type dt, const zor_nn_tensor_shape& shape,
                              const zor_nn_data_layout& records, const zor_nn_quant& q = {},
                              uint32_t bytes = 0) {
  tensor_ptr t(new zor_nn_tensor_base("t", dt, shape, q));
  if (bytes == 0) {
    uint64_t n = static_cast<uint64_t>(zor_nn_tensor_base::element_size_of(dt));
    for (const zor_nn_layout_per_dim& r : records) n *= r.stride;
    bytes = static_cast<uint32_t>(n);
  }
  t->storage().layout = records;
  t->storage().data = new uint8_t[bytes == 0 ? 1 : bytes]();
  t->storage().size = bytes;
  t->set_data_ownership(true);
  return t;
}

// One dense record per dimension, innermost first, sized by the shape.
inline zor_nn_data_layout dense(const zor_nn_tensor_shape& shape,
                                const std::vector<uint32_t>& order) {
  zor_nn_data_layout l;
  for (uint32_t d : order) {
    const uint32_t n = static_cast<uint32_t>(shape[d]);
    l.push_back({d, 0, n, n});
  }
  return l;
}

// Records of the given valid sizes, innermost first, all of one dimension kind.
inline zor_nn_data_layout flat(const std::vector<uint32_t>& sizes, uint32_t dim = 4) {
  zor_nn_data_layout l;
  for (uint32_t n : sizes) l.push_back({dim, 0, n, n});
  return l;
}

template <typename T>
void fill(zor_nn_tensor& t, const std::vector<T>& values) {
  std::memcpy(t.storage().data + t.storage().offset, values.data(), values.size() * sizeof(T));
}

template <typename T>
std::vector<T> read(const zor_nn_tensor& t) {
  std::vector<T> out(t.storage().size / sizeof(T));
  std::memcpy(out.data(), t.storage().data + t.storage().offset, out.size() * sizeof(T));
  return out;
}

// A record with the given scale and offset and the type's integer range.
inline zor_nn_quant tf_quant(zor_nn_quant_type type, bool is_signed, float scale, int offset) {
  zor_nn_quant q;
  q.type = type;
  q.is_signed = is_signed;
  q.min = scale * offset;
  q.max = q.min + 1.0f;
  q.tf.scale = scale;
  q.tf.offset = offset;
  zor_nn_helper::set_quantized_range(q.tf, type, is_signed, false);
  return q;
}

#endif
