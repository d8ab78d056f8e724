// Host side of the device seam: device nodes and buffers go to the stand-ins, "/sys" files to the
// directory tests choose, everything else to the OS.
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "../../ioctl/npu_sys.h"
#include "sim_state.h"

namespace {

bool is_sysfs(const char* path) { return std::strncmp(path, "/sys/", 5) == 0; }

// Hands out an empty memfd, so the caller gets a real descriptor number that nothing else in the
// process holds. Membership in fds is what later sends its ioctls to the right simulator. An
// injected failure that carries no errno is reported as ENOENT.
int open_device(std::set<int>* fds, npu_sim_kind kind, const char* name) {
  int error_no = 0;
  int result = 0;
  if (sim_take_failure(kind, &error_no, &result)) {
    errno = error_no != 0 ? error_no : ENOENT;
    return -1;
  }
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd >= 0) fds->insert(fd);
  return fd;
}

}  // namespace

extern "C" int npu_sys_open(const char* path, int flags) {
  sim_scope scope;
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  std::lock_guard<std::recursive_mutex> g(sim().lock);
  if (std::strcmp(path, NPU_DEVICE_PATH) == 0) {
    return open_device(&sim().npu_fds, npu_sim_kind::open_npu, "kiv_npu");
  }
  if (std::strcmp(path, NPU_ION_DEVICE_PATH) == 0) {
    return open_device(&sim().ion_fds, npu_sim_kind::open_ion, "ion");
  }
  // Only paths that begin with "/sys/" are redirected. With no root chosen the file counts as
  // absent, so the host's own sysfs does not leak into a test.
  if (is_sysfs(path)) {
    std::string real = sim_sysfs_path(path);
    if (real.empty()) {
      errno = ENOENT;
      return -1;
    }
    return open(real.c_str(), flags);
  }
  return open(path, flags);
}

extern "C" int npu_sys_close(int fd) {
  sim_scope scope;
  std::lock_guard<std::recursive_mutex> g(sim().lock);
  // The number leaves all three sets before close, under the lock. After close the OS may give the
  // same number to an unrelated file, whose ioctls would then land in a simulator.
  sim().npu_fds.erase(fd);
  sim().ion_fds.erase(fd);
  sim().dma_bufs.erase(fd);
  return close(fd);
}

extern "C" int npu_sys_ioctl(int fd, unsigned long request, void* arg) {
  sim_scope scope;
  std::lock_guard<std::recursive_mutex> g(sim().lock);
  sim_state& s = sim();
  // The set that holds the descriptor picks the handler; a descriptor in none of them goes to the
  // OS. The handlers rely on the lock taken here.
  if (s.npu_fds.count(fd) != 0) return sim_npu_ioctl(request, arg);
  if (s.ion_fds.count(fd) != 0) return sim_ion_ioctl(request, arg);
  if (s.dma_bufs.count(fd) != 0) return sim_dma_buf_ioctl(fd, request, arg);
  return ioctl(fd, request, arg);
}

extern "C" void* npu_sys_mmap(void* addr, size_t length, int prot, int flags, int fd,
                              off_t offset) {
  sim_scope scope;
  {
    // The lock covers only the failure countdown and is released before the real mapping. Every
    // mmap through this function counts, whatever its descriptor.
    std::lock_guard<std::recursive_mutex> g(sim().lock);
    int error_no = 0;
    int result = 0;
    if (sim_take_failure(npu_sim_kind::mmap, &error_no, &result)) {
      errno = error_no != 0 ? error_no : ENOMEM;
      return MAP_FAILED;
    }
  }
  return mmap(addr, length, prot, flags, fd, offset);
}

extern "C" int npu_sys_munmap(void* addr, size_t length) { return munmap(addr, length); }

extern "C" int npu_sys_access(const char* path, int mode) {
  sim_scope scope;
  if (path != nullptr && is_sysfs(path)) {
    std::string real;
    {
      // The lock guards the configured root while the path is built; the file system call runs
      // without it.
      std::lock_guard<std::recursive_mutex> g(sim().lock);
      real = sim_sysfs_path(path);
    }
    if (real.empty()) {
      errno = ENOENT;
      return -1;
    }
    return access(real.c_str(), mode);
  }
  return access(path, mode);
}

extern "C" ssize_t npu_sys_read(int fd, void* buf, size_t count) { return read(fd, buf, count); }
