#ifndef ZOR_NN_TENSOR_ITERATOR_H
#define ZOR_NN_TENSOR_ITERATOR_H

#include <cstdint>

#include "zor_nn_logging.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"

// Walks every stored position of a tensor of four storage levels in storage order, padding
// included; is_valid() tells which positions hold tensor elements.
template <typename T>
class zor_nn_tensor_iterator {
 public:
  class iterator {
   public:
    // A negative start means the end position. A tensor that cannot be walked (no data, not four
    // records, a zero stride) leaves the iterator empty.
    iterator(zor_nn_tensor* tensor, int start) {
      if (!walkable(tensor)) return;
      const zor_nn_data_storage& st = tensor->storage();
      mTensor = tensor;
      mStart = reinterpret_cast<T*>(st.data + st.offset);
      mCount = st.size / sizeof(T);
      for (uint32_t i = 0; i < 4; ++i) {
        const zor_nn_layout_per_dim& r = st.layout[i];
        mLeftPad[i] = r.left_pad;
        mStride[i] = r.stride;
        mValidEnd[i] = static_cast<uint64_t>(r.left_pad) + r.valid_size;
      }
      for (int d = 0; d < 4; ++d) mLevelOfDim[d] = NO_LEVEL;
      for (uint32_t i = 0; i < 4; ++i) {
        if (st.layout[i].dim_index <= ZOR_NN_DIM_C) mLevelOfDim[st.layout[i].dim_index] = i;
      }
      const zor_nn_tensor_layout order = tensor->layout();
      mBlocked = order[0] == ZOR_NN_DIM_C && order[1] == ZOR_NN_DIM_W && order[2] == ZOR_NN_DIM_C &&
                 order[3] == ZOR_NN_DIM_H;
      if (mBlocked) {
        mLevelOfDim[ZOR_NN_DIM_N] = NO_LEVEL;
        const zor_nn_tensor_shape& shape = tensor->shape();
        const int64_t channels = shape.size() == 4 ? shape[3] : 0;
        mLastBlockChannels = channels - 32 * (static_cast<int64_t>(mStride[2]) - 1);
      }
      mIndex = start < 0 ? mCount : static_cast<uint32_t>(start);
      set_positions(mIndex);
    }
    iterator(const iterator& other) = default;
    iterator& operator=(const iterator& other) = default;

    T& operator*() const { return mStart[mIndex]; }

    iterator& operator++() {
      if (mIndex >= mCount) return *this;
      ++mIndex;
      for (int l = 0; l < 4; ++l) {
        if (++mPos[l] < mStride[l] || l == 3) break;
        mPos[l] = 0;
      }
      if (mPos[3] >= mStride[3]) {
        // Past the last stored position the odometer rests at the extents.
        for (int l = 0; l < 4; ++l) mPos[l] = mStride[l];
      }
      return *this;
    }
    iterator operator++(int) {
      iterator before(*this);
      ++*this;
      return before;
    }

    bool operator==(const iterator& other) const { return mIndex == other.mIndex; }
    bool operator!=(const iterator& other) const { return mIndex != other.mIndex; }

    // Positions minus left pads, in level order.
    int get_4d_physical_index(unsigned int* out) const {
      for (int l = 0; l < 4; ++l) out[l] = mPos[l] - mLeftPad[l];
      return ZOR_NN_OK;
    }

    // Logical index in the order N, H, W, C.
    int get_4d_logical_index(unsigned int* out) const {
      if (mBlocked) {
        out[0] = 0;
        out[1] = mPos[3] - mLeftPad[3];
        out[2] = mPos[1] - mLeftPad[1];
        out[3] = (mPos[0] - mLeftPad[0]) + 32 * (mPos[2] - mLeftPad[2]);
        return ZOR_NN_OK;
      }
      for (int d = 0; d < 4; ++d) {
        const uint32_t l = mLevelOfDim[d];
        out[d] = l == NO_LEVEL ? 0 : mPos[l] - mLeftPad[l];
      }
      return ZOR_NN_OK;
    }

