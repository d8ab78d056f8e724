/*
 * Prints a message to standard output and to the Android log when its level shares a bit with the
 * process-wide mask; force equal to 1 skips that test.
 */
#include <stdarg.h>
#include <stdio.h>

#include "android_log.h"
#include "os_api.h"
#include "os_state.h"

uint32_t g_os_log_mask = OS_LOG_DEFAULT_MASK;

extern "C" void os_log(int32_t force, int32_t level, const char* file, int32_t line,
                       const char* format, ...) {
  if (force != 1 && (g_os_log_mask & static_cast<uint32_t>(level)) == 0) {
    return;
  }
  if (level == OS_LOG_FATAL) {
    printf("\n***Fatal Error Below, File: %s, Line: %d:\n", file, line);
    __android_log_print(ANDROID_LOG_PRIO_ERROR, OS_LOG_TAG,
                        "\n*** Severe Error Below, File: %s, Line: %d\n", file, line);
  }
  va_list args;
  va_start(args, format);
  // vprintf uses up args, so the second output needs a copy taken before it runs.
  va_list copy;
  va_copy(copy, args);
  vprintf(format, args);
  __android_log_vprint(ANDROID_LOG_PRIO_ERROR, OS_LOG_TAG, format, copy);
  va_end(copy);
  va_end(args);
  putchar('\n');
}

extern "C" void os_log_set_mask(uint32_t mask) { g_os_log_mask = mask; }
