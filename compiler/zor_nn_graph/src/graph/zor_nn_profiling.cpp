/*
 * Times a scope: construction stores a steady-clock reading and destruction logs the elapsed
 * milliseconds, if the object is enabled and the log level admits it. The steady clock does not
 * jump when the system time is changed.
 */
#include "zor_nn_profiling.h"

#include <chrono>

#include "zor_nn_float_cast.h"
#include "zor_nn_logging.h"

namespace {
int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

zor_nn_profiling::zor_nn_profiling() : mStart(steady_now_ns()), mEnabled(true) {}

zor_nn_profiling::zor_nn_profiling(bool enabled) : mStart(steady_now_ns()), mEnabled(enabled) {}

zor_nn_profiling::zor_nn_profiling(const std::string& name)
    : mStart(steady_now_ns()), mName(name), mEnabled(true) {}

// A null name becomes an empty one, since building a std::string from null is undefined.
zor_nn_profiling::zor_nn_profiling(const char* name)
    : mStart(steady_now_ns()), mName(name != nullptr ? name : ""), mEnabled(true) {}

zor_nn_profiling::~zor_nn_profiling() {
  // The line is information: below that level it would be dropped after the clock is read.
  if (!mEnabled || zor_nn_logging::level() < zor_nn_logging::LEVEL_INFO) return;
  zor_nn_logging::info("Time Take: %dms (%s)\n", get_duration_ms(), mName.c_str());
}

int zor_nn_profiling::get_duration_ms() const {
  const double elapsed = static_cast<double>(steady_now_ns() - mStart);
  // Goes through seconds: 2,500,000 ns gives 0.0025 s, then 2.5 ms before the integer conversion.
  return zor_nn_float_to_int<int>(elapsed / 1e9 * 1000.0);
}
