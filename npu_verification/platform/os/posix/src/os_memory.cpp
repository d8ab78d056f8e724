/*
 * Wraps heap and memory calls in status codes and keeps process-wide counters, which os_mem_alloc
 * and os_mem_free update and the profiler print reads. Relaxed atomics suffice because the
 * counters are plain tallies that order no other memory access.
 */
#include <stdlib.h>
#include <string.h>

#include "os_api.h"
#include "os_state.h"

os_mem_counters_t g_os_mem_counters = {0, 0, 0};

extern "C" os_sts_t os_mem_alloc(size_t size, void** out) {
  if (out == nullptr) {
    return OS_STS_INVALID_ARG;
  }
  *out = malloc(size);
  if (*out == nullptr) {
    return OS_STS_NO_MEMORY;
  }
  __atomic_fetch_add(&g_os_mem_counters.allocs, 1u, __ATOMIC_RELAXED);
  // Frees do not lower this total, and it wraps at 32 bits.
  __atomic_fetch_add(&g_os_mem_counters.bytes, static_cast<uint32_t>(size), __ATOMIC_RELAXED);
  return OS_STS_SUCCESS;
}

extern "C" os_sts_t os_mem_free(void* ptr) {
  if (ptr == nullptr) {
    return OS_STS_INVALID_ARG;
  }
  free(ptr);
  __atomic_fetch_add(&g_os_mem_counters.frees, 1u, __ATOMIC_RELAXED);
  return OS_STS_SUCCESS;
}

extern "C" os_sts_t os_mem_set(void* ptr, int value, size_t n) {
  if (ptr == nullptr) {
    return OS_STS_INVALID_ARG;
  }
  memset(ptr, value, n);
  return OS_STS_SUCCESS;
}

extern "C" os_sts_t os_mem_copy(void* dst, const void* src, size_t n) {
  if (dst == nullptr || src == nullptr) {
    return OS_STS_INVALID_ARG;
  }
  // memmove allows overlapping ranges, unlike the memcpy in os_memscpy.
  memmove(dst, src, n);
  return OS_STS_SUCCESS;
}

// Copies what fits and returns that count: 12 source bytes into a destination of 8 give 8.
extern "C" size_t os_memscpy(void* dst, size_t dst_size, const void* src, size_t src_size) {
  size_t n = dst_size < src_size ? dst_size : src_size;
  if (n > 0) {
    memcpy(dst, src, n);
  }
  return n;
}

extern "C" void os_mem_print_profiler_stats(void) {
  OS_LOG(OS_LOG_DEBUG, "%s: Number of alloc: %d, Number of free: %d", __func__,
         static_cast<int>(__atomic_load_n(&g_os_mem_counters.allocs, __ATOMIC_RELAXED)),
         static_cast<int>(__atomic_load_n(&g_os_mem_counters.frees, __ATOMIC_RELAXED)));
}
