#ifndef ZOR_NN_MEM_MANAGER_H
#define ZOR_NN_MEM_MANAGER_H

#include <cstdint>

// One block of an offset range.
struct mem_node {
  uint32_t offset = 0;
  uint32_t size = 0;
};

// An allocator of offsets in an abstract range [base, base + capacity) that remembers the
// highest end ever handed out; it never touches memory. Memory planning makes one per compile,
// calls initialize() once, then alloc and free as it plans, and finally reads the peak.
class zor_nn_mem_manager {
 public:
  zor_nn_mem_manager(unsigned int capacity, unsigned int base) : mCapacity(capacity), mBase(base) {}
  virtual ~zor_nn_mem_manager() {}

  // ZOR_NN_OK and the block's offset, or ZOR_NN_ERR_ALLOC when no free block is large enough.
  virtual unsigned int alloc(unsigned int size, unsigned int& offset) = 0;
  // Returns the block starting at the offset; non-zero (and no change) when there is none.
  virtual unsigned int free(unsigned int offset) = 0;
  // Highest end minus base; 0 when nothing was ever allocated.
  virtual unsigned int get_peak_size() const { return mPeakEnd > mBase ? mPeakEnd - mBase : 0; }
  virtual unsigned int initialize() = 0;

 protected:
  uint32_t mCapacity;
  uint32_t mBase;
  uint32_t mPeakEnd = 0;
};

#endif
