/*
 * Writes log lines to standard output through one process-wide object. The print overloads first
 * compare the level with an atomic threshold, then take a shared mutex to format and write, so
 * lines from different threads do not mix.
 */
#include "npu_log.h"

#include <cstdio>
#include <cstring>
#include <mutex>

npu_log* npu_log::mSingleton = nullptr;
// Larger numbers are more verbose: with 2, levels 0 to 2 are printed and 3 is dropped.
std::atomic<unsigned int> npu_log::mLogLevel{2};

namespace {
// Guards the shared formatting buffer and the write that follows it: worker threads log too.
std::mutex& logger_mutex() {
  static std::mutex m;
  return m;
}
std::once_flag singleton_once;
}  // namespace

npu_log* npu_log::get_singleton() {
  std::call_once(singleton_once, [] {
    // Lives until the process ends; later log calls from static destructors stay valid.
    mSingleton = new npu_log();
  });
  return mSingleton;
}

// The caller must hold logger_mutex(), because mBuffer is shared. Text longer than BUFFER_SIZE - 1
// bytes is cut.
void npu_log::write_buffer() {
  mBuffer[BUFFER_SIZE - 1] = '\0';
  std::fwrite(mBuffer, 1, std::strlen(mBuffer), stdout);
  std::fputc('\n', stdout);
}

void npu_log::print(unsigned int level, const std::string& text) {
  if (level > mLogLevel) return;
  std::lock_guard<std::mutex> lock(logger_mutex());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Takes no lock itself: the va_list overload locks, and the mutex is not recursive.
void npu_log::print(unsigned int level, const char* format, ...) {
  if (level > mLogLevel) return;
  va_list args;
  va_start(args, format);
  print(level, format, args);
  va_end(args);
}

void npu_log::print(unsigned int level, const char* format, const std::string& text) {
  if (level > mLogLevel) return;
  std::lock_guard<std::mutex> lock(logger_mutex());
  std::snprintf(mBuffer, BUFFER_SIZE, format ? format : "", text.c_str());
  write_buffer();
}

void npu_log::print(unsigned int level, const char* format, va_list& args) {
  if (level > mLogLevel) return;
  std::lock_guard<std::mutex> lock(logger_mutex());
  std::vsnprintf(mBuffer, BUFFER_SIZE, format ? format : "", args);
  write_buffer();
}

// Has no level argument, so the text is written whatever the threshold.
npu_log& npu_log::operator<<(const std::string& text) {
  std::lock_guard<std::mutex> lock(logger_mutex());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return *this;
}

void npu_log::set_level(unsigned int level) { mLogLevel = level; }

unsigned int npu_log::level() const { return mLogLevel; }
