#ifndef OS_STATE_H
#define OS_STATE_H

/* Process-wide state of the OS layer, visible to the layer's sources and its tests. */

#include <stdint.h>

/* Any thread allocates and frees: the counters are only changed with atomic operations. */
struct os_mem_counters_t {
  uint32_t allocs;
  uint32_t frees;
  uint32_t bytes; /* running total of requested sizes */
};

extern uint32_t g_os_log_mask;
extern os_mem_counters_t g_os_mem_counters;

#endif
