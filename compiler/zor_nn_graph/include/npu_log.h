#ifndef NPU_LOG_H
#define NPU_LOG_H

#include <atomic>
#include <cstdarg>
#include <string>

#include "npu_export.h"

// Process-wide, level-filtered logger of the compiler. Messages go to standard output; a message
// is written when its level (1 error, 2 warning, 3 information) is at most the current level.
class NPU_EXPORT npu_log {
 public:
  static constexpr unsigned int BUFFER_SIZE = 256;

  static npu_log* get_singleton();

  // Writes the text and a newline, then flushes.
  void print(unsigned int level, const std::string& text);
  // printf-style; the result is cut to BUFFER_SIZE - 1 characters; no flush.
  void print(unsigned int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void print(unsigned int level, const char* format, const std::string& text);
  void print(unsigned int level, const char* format, va_list& args);

  // Writes whatever the current level.
  npu_log& operator<<(const std::string& text);

  static void set_level(unsigned int level);
  unsigned int level() const;

 private:
  npu_log() {}
  npu_log(const npu_log&) {}
  npu_log& operator=(const npu_log&) { return *this; }

  void write_buffer();

  char mBuffer[BUFFER_SIZE];

  static npu_log* mSingleton;
  // Set by any compiler on any thread (clients compile side by side) and read by every log call.
  static std::atomic<unsigned int> mLogLevel;
};

#endif
