/*
 * Reads the monotonic clock, whose values suit measuring intervals but not telling the date, and
 * offers timestamp differences and microsecond sleeps.
 */
#include <time.h>
#include <unistd.h>

#include "os_api.h"

extern "C" int32_t os_get_timestamp(os_timestamp_t* ts) {
  struct timespec now;
  int rc = clock_gettime(CLOCK_MONOTONIC, &now);
  if (rc == 0 && ts != nullptr) {
    ts->sec = static_cast<uint32_t>(now.tv_sec);
    ts->nsec = static_cast<uint32_t>(now.tv_nsec);
  }
  return rc;
}

extern "C" int64_t os_get_timestamp_diff_us(os_timestamp_t t1, os_timestamp_t t2) {
  int64_t sec = static_cast<int64_t>(t2.sec) - static_cast<int64_t>(t1.sec);
  int64_t nsec = static_cast<int64_t>(t2.nsec) - static_cast<int64_t>(t1.nsec);
  // The nanosecond part may be negative: from 1.9 s to 2.1 s this is 1000000 - 800000 = 200000.
  return sec * 1000000 + nsec / 1000;
}

// Ignores the nanoseconds, so that same pair gives 1 second.
extern "C" int64_t os_get_timestamp_diff(os_timestamp_t t1, os_timestamp_t t2) {
  return static_cast<int64_t>(t2.sec) - static_cast<int64_t>(t1.sec);
}

extern "C" uint32_t os_timestamp_init(uint32_t x) { return x; }

extern "C" void os_busy_wait(uint32_t us) { usleep(us); }

extern "C" void os_sleep(uint32_t us) { usleep(us); }