    bool is_valid() const {
      if (mTensor == nullptr) return false;
      for (int l = 0; l < 4; ++l) {
        if (mPos[l] < mLeftPad[l] || mPos[l] >= mValidEnd[l]) return false;
      }
      if (mBlocked && mPos[2] + 1 == mStride[2]) {
        return static_cast<int64_t>(mPos[0]) < mLastBlockChannels;
      }
      return true;
    }

   private:
    static constexpr uint32_t NO_LEVEL = 4;

    static bool walkable(const zor_nn_tensor* t) {
      if (t == nullptr || t->storage().data == nullptr || t->storage().layout.size() != 4) {
        return false;
      }
      for (const zor_nn_layout_per_dim& r : t->storage().layout) {
        if (r.stride == 0) return false;
      }
      return true;
    }

    void set_positions(uint64_t k) {
      // Any extent beyond the largest index divides like the exact product would.
      const uint64_t cap = uint64_t(1) << 33;
      const uint64_t p0 = mStride[0];
      uint64_t p01 = p0 * mStride[1];
      if (p01 > cap) p01 = cap;
      uint64_t p012 = p01 == cap ? cap : p01 * mStride[2];
      if (p012 > cap) p012 = cap;
      mPos[3] = static_cast<uint32_t>(k / p012);
      const uint64_t r = k % p012;
      mPos[2] = static_cast<uint32_t>(r / p01);
      const uint64_t r2 = r % p01;
      mPos[1] = static_cast<uint32_t>(r2 / p0);
      mPos[0] = static_cast<uint32_t>(r2 % p0);
    }

    zor_nn_tensor* mTensor = nullptr;
    T* mStart = nullptr;
    uint32_t mIndex = 0;
    uint32_t mCount = 0;
    int64_t mLastBlockChannels = 0;
    uint32_t mPos[4] = {0, 0, 0, 0};
    uint32_t mLeftPad[4] = {0, 0, 0, 0};
    uint32_t mStride[4] = {0, 0, 0, 0};
    uint64_t mValidEnd[4] = {0, 0, 0, 0};
    uint32_t mLevelOfDim[4] = {NO_LEVEL, NO_LEVEL, NO_LEVEL, NO_LEVEL};
    bool mBlocked = false;

    friend class zor_nn_tensor_iterator;
  };

  zor_nn_tensor_iterator() {}
  ~zor_nn_tensor_iterator() {}

  // ZOR_NN_OK; ZOR_NN_ERR_INVALID for a tensor that cannot be walked. A missing data pointer is not
  // logged.
  int set_tensor(zor_nn_tensor* tensor) {
    mTensor = nullptr;
    if (tensor == nullptr || tensor->storage().layout.size() != 4) {
      zor_nn_logging::error("Invalid tensor or tensor layout.");
      return ZOR_NN_ERR_INVALID;
    }
    if (tensor->storage().data == nullptr) return ZOR_NN_ERR_INVALID;
    for (const zor_nn_layout_per_dim& r : tensor->storage().layout) {
      // Positions are derived by division by the strides.
      if (r.stride == 0) {
        zor_nn_logging::error("Invalid tensor or tensor layout.");
        return ZOR_NN_ERR_INVALID;
      }
    }
    mTensor = tensor;
    return ZOR_NN_OK;
  }

  iterator begin() const { return iterator(mTensor, 0); }
  iterator end() const { return iterator(mTensor, -1); }

  // Allocated positions: the product of the strides; 0 unless the shape has four dimensions.
  uint64_t count() const {
    if (mTensor == nullptr || mTensor->shape().size() != 4) return 0;
    uint64_t n = 1;
    for (const zor_nn_layout_per_dim& r : mTensor->storage().layout) n *= r.stride;
    return n;
  }

  bool no_padding() const {
    if (mTensor == nullptr) return false;
    for (const zor_nn_layout_per_dim& r : mTensor->storage().layout) {
      if (r.valid_size != r.stride) return false;
    }
    return true;
  }

 private:
  zor_nn_tensor* mTensor = nullptr;
};

#endif
