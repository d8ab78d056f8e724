#ifndef GRAPH_OBJECTS_FIXTURE_H
#define GRAPH_OBJECTS_FIXTURE_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zor_nn_tensor_base.h"

// A tensor that counts its destructions, to show which owner deletes it.
class counted_tensor : public zor_nn_tensor_base {
 public:
  explicit counted_tensor(int* deletions)
      : zor_nn_tensor_base("counted", ZOR_NN_DATA_UINT8, zor_nn_tensor_shape{1, 1, 1, 4},
                           zor_nn_quant()),
        mDeletions(deletions) {}
  ~counted_tensor() override { ++*mDeletions; }

 private:
  int* mDeletions;
};

// An unsigned 8-bit TF8 tensor of the given shape holding `bytes` in an owned buffer.
inline zor_nn_tensor_base* make_u8_tensor(const zor_nn_tensor_shape& shape,
                                          const std::vector<uint8_t>& bytes, float scale,
                                          int offset) {
  zor_nn_quant q(ZOR_NN_QUANT_TF8, scale * offset, scale * (255 + offset), false, offset, scale,
                 false);
  zor_nn_tensor_base* t = new zor_nn_tensor_base("t", ZOR_NN_DATA_UINT8, shape, q);
  uint8_t* data = new uint8_t[bytes.size()];
  std::memcpy(data, bytes.data(), bytes.size());
  t->storage().data = data;
  t->storage().size = static_cast<uint32_t>(bytes.size());
  t->set_data_ownership(true);
  return t;
}

#endif
