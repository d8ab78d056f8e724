// ION allocation with its counters, and CPU copies under dma-buf synchronisation.

#include "npu_ion.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cstring>
#include <mutex>

#include "npu_kiv_abi.h"
#include "npu_sys.h"
#include "os_api.h"

namespace {

// Process-wide ION state: 0 while closed, negative after a failed open (which then sticks).
int32_t g_ion_fd = 0;
// The four totals only grow and serve the profiler output. The byte totals are 32 bits wide and
// wrap: 3 GiB followed by 2 GiB reads as 1 GiB.
uint32_t g_alloc_count = 0;
uint32_t g_free_count = 0;
uint32_t g_bytes_allocated = 0;
uint32_t g_bytes_freed = 0;
// Unlike the totals, this one steers behaviour: when it falls to zero, the ION device is closed.
uint32_t g_live_buffers = 0;
// Buffers are allocated and freed from client threads without the driver mutex: the device
// descriptor and the counters that decide when it closes are guarded here.
std::mutex g_ion_mutex;

// Keeps the low 32 bits for log lines only: 0x7f12345678 is shown as 0x12345678.
uint32_t addr32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Hands back the raw ioctl result, without turning errno into a driver status.
int dma_buf_sync(int32_t fd, uint64_t flags) {
  npu_dma_buf_sync_t sync;
  sync.flags = flags;
  return npu_sys_ioctl(fd, DMA_BUF_IOCTL_SYNC, &sync);
}

// Copies under synchronisation of sync_fd (none when negative); failures are only logged.
void synced_copy(void* dst, const void* src, uint32_t size, int32_t sync_fd, uint64_t access,
                 const char* start_failed, const char* end_failed) {
  if (sync_fd >= 0 && dma_buf_sync(sync_fd, access) != 0) OS_LOG(OS_LOG_ERROR, "%s", start_failed);
  std::memcpy(dst, src, size);
  // The end call repeats the access bits of the start: a write starts with 2 and ends with 2 | 4 =
  // 6, a read starts with 1 and ends with 5. It is issued even if the start failed.
  if (sync_fd >= 0 && dma_buf_sync(sync_fd, access | DMA_BUF_SYNC_END) != 0)
    OS_LOG(OS_LOG_ERROR, "%s", end_failed);
}

}  // namespace

extern "C" {

npu_sts_t npu_ion_malloc(uint32_t size, void** cpu_address, int32_t* fd, uint32_t fixed_address) {
  (void)fixed_address;
  // Held until the counters are updated. Otherwise a concurrent free of the last live buffer could
  // close the device between the open and the allocation request.
  std::lock_guard<std::mutex> g(g_ion_mutex);
  // Opens on the first allocation, and again after npu_ion_free has closed the device and reset
  // the descriptor to 0.
  if (g_ion_fd == 0) g_ion_fd = npu_sys_open(NPU_ION_DEVICE_PATH, O_RDONLY);
  if (g_ion_fd < 0) {
    OS_LOG(OS_LOG_ERROR, "Failed ION Open device");
    return NPU_STS_NO_MEMORY;
  }
  npu_ion_allocation_t req;
  std::memset(&req, 0, sizeof req);
  req.len = size;
  req.heap_id_mask = NPU_ION_HEAP_MASK;
  req.flags = NPU_ION_FLAG_CACHED;
  const int rc = npu_sys_ioctl(g_ion_fd, ION_IOC_ALLOC, &req);
  if (rc != 0) {
    OS_LOG(OS_LOG_ERROR, "npu_ion_malloc: ioctl ION_IOC_ALLOC failed with rc:%d size:%d", rc,
           static_cast<int>(size));
    return NPU_STS_NO_MEMORY;
  }
  *fd = req.fd;
  void* p = npu_sys_mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, req.fd, 0);
  if (p == MAP_FAILED) {
    OS_LOG(OS_LOG_ERROR, "npu_ion_malloc: mmap failure\n");
    // The buffer descriptor would leak without this close. *fd has already been written by now, so
    // callers must go by the status and not by the descriptor.
    npu_sys_close(req.fd);
    return NPU_STS_NO_MEMORY;
  }
  *cpu_address = p;
  OS_LOG(OS_LOG_VERBOSE,
         "Userspace Memory Operation: npu_ion_malloc created user-va 0x%x, FD: %d size %d",
         addr32(p), req.fd, static_cast<int>(size));
  // Counted only once both the allocation and the mapping have succeeded, so a failed call needs
  // no matching npu_ion_free.
  ++g_alloc_count;
  ++g_live_buffers;
  g_bytes_allocated += size;
  return 0;
}

