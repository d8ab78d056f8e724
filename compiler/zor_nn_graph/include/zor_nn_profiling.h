#ifndef ZOR_NN_PROFILING_H
#define ZOR_NN_PROFILING_H

#include <cstdint>
#include <string>

#include "npu_export.h"

// Scope timer: on destruction logs "Time Take: %dms (%s)\n" at information level.
class NPU_EXPORT zor_nn_profiling {
 public:
  zor_nn_profiling();
  explicit zor_nn_profiling(bool enabled);
  explicit zor_nn_profiling(const std::string& name);
  // Without it a string literal would pick the bool constructor and log an empty name.
  explicit zor_nn_profiling(const char* name);
  virtual ~zor_nn_profiling();

  int get_duration_ms() const;

 private:
  int64_t mStart;  // steady clock, nanoseconds
  std::string mName;
  bool mEnabled;
};

#endif
