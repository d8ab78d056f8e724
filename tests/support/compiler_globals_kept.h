#ifndef COMPILER_GLOBALS_KEPT_H
#define COMPILER_GLOBALS_KEPT_H

#include <cstdint>

#include "zor_nn_logging.h"
#include "zor_nn_target_base.h"

// A compilation sets process-wide values (the log level from its property, the alignment its
// custom operations raise) that only the next compilation resets: tests that compile put them
// back, so the tests after them in one process start from what they found.
class compiler_globals_kept {
 public:
  compiler_globals_kept()
      : m_level(zor_nn_logging::level()), m_alignment(ZOR_NN_HW_MEM_ALIGNMENT) {}
  ~compiler_globals_kept() {
    zor_nn_logging::set_level(m_level);
    ZOR_NN_HW_MEM_ALIGNMENT = m_alignment;
  }
  compiler_globals_kept(const compiler_globals_kept&) = delete;
  compiler_globals_kept& operator=(const compiler_globals_kept&) = delete;

 private:
  unsigned int m_level;
  uint32_t m_alignment;
};

#endif
