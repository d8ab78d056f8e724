// The sweep binary's allocation functions: the throwing forms throw std::bad_alloc when the
// countdown fails them, the nothrow forms return null. os_mem_alloc is reached through the
// linker's symbol wrapping (-Wl,--wrap=os_mem_alloc), so the library carries no hook.
#include "countdown.h"

#include <cstdlib>
#include <new>

#include "npu_sim_control.h"
#include "os_api.h"

countdown g_cxx_alloc;
countdown g_os_mem;

namespace {

// A breakpoint here gives the backtrace of the allocation a case fails.
__attribute__((noinline)) bool failing() {
  asm volatile("");
  return true;
}

// The stand-ins play the kernel and the platform, which take nothing from the process's heap.
bool fails() { return !npu_sim_inside() && g_cxx_alloc.take() && failing(); }

void* plain(std::size_t size) {
  if (fails()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void* aligned(std::size_t size, std::align_val_t al) {
  if (fails()) return nullptr;
  void* p = nullptr;
  const std::size_t a =
      static_cast<std::size_t>(al) < sizeof(void*) ? sizeof(void*) : static_cast<std::size_t>(al);
  return posix_memalign(&p, a, size == 0 ? 1 : size) == 0 ? p : nullptr;
}

void* or_throw(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return or_throw(plain(n)); }
void* operator new[](std::size_t n) { return or_throw(plain(n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return plain(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return plain(n); }
void* operator new(std::size_t n, std::align_val_t a) { return or_throw(aligned(n, a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return or_throw(aligned(n, a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return aligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return aligned(n, a);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

extern "C" os_sts_t __real_os_mem_alloc(size_t size, void** out);
extern "C" os_sts_t __wrap_os_mem_alloc(size_t size, void** out) {
  if (g_os_mem.take()) {
    if (out != nullptr) *out = nullptr;
    return OS_STS_NO_MEMORY;
  }
  return __real_os_mem_alloc(size, out);
}
