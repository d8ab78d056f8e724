// ION on memfd: every allocation is a real descriptor that can be mapped; dma-buf synchronisation
// is checked and recorded.
#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "sim_state.h"

namespace {

int fail_with(int error_no) {
  errno = error_no;
  return -1;
}

int ion_alloc(npu_ion_allocation_t* r) {
  if (r->len == 0 || r->heap_id_mask == 0) return fail_with(EINVAL);
  // A finite heap: what the live buffers do not leave free is refused, as a device would.
  uint64_t used = 0;
  for (const auto& b : sim().dma_bufs) used += b.second;
  // Compares with the free space instead of adding len to used, which could overflow for a huge
  // len. The min keeps the subtraction from wrapping when the heap was shrunk: with size 4096 and
  // 8192 in use, 0 is free.
  if (r->len > sim().ion_heap_size - std::min(used, sim().ion_heap_size)) return fail_with(ENOMEM);
  int fd = memfd_create("ion_buffer", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (ftruncate(fd, static_cast<off_t>(r->len)) != 0) {
    // close may overwrite errno, so the reason ftruncate failed is saved first.
    int e = errno;
    close(fd);
    return fail_with(e);
  }
  // Registration makes the descriptor a dma-buf for the rest of the simulator: map_buf and
  // remote_mmap64 refuse descriptors not listed here and check sizes against this length.
  sim().dma_bufs[fd] = r->len;
  r->fd = fd;
  return 0;
}

// At least one of the read and write bits must be set, the end bit is optional, and any other bit
// is refused.
bool valid_sync_flags(uint64_t flags) {
  return (flags & ~static_cast<uint64_t>(DMA_BUF_SYNC_RW | DMA_BUF_SYNC_END)) == 0 &&
         (flags & DMA_BUF_SYNC_RW) != 0;
}

}  // namespace

int sim_ion_ioctl(unsigned long request, void* arg) {
  if (request != ION_IOC_ALLOC) return fail_with(ENOTTY);
  if (arg == nullptr) return fail_with(EFAULT);
  auto* r = static_cast<npu_ion_allocation_t*>(arg);
  // Recorded before the outcome is known, so refused allocations appear too, with the fields as
  // the caller sent them.
  sim().ion_allocations.push_back(*r);
  int error_no = 0;
  int result = 0;
  if (sim_take_failure(npu_sim_kind::ion_alloc, &error_no, &result)) {
    return error_no != 0 ? fail_with(error_no) : result;
  }
  return ion_alloc(r);
}

int sim_dma_buf_ioctl(int fd, unsigned long request, void* arg) {
  if (request != DMA_BUF_IOCTL_SYNC) return fail_with(ENOTTY);
  if (arg == nullptr) return fail_with(EFAULT);
  uint64_t flags = static_cast<const npu_dma_buf_sync_t*>(arg)->flags;
  int error_no = 0;
  int result = 0;
  // An injected failure replaces the flag check. If it carries a positive result, error_no stays 0
  // and that result is returned unchanged.
  if (!sim_take_failure(npu_sim_kind::dma_buf_sync, &error_no, &result)) {
    error_no = valid_sync_flags(flags) ? 0 : EINVAL;
  }
  if (error_no != 0) result = -1;
  sim().syncs.push_back({fd, flags, result});
  // Set last, because storing the record may allocate and disturb errno.
  if (result == -1) errno = error_no;
  return result;
}
