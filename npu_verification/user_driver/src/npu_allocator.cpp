// Compiler buffers over ION memory.

#include "npu_allocator.h"

#include <cstring>
#include <new>

#include "npu_kiv_abi.h"
#include "npu_network.h"
#include "npu_sys.h"
#include "os_api.h"

namespace {

// The request's flags word is 64 bits; the direction is passed sign-extended.
int dma_buf_sync(int32_t fd, uint32_t flags) {
  npu_dma_buf_sync_t sync;
  sync.flags = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(flags)));
  return npu_sys_ioctl(fd, DMA_BUF_IOCTL_SYNC, &sync);
}

}  // namespace

// The order is fixed: the closing sync needs the descriptor that npu_free_memory is given, and the
// npu_memory_t record goes last because it describes that memory. After a failed init there is
// nothing to undo.
zor_nn_buffer_android::~zor_nn_buffer_android() {
  if (mMemory != nullptr && dma_buf_sync(mMemory->fd, mSyncFlags | DMA_BUF_SYNC_END) != 0) {
    OS_LOG(OS_LOG_ERROR, "Failed DMA_BUF_IOCTL_SYNC end");
  }
  if (mAllocator != nullptr) mAllocator->remove_from_list(this);
  if (mMemory != nullptr) {
    npu_free_memory(mMemory);
    os_mem_free(mMemory);
    mMemory = nullptr;
  }
}

// Opens a CPU access that complete() closes. A failed sync is only logged and the address is still
// returned.
void* zor_nn_buffer_android::native() {
  if (mMemory == nullptr) return nullptr;
  if (dma_buf_sync(mMemory->fd, mSyncFlags) != 0)
    OS_LOG(OS_LOG_ERROR, "Failed DMA_BUF_IOCTL_SYNC start");
  return mMemory->cpu_address;
}

int zor_nn_buffer_android::complete() {
  if (mMemory == nullptr) return -1;
  if (dma_buf_sync(mMemory->fd, mSyncFlags | DMA_BUF_SYNC_END) != 0) {
    OS_LOG(OS_LOG_ERROR, "Failed DMA_BUF_IOCTL_SYNC end");
    return -1;
  }
  return 0;
}

// Works once per buffer. The members are set only after both allocations succeed, so a failed init
// leaves the object without memory or list membership.
int zor_nn_buffer_android::init(unsigned int size, unsigned int alignment, unsigned int flags,
                                zor_nn_allocator_android* allocator) {
  if (mMemory != nullptr) return -1;
  // Rounded in 64 bits: a size near 4 GiB must not wrap to a small buffer.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) return -1;
  // Rounds up to a multiple of the alignment, which must be a power of two for the mask to work:
  // 5000 with alignment 4096 gives 9095, masked to 8192.
  const uint64_t rounded =
      (static_cast<uint64_t>(size) + alignment - 1) & ~static_cast<uint64_t>(alignment - 1);
  if (rounded > UINT32_MAX) return -1;
  void* p = nullptr;
  if (os_mem_alloc(sizeof(npu_memory_t), &p) != OS_STS_SUCCESS || p == nullptr) return -1;
  npu_memory_t* m = static_cast<npu_memory_t*>(p);
  std::memset(m, 0, sizeof *m);
  m->size = static_cast<uint32_t>(rounded);
  if (npu_alloc_memory(m) != NPU_STS_SUCCESS) {
    os_mem_free(m);
    return -1;
  }
  mMemory = m;
  mAllocator = allocator;
  // Flags outside this range do not fail the call; the buffer is kept with sync flags 0.
  if (flags >= DMA_BUF_SYNC_READ && flags <= DMA_BUF_SYNC_RW) {
    mSyncFlags = flags;
  } else {
    OS_LOG(OS_LOG_ERROR, "Unknown flags specified");
    mSyncFlags = 0;
  }
  return 0;
}

zor_nn_allocator_android::~zor_nn_allocator_android() {
  // Takes the front each time because the buffer's destructor erases it from this same list, which
  // would invalidate an iterator.
  while (!mBuffers.empty()) {
    zor_nn_buffer_android* b = mBuffers.front();
    delete b;
    // A buffer that did not find itself in the list must not be destroyed twice.
    if (!mBuffers.empty() && mBuffers.front() == b) mBuffers.erase(mBuffers.begin());
  }
}

zor_nn_buffer* zor_nn_allocator_android::alloc(unsigned int size, unsigned int alignment,
                                               unsigned int flags) {
  bool room = true;
  try {
    // Room first, so that a buffer that has its memory always finds its place in the list.
    mBuffers.reserve(mBuffers.size() + 1);
  } catch (const std::bad_alloc&) {
    room = false;
  }
  zor_nn_buffer_android* b = room ? new (std::nothrow) zor_nn_buffer_android() : nullptr;
  if (b == nullptr || b->init(size, alignment, flags, this) != 0) {
    OS_LOG(OS_LOG_ERROR, "Couldn't init NN buffer");
    // Covers both failures: deleting null does nothing, and a buffer whose init failed has no
    // allocator and so does not look for itself in the list.
    delete b;
    return nullptr;
  }
  mBuffers.push_back(b);
  return b;
}

// The list is not touched here, since the buffer's destructor removes its own entry. Null is
// accepted.
void zor_nn_allocator_android::free(zor_nn_buffer* buffer) { delete buffer; }

void zor_nn_allocator_android::remove_from_list(zor_nn_buffer_android* buffer) {
  for (auto it = mBuffers.begin(); it != mBuffers.end(); ++it) {
    if (*it == buffer) {
      // Drops the pointer only; the caller is already destroying the buffer.
      mBuffers.erase(it);
      return;
    }
  }
  OS_LOG(OS_LOG_ERROR, "Couldn't find buffer in list");
}

npu_sts_t npu_allocator_init(zor_nn_allocator_android** out) {
  if (out == nullptr) return NPU_STS_INVALID_PARAM;
  *out = new (std::nothrow) zor_nn_allocator_android();
  return *out != nullptr ? NPU_STS_SUCCESS : NPU_STS_NO_MEMORY;
}

npu_sts_t npu_allocator_deinit(zor_nn_allocator_android* allocator) {
  // Also destroys the buffers still in the list, so pointers handed out by alloc end here.
  delete allocator;
  return NPU_STS_SUCCESS;
}
