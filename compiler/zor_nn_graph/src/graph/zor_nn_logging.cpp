/*
 * Sends messages to the shared npu_log object at error, warning or info level. Each level has
 * three forms: a finished string, a format with one string, and a format with a variable argument
 * list. A call with just a literal picks the variadic form, so that literal is passed on as a
 * format.
 */
#include "zor_nn_logging.h"

#include <cstdarg>

#include "npu_log.h"

void zor_nn_logging::error(const std::string& text) {
  npu_log::get_singleton()->print(LEVEL_ERROR, text);
}

// Takes the std::string for %s directly, as a class object cannot portably travel through the
// variadic form below.
void zor_nn_logging::error(const char* format, const std::string& text) {
  npu_log::get_singleton()->print(LEVEL_ERROR, format, text);
}

void zor_nn_logging::error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  npu_log::get_singleton()->print(LEVEL_ERROR, format, args);
  va_end(args);
}

void zor_nn_logging::warn(const std::string& text) {
  npu_log::get_singleton()->print(LEVEL_WARN, text);
}

void zor_nn_logging::warn(const char* format, const std::string& text) {
  npu_log::get_singleton()->print(LEVEL_WARN, format, text);
}

void zor_nn_logging::warn(const char* format, ...) {
  va_list args;
  va_start(args, format);
  npu_log::get_singleton()->print(LEVEL_WARN, format, args);
  va_end(args);
}

void zor_nn_logging::info(const std::string& text) {
  npu_log::get_singleton()->print(LEVEL_INFO, text);
}

void zor_nn_logging::info(const char* format, const std::string& text) {
  npu_log::get_singleton()->print(LEVEL_INFO, format, text);
}

void zor_nn_logging::info(const char* format, ...) {
  va_list args;
  va_start(args, format);
  npu_log::get_singleton()->print(LEVEL_INFO, format, args);
  va_end(args);
}

void zor_nn_logging::set_level(unsigned int level) { npu_log::set_level(level); }

unsigned int zor_nn_logging::level() { return npu_log::get_singleton()->level(); }
