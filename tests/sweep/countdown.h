#ifndef SWEEP_COUNTDOWN_H
#define SWEEP_COUNTDOWN_H

// Allocation countdowns linked into the sweep binary only: the replaced global allocation
// functions and the wrapped os_mem_alloc count their calls while armed and fail the chosen one.

#include <atomic>

struct countdown {
  std::atomic<bool> armed{false};
  std::atomic<unsigned long> calls{0};
  std::atomic<unsigned long> fail_at{0};  // 1 = the first call while armed; 0 none

  void arm(unsigned long nth) {
    calls = 0;
    fail_at = nth;
    armed = true;
  }
  // Calls seen since arm().
  unsigned long disarm() {
    armed = false;
    fail_at = 0;
    return calls;
  }
  // True when this call is the one to fail.
  bool take() {
    if (!armed.load(std::memory_order_relaxed)) return false;
    const unsigned long n = calls.fetch_add(1) + 1;
    return n == fail_at.load();
  }
};

extern countdown g_cxx_alloc;  // every form of operator new
extern countdown g_os_mem;     // os_mem_alloc

#endif
