/*
 * Gives driver code one C interface to platform services, so that callers need not use the
 * system's own calls directly. Many calls return a status and pass their result through an out
 * pointer, while the string and time helpers mostly return the value itself. Mutexes, memory and
 * streams follow a pairing rule: what create, alloc or open hands out goes back through destroy,
 * free or close.
 */
#ifndef OS_API_H
#define OS_API_H

/* The driver's thin OS layer: logging, time, mutexes, counted memory, strings and files.
 * Statuses are the layer's own small unsigned numbers (OS_STS_*). */

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "npu_export.h"

NPU_EXTERN_C_BEGIN

typedef uint32_t os_sts_t;

/* Success is zero, so a plain comparison with 0 works. The numbers are not contiguous, so they
   cannot index a table directly. */
#define OS_STS_SUCCESS 0u
#define OS_STS_INVALID_ARG 1u
#define OS_STS_FILE_OP_FAILED 2u
#define OS_STS_NO_MEMORY 5u
#define OS_STS_MUTEX_FAILED 6u
#define OS_STS_FILE_OPEN_FAILED 10u

/* Log level bits. */
#define OS_LOG_FATAL 1
/* Levels are single bits and can be combined in a mask: error and warning together are 2 | 4 = 6. */
#define OS_LOG_ERROR 2
#define OS_LOG_WARNING 4
#define OS_LOG_INFO 8
#define OS_LOG_DEBUG 16
#define OS_LOG_VERBOSE 32

/* 0x0F is 1 + 2 + 4 + 8, so fatal, error, warning and info are in the mask while debug (16) and
   verbose (32) are not. */
#define OS_LOG_DEFAULT_MASK 0x0Fu
#define OS_LOG_TAG "npu_user_driver"

/* Logs at a level bit with the caller's file and line. */
#define OS_LOG(level, ...) os_log(0, (level), __FILE__, __LINE__, __VA_ARGS__)
/* Differs from OS_LOG only in passing 1 for force. The format string is the first variadic
   argument, so it must be given. */
#define OS_LOG_FORCED(level, ...) os_log(1, (level), __FILE__, __LINE__, __VA_ARGS__)

/* The attribute makes GCC and Clang check the arguments from the sixth on against the format in
   the fifth. */
NPU_EXPORT void os_log(int32_t force, int32_t level, const char* file, int32_t line,
                       const char* format, ...) __attribute__((format(printf, 5, 6)));
/* Replaces no single level but takes a whole mask; the fuzzers pass 0, which has no level bit set. */
NPU_EXPORT void os_log_set_mask(uint32_t mask);

/* Monotonic time stamp. */
typedef struct os_timestamp {
  uint32_t sec;
  uint32_t nsec;
} os_timestamp_t;

NPU_EXPORT int32_t os_get_timestamp(os_timestamp_t* ts);
/* Needs 64 bits: the full range of sec is about 4.3e15 microseconds. */
NPU_EXPORT int64_t os_get_timestamp_diff_us(os_timestamp_t t1, os_timestamp_t t2);
NPU_EXPORT int64_t os_get_timestamp_diff(os_timestamp_t t1, os_timestamp_t t2);
NPU_EXPORT uint32_t os_timestamp_init(uint32_t x);
NPU_EXPORT void os_busy_wait(uint32_t us);
NPU_EXPORT void os_sleep(uint32_t us);

/* Mutexes: the handle is an opaque pointer owned by the caller. */
typedef void* os_mutex_t;

NPU_EXPORT os_sts_t os_mutex_create(os_mutex_t* handle);
/* Takes the handle by value, so the caller's variable still holds the old pointer afterwards and
   must not be used again. */
NPU_EXPORT os_sts_t os_mutex_destroy(os_mutex_t handle);
NPU_EXPORT os_sts_t os_mutex_lock(os_mutex_t handle);
NPU_EXPORT os_sts_t os_mutex_unlock(os_mutex_t handle);

/* Counted memory. */
NPU_EXPORT os_sts_t os_mem_alloc(size_t size, void** out);
/* Also releases memory the driver hands to callers, such as the records the UBO fuzzer gets from
   its lookup by encoded id. */
