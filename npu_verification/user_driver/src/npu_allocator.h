#ifndef NPU_ALLOCATOR_H
#define NPU_ALLOCATOR_H

// The driver's side of the compiler's memory interfaces: ION memory handed out as buffers.
// One allocator serves one version-2 load (created before the compiler's init, destroyed at the
// unload or when the load fails) and keeps every buffer it made until then. No lock of its own:
// the driver mutex of the load serialises it, and the compiler never allocates from two threads
// at once.

#include <stdint.h>

#include <vector>

#include "npu_load_roads.h"
#include "npu_records.h"
#include "zor_nn_allocator.h"
#include "zor_nn_buffer.h"

struct zor_nn_allocator_android;

// One ION allocation, CPU mapped and shareable by dma-buf descriptor.
class zor_nn_buffer_android : public zor_nn_buffer {
 public:
  zor_nn_buffer_android() = default;
  // Ends CPU access, leaves the allocator's list and frees the memory, as far as they exist.
  ~zor_nn_buffer_android() override;
  zor_nn_buffer_android(const zor_nn_buffer_android&) = delete;
  zor_nn_buffer_android& operator=(const zor_nn_buffer_android&) = delete;

  // Begins CPU access; the CPU address even when the synchronisation failed, null without memory.
  void* native() override;
  // Ends CPU access; 0, or -1 when it failed or there is no memory.
  int complete() override;

  // Allocates the memory: size rounded up to the power-of-two alignment, in 32 bits. Joins no
  // list. 0, or -1 with nothing kept.
  int init(unsigned int size, unsigned int alignment, unsigned int flags,
           zor_nn_allocator_android* allocator);
  // The memory record, null before a successful init.
  npu_memory_t* get_memory_object() { return mMemory; }

 private:
  npu_memory_t* mMemory = nullptr;
  zor_nn_allocator_android* mAllocator = nullptr;
  uint32_t mSyncFlags = 0;  // DMA_BUF_SYNC_* direction of CPU access
};

struct zor_nn_allocator_android : public zor_nn_allocator {
 public:
  zor_nn_allocator_android() = default;
  // Destroys every buffer still in the list.
  ~zor_nn_allocator_android() override;
  zor_nn_allocator_android(const zor_nn_allocator_android&) = delete;
  zor_nn_allocator_android& operator=(const zor_nn_allocator_android&) = delete;

  // Null after "Couldn't init NN buffer" when the alignment is not a power of two, the rounded
  // size needs more than 32 bits or the memory cannot be had.
  zor_nn_buffer* alloc(unsigned int size, unsigned int alignment, unsigned int flags) override;
  void free(zor_nn_buffer* buffer) override;

  void remove_from_list(zor_nn_buffer_android* buffer);
  // Live buffers in order of allocation.
  const std::vector<zor_nn_buffer_android*>& buffers() const { return mBuffers; }

 private:
  std::vector<zor_nn_buffer_android*> mBuffers;
};

#endif
