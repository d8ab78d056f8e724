#ifndef ANDROID_LOG_H
#define ANDROID_LOG_H

/* The platform log as the device provides it. */

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Priorities of log entries. */
#define ANDROID_LOG_PRIO_VERBOSE 2
#define ANDROID_LOG_PRIO_DEBUG 3
#define ANDROID_LOG_PRIO_INFO 4
#define ANDROID_LOG_PRIO_WARN 5
#define ANDROID_LOG_PRIO_ERROR 6
#define ANDROID_LOG_PRIO_FATAL 7

int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

#ifdef __cplusplus
}
#endif

#endif
