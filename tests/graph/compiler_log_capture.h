#ifndef TESTS_COMPILER_LOG_CAPTURE_H
#define TESTS_COMPILER_LOG_CAPTURE_H

#include <gtest/gtest.h>

#include <string>

#include "zor_nn_logging.h"

// Runs f with the compiler log level set to `level` and returns what the compiler logger wrote
// to standard output meanwhile; the previous level is restored.
template <typename F>
std::string compiler_log_of(F f, unsigned int level = 2) {
  const unsigned int saved = zor_nn_logging::level();
  zor_nn_logging::set_level(level);
  testing::internal::CaptureStdout();
  f();
  std::string out = testing::internal::GetCapturedStdout();
  zor_nn_logging::set_level(saved);
  return out;
}

// Number of non-overlapping occurrences of `needle` in `hay`.
inline int count_of(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos;
       pos = hay.find(needle, pos + needle.size()))
    ++n;
  return n;
}

#endif
