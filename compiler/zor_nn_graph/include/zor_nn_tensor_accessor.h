#ifndef ZOR_NN_TENSOR_ACCESSOR_H
#define ZOR_NN_TENSOR_ACCESSOR_H

#include <cstdint>
#include <type_traits>

#include "zor_nn_logging.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"

// Typed random access to a tensor of four storage levels by logical index (n, h, w, c).
// Binding precomputes steps, valid ends and the level of each dimension, so ptr() is four bounds
// tests and one dot product.
template <typename T>
class zor_nn_tensor_accessor {
 public:
  zor_nn_tensor_accessor() {}
  ~zor_nn_tensor_accessor() {}

  // ZOR_NN_OK, or ZOR_NN_ERR_INVALID for a null tensor, one without exactly four storage records,
  // or one without data.
  int set_tensor(zor_nn_tensor* tensor) {
    mTensor = nullptr;
    mCount = 0;
    mStart = nullptr;
    mBlocked = false;
    if (tensor == nullptr || tensor->storage().layout.size() != 4 ||
        tensor->storage().data == nullptr) {
      zor_nn_logging::error("Invalid tensor or tensor layout.");
      return ZOR_NN_ERR_INVALID;
    }
    const zor_nn_data_storage& st = tensor->storage();
    // Elements are counted in T so that no access can leave the storage whatever the data type.
    mCount = st.size / sizeof(T);
    uint64_t step = 1;
    for (int d = 0; d < 4; ++d) mLevelOfDim[d] = NO_LEVEL;
    for (uint32_t i = 0; i < 4; ++i) {
      const zor_nn_layout_per_dim& r = st.layout[i];
      mLeftPad[i] = r.left_pad;
      mValidEnd[i] = static_cast<uint64_t>(r.left_pad) + r.valid_size;
      // A step beyond the element count already puts every non-zero position out of bounds;
      // capping it keeps the dot product within 64 bits.
      mStep[i] = step;
      step = step * r.stride;
      if (step > static_cast<uint64_t>(mCount) + 1) step = static_cast<uint64_t>(mCount) + 1;
      if (r.dim_index <= ZOR_NN_DIM_C) mLevelOfDim[r.dim_index] = i;
    }
    for (int l = 0; l < 4; ++l) mDimOfLevel[l] = NO_LEVEL;
    for (uint32_t d = 0; d < 4; ++d) {
      if (mLevelOfDim[d] != NO_LEVEL) mDimOfLevel[mLevelOfDim[d]] = d;
    }
    const zor_nn_tensor_layout order = tensor->layout();
    mBlocked = order[0] == ZOR_NN_DIM_C && order[1] == ZOR_NN_DIM_W && order[2] == ZOR_NN_DIM_C &&
               order[3] == ZOR_NN_DIM_H;
    mStart = reinterpret_cast<T*>(st.data + st.offset);
    mTensor = tensor;
    return ZOR_NN_OK;
  }

  // The element at (n, h, w, c), or null outside the valid region or the storage.
  T* ptr(unsigned int n, unsigned int h, unsigned int w, unsigned int c) const {
    if (mTensor == nullptr) return nullptr;
    uint32_t idx[4];
    if (mBlocked) {
      idx[0] = c % 32;
      idx[1] = w;
      idx[2] = c / 32;
      idx[3] = h;
    } else {
      const uint32_t by_dim[5] = {n, h, w, c, 0};
      for (int l = 0; l < 4; ++l) idx[l] = by_dim[mDimOfLevel[l]];
    }
    uint64_t offset = 0;
    for (int l = 0; l < 4; ++l) {
      const uint64_t pos = static_cast<uint64_t>(mLeftPad[l]) + idx[l];
      if (pos >= mValidEnd[l] || pos > mCount) return nullptr;
      offset += mStep[l] * pos;
      if (offset >= mCount) return nullptr;
    }
    return mStart + offset;
  }

  // The element as a real number: scale * (q + offset) for integers, the value itself for float;
  // 0 where ptr() has no element.
  float float_val(unsigned int n, unsigned int h, unsigned int w, unsigned int c) const {
    const T* p = ptr(n, h, w, c);
    if (p == nullptr) return 0.0f;
    if (std::is_floating_point<T>::value) return static_cast<float>(*p);
    const zor_nn_quant& q = mTensor->quantization();
    const int64_t sum = static_cast<int64_t>(*p) + q.tf.offset;
    return q.tf.scale * static_cast<float>(sum);
  }

 private:
  static constexpr uint32_t NO_LEVEL = 4;

  zor_nn_tensor* mTensor = nullptr;
  uint32_t mLeftPad[4] = {0, 0, 0, 0};
  uint64_t mStep[4] = {0, 0, 0, 0};
  uint64_t mValidEnd[4] = {0, 0, 0, 0};
  uint32_t mLevelOfDim[4] = {NO_LEVEL, NO_LEVEL, NO_LEVEL, NO_LEVEL};
  // Inverse of mLevelOfDim; NO_LEVEL indexes the constant 0 of ptr().
  uint32_t mDimOfLevel[4] = {NO_LEVEL, NO_LEVEL, NO_LEVEL, NO_LEVEL};
  uint32_t mCount = 0;
  T* mStart = nullptr;
  bool mBlocked = false;
};

#endif