// Takes the address, size and descriptor of one successful npu_ion_malloc. The size matters twice:
// it sets the range to unmap and is added to the freed total.
void npu_ion_free(void* cpu_address, uint32_t size, int32_t fd) {
  // A failed unmap is only logged; the descriptor is still closed and the buffer still counted as
  // freed.
  if (npu_sys_munmap(cpu_address, size) != 0) {
    OS_LOG(OS_LOG_DEBUG,
           "Userspace Memory Operation: Was unable to munmap src: 0x%x, FD: %d size: %d\n",
           addr32(cpu_address), fd, static_cast<int>(size));
  }
  npu_sys_close(fd);
  std::lock_guard<std::mutex> g(g_ion_mutex);
  ++g_free_count;
  g_bytes_freed += size;
  // A stray free must not wrap the live count and keep the device open for ever.
  if (g_live_buffers > 0 && --g_live_buffers == 0 && g_ion_fd > 0) {
    // Reached when the live count drops from 1 to 0; going from 2 to 1 leaves the device open. The
    // 0 stored next makes the following allocation reopen it.
    npu_sys_close(g_ion_fd);
    g_ion_fd = 0;
  }
  OS_LOG(OS_LOG_VERBOSE, "Userspace Memory Operation: npu_ion_free src: 0x%x, FD: %d\n",
         addr32(cpu_address), fd);
}

void npu_ion_write(void* dst, int32_t fd, const void* src, uint32_t size, uint32_t sync) {
  OS_LOG(OS_LOG_VERBOSE,
         "Userspace Memory Operation: npu_ion_write dst: %pK, src: %pK FD: %d size %d", dst, src,
         fd, static_cast<int>(size));
  // A zero sync becomes descriptor -1, which synced_copy takes as a plain copy.
  synced_copy(dst, src, size, sync ? fd : -1, DMA_BUF_SYNC_WRITE, "Failed DMA_BUF_IOCTL_SYNC start",
              "Failed DMA_BUF_IOCTL_SYNC end");
}

void npu_ion_read(const void* src, int32_t fd, void* dst, uint32_t size, uint32_t sync) {
  OS_LOG(OS_LOG_VERBOSE,
         "Userspace Memory Operation: npu_ion_read src: %pK, dst: %pK FD: %d size: %d", src, dst,
         fd, static_cast<int>(size));
  synced_copy(dst, src, size, sync ? fd : -1, DMA_BUF_SYNC_READ,
              "Failed first DMA_BUF_IOCTL_SYNC start", "Failed first DMA_BUF_IOCTL_SYNC end");
}

// Unlike the copy helpers, this reports failure to the caller. A successful start is to be paired
// with npu_ion_end_sync on the same descriptor once CPU access is over.
int32_t npu_ion_start_sync(int32_t fd) {
  OS_LOG(OS_LOG_VERBOSE, "Userspace Memory Operation: npu_ion_start_sync FD: %d", fd);
  const int rc = dma_buf_sync(fd, DMA_BUF_SYNC_RW);
  if (rc != 0) OS_LOG(OS_LOG_ERROR, "Failed DMA_BUF_IOCTL_SYNC start");
  return rc;
}

int32_t npu_ion_end_sync(int32_t fd) {
  OS_LOG(OS_LOG_VERBOSE, "Userspace Memory Operation: npu_ion_end_sync FD: %d", fd);
  const int rc = dma_buf_sync(fd, DMA_BUF_SYNC_RW | DMA_BUF_SYNC_END);
  if (rc != 0) OS_LOG(OS_LOG_ERROR, "Failed DMA_BUF_IOCTL_SYNC end");
  return rc;
}

void npu_ion_print_profiler_stats(void) {
  uint32_t allocs, frees, allocated, freed;
  {
    // Other threads allocate and free while the device closes.
    std::lock_guard<std::mutex> g(g_ion_mutex);
    // The four values are taken under one lock, so they belong to the same moment, and the logging
    // runs after it is released.
    allocs = g_alloc_count;
    frees = g_free_count;
    allocated = g_bytes_allocated;
    freed = g_bytes_freed;
  }
  OS_LOG(OS_LOG_DEBUG, "%s: Number of alloc: %d, Number of free: %d",
         "npu_ion_print_profiler_stats", static_cast<int>(allocs), static_cast<int>(frees));
  OS_LOG(OS_LOG_DEBUG, "%s: Total alloc size: %d, Total free size: %d",
         "npu_ion_print_profiler_stats", static_cast<int>(allocated), static_cast<int>(freed));
}

int32_t is_smmu_enabled(void) { return 1; }

void npu_ion_copy_buf(void* dst, const void* src, uint32_t ignored, uint32_t size) {
  (void)ignored;
  // No cache synchronisation happens here, and the two ranges must not overlap.
  std::memcpy(dst, src, size);
}

void npu_ion_set_target_mode(uint32_t mode) { (void)mode; }

}  // extern "C"
