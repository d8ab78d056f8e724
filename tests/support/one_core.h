#ifndef TESTS_SUPPORT_ONE_CORE_H
#define TESTS_SUPPORT_ONE_CORE_H

#if defined(__linux__)
#include <sched.h>

// Pins the calling thread to the first core it may run on, for the scope; the affinity it had is
// put back at the end. `pinned` is false when the affinity could not be read or set.
class one_core {
 public:
  one_core() {
    if (sched_getaffinity(0, sizeof(before_), &before_) != 0) return;
    int core = 0;
    while (core < CPU_SETSIZE && !CPU_ISSET(core, &before_)) ++core;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    pinned = core < CPU_SETSIZE && sched_setaffinity(0, sizeof(one), &one) == 0;
  }
  ~one_core() {
    if (pinned) sched_setaffinity(0, sizeof(before_), &before_);
  }
  one_core(const one_core&) = delete;
  one_core& operator=(const one_core&) = delete;

  bool pinned = false;

 private:
  cpu_set_t before_;
};
#endif

#endif