NPU_EXPORT os_sts_t os_mem_free(void* ptr);
NPU_EXPORT os_sts_t os_mem_set(void* ptr, int value, size_t n);
NPU_EXPORT os_sts_t os_mem_copy(void* dst, const void* src, size_t n);
NPU_EXPORT size_t os_memscpy(void* dst, size_t dst_size, const void* src, size_t src_size);
NPU_EXPORT void os_mem_print_profiler_stats(void);

/* Strings. */
NPU_EXPORT int os_str_snprintf(char* buf, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
NPU_EXPORT size_t os_str_len(const char* text);
NPU_EXPORT size_t os_str_lcpy(char* dst, const char* src, size_t size);
NPU_EXPORT size_t os_str_lcat(char* dst, const char* src, size_t size);
NPU_EXPORT int os_str_cmp(const char* a, const char* b);
NPU_EXPORT int os_str_icmp(const char* a, const char* b);
NPU_EXPORT int os_str_ncmp(const char* a, const char* b, size_t n);
NPU_EXPORT int os_str_nicmp(const char* a, const char* b, size_t n);
NPU_EXPORT int os_str_isdigit(int c);
NPU_EXPORT int os_str_atoi(const char* text);
NPU_EXPORT float os_str_atof(const char* text);
NPU_EXPORT char* os_str_utoa(uint32_t value, char* buf, size_t size);
NPU_EXPORT char* os_str_itoa(int32_t value, char* buf, size_t size);
/* Unlike os_str_utoa and os_str_itoa, takes the value by pointer and returns a status, not the
   buffer. */
NPU_EXPORT os_sts_t os_str_itox(const uint32_t* value, char* buf, size_t size);
NPU_EXPORT os_sts_t os_str_xtoi(const char* text, uint32_t* out);
NPU_EXPORT char* os_str_chr(const char* text, int c);
NPU_EXPORT char* os_str_str(const char* text, const char* needle);
/* The position between calls is kept in the caller's save pointer, as with strtok_r. */
NPU_EXPORT char* os_str_tok(char* text, const char* delimiters, char** save);
NPU_EXPORT char* os_str_replace(char* text, char from, char to);

/* Files: buffered platform streams. Seek origins: */
#define OS_SEEK_CUR 0
/* These values differ from the usual stdio ones, where SEEK_SET is 0: passing that here would mean
   OS_SEEK_CUR. Use the OS_SEEK_* names with os_file_seek. */
#define OS_SEEK_END 1
#define OS_SEEK_SET 2

NPU_EXPORT extern const char* os_sep;

NPU_EXPORT os_sts_t os_file_open(FILE** out, const char* path, const char* mode);
NPU_EXPORT os_sts_t os_file_close(FILE* stream);
NPU_EXPORT os_sts_t os_file_set_position(FILE* stream, uint32_t offset);
NPU_EXPORT os_sts_t os_file_get_position(FILE* stream, uint32_t* out);
NPU_EXPORT os_sts_t os_file_tell(FILE* stream, uint32_t* out);
/* The offset is signed, so one call moves at most 2 GiB either way, whereas os_file_set_position
   takes an unsigned offset up to 4 GiB. */
NPU_EXPORT os_sts_t os_file_seek(FILE* stream, int32_t offset, uint32_t origin);
NPU_EXPORT os_sts_t os_file_read(FILE* stream, void* buf, size_t elem_size, size_t count,
                                 uint32_t* read);
NPU_EXPORT os_sts_t os_file_write(FILE* stream, const void* buf, size_t elem_size, size_t count,
                                  uint32_t* written);
NPU_EXPORT int os_file_eof(FILE* stream);
NPU_EXPORT os_sts_t os_file_error(void);
/* Takes the address of the stream variable, unlike os_file_read, which takes the stream itself. */
NPU_EXPORT char* os_file_fgets(char* buf, int size, FILE** stream);
NPU_EXPORT const char* os_file_get_sep(void);
NPU_EXPORT os_sts_t os_file_remove(const char* path);

NPU_EXTERN_C_END

#endif
