/*
 * Wraps C string functions and adds bounded copy and append, in-place replacement, and conversions
 * between numbers and text. The bounded pair follows the strlcpy convention: the result is the
 * length the full text would need, so a result of at least size means the text was cut.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "os_api.h"

extern "C" int os_str_snprintf(char* buf, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buf, size, format, args);
  va_end(args);
  return n;
}

extern "C" size_t os_str_len(const char* text) { return strlen(text); }

extern "C" size_t os_str_lcpy(char* dst, const char* src, size_t size) {
  size_t len = strlen(src);
  // A size of 0 writes nothing, and the test also keeps size - 1 from wrapping.
  if (size > 0) {
    size_t n = len < size - 1 ? len : size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
  }
  return len;
}

extern "C" size_t os_str_lcat(char* dst, const char* src, size_t size) {
  size_t dlen = strnlen(dst, size);
  // With no terminator within size bytes there is no room to append, so dst is left untouched and
  // the result still signals truncation.
  if (dlen == size) {
    return size + strlen(src);
  }
  // With "abc" in a 6-byte buffer, appending "defgh" leaves "abcde" and returns 3 + 5 = 8.
  return dlen + os_str_lcpy(dst + dlen, src, size - dlen);
}

extern "C" int os_str_cmp(const char* a, const char* b) { return strcmp(a, b); }
extern "C" int os_str_icmp(const char* a, const char* b) { return strcasecmp(a, b); }
extern "C" int os_str_ncmp(const char* a, const char* b, size_t n) { return strncmp(a, b, n); }
extern "C" int os_str_nicmp(const char* a, const char* b, size_t n) { return strncasecmp(a, b, n); }

extern "C" int os_str_isdigit(int c) { return (c >= '0' && c <= '9') ? 1 : 0; }

extern "C" int os_str_atoi(const char* text) { return atoi(text); }

extern "C" float os_str_atof(const char* text) { return static_cast<float>(atof(text)); }

extern "C" char* os_str_utoa(uint32_t value, char* buf, size_t size) {
  int n = snprintf(buf, size, "%u", value);
  return n > 0 ? buf : nullptr;
}

extern "C" char* os_str_itoa(int32_t value, char* buf, size_t size) {
  int n = snprintf(buf, size, "%d", value);
  return n > 0 ? buf : nullptr;
}

extern "C" os_sts_t os_str_itox(const uint32_t* value, char* buf, size_t size) {
  int n = snprintf(buf, size, "0x%x", *value);
  return n > 0 ? OS_STS_SUCCESS : OS_STS_INVALID_ARG;
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first two characters are the "0x" prefix and are never looked at.
extern "C" os_sts_t os_str_xtoi(const char* text, uint32_t* out) {
  if (text == nullptr || out == nullptr) {
    return OS_STS_INVALID_ARG;
  }
  size_t len = strlen(text);
  // For an empty string len - 1 wraps to the largest size_t, so one comparison covers both ends of
  // the range.
  if (len - 1 > 9) {  // empty, or more than "0x" and eight digits
    return OS_STS_INVALID_ARG;
  }
  *out = 0;
  uint32_t power = 1;
  // Walks back from the last digit, with its weight in power: "0x1F" adds 15 * 1, then 1 * 16,
  // giving 31. A text of one or two characters skips the loop and yields 0.
  for (size_t i = len; i > 2; --i) {
    int digit = hex_digit(text[i - 1]);
    if (digit < 0) {
      // By now *out may hold the sum of the digits further right, so it is meaningful only on
      // success.
      return OS_STS_INVALID_ARG;
    }
    *out += static_cast<uint32_t>(digit) * power;
    power <<= 4;
  }
  return OS_STS_SUCCESS;
}

extern "C" char* os_str_chr(const char* text, int c) { return const_cast<char*>(strchr(text, c)); }

extern "C" char* os_str_str(const char* text, const char* needle) {
  return const_cast<char*>(strstr(text, needle));
}

extern "C" char* os_str_tok(char* text, const char* delimiters, char** save) {
  return strtok_r(text, delimiters, save);
}

extern "C" char* os_str_replace(char* text, char from, char to) {
  if (text == nullptr) {
    return text;
  }
  // The pointer moves on before the next test, so replacing with '\0' still handles later matches.
  for (char* p = text; *p != '\0'; ++p) {
    if (*p == from) {
      *p = to;
    }
  }
  return text;
}
