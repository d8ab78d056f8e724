/*
 * Offers error, warning and info output through static functions, so no object is needed. Each
 * level accepts a finished string, a format with one string, or a printf-style format with
 * variable arguments.
 */
#ifndef ZOR_NN_LOGGING_H
#define ZOR_NN_LOGGING_H

#include <string>

#include "npu_export.h"

// Facade over npu_log with the three fixed levels the compiler uses.
class NPU_EXPORT zor_nn_logging {
 public:
  static constexpr unsigned int LEVEL_ERROR = 1;
  static constexpr unsigned int LEVEL_WARN = 2;
  static constexpr unsigned int LEVEL_INFO = 3;

  static void error(const std::string& text);
  static void error(const char* format, const std::string& text);
  // A lone literal binds here, not to the std::string overload, so a % in it is read as a format
  // directive.
  static void error(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static void warn(const std::string& text);
  static void warn(const char* format, const std::string& text);
  static void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static void info(const std::string& text);
  static void info(const char* format, const std::string& text);
  static void info(const char* format, ...) __attribute__((format(printf, 1, 2)));

  static void set_level(unsigned int level);
  static unsigned int level();
};

#endif
