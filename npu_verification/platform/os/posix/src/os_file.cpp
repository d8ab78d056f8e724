/*
 * Puts stdio streams behind the OS layer's status codes. A stream comes from os_file_open, passes
 * through the position, read and write calls, and ends in os_file_close. Apart from the out
 * pointer of os_file_open and the count pointers of read and write, pointers are used unchecked,
 * so callers must pass valid ones.
 */
#include <stdio.h>

#include "os_api.h"

const char* os_sep = "/";

extern "C" os_sts_t os_file_open(FILE** out, const char* path, const char* mode) {
  if (out == nullptr) {
    return OS_STS_INVALID_ARG;
  }
  *out = fopen(path, mode);
  return *out != nullptr ? OS_STS_SUCCESS : OS_STS_FILE_OPEN_FAILED;
}

extern "C" os_sts_t os_file_close(FILE* stream) {
  return fclose(stream) == 0 ? OS_STS_SUCCESS : OS_STS_FILE_OP_FAILED;
}

extern "C" os_sts_t os_file_set_position(FILE* stream, uint32_t offset) {
  return fseek(stream, static_cast<long>(offset), SEEK_SET) == 0 ? OS_STS_SUCCESS
                                                                 : OS_STS_FILE_OP_FAILED;
}

// On failure *out keeps its old value.
extern "C" os_sts_t os_file_get_position(FILE* stream, uint32_t* out) {
  long pos = ftell(stream);
  if (pos < 0) {
    return OS_STS_FILE_OP_FAILED;
  }
  *out = static_cast<uint32_t>(pos);
  return OS_STS_SUCCESS;
}

extern "C" os_sts_t os_file_tell(FILE* stream, uint32_t* out) {
  long pos = ftell(stream);
  *out = static_cast<uint32_t>(pos);
  return pos < 0 ? OS_STS_FILE_OP_FAILED : OS_STS_SUCCESS;
}

extern "C" os_sts_t os_file_seek(FILE* stream, int32_t offset, uint32_t origin) {
  // Indexed by the layer's own origin numbers: 0 is the current position, 1 the end and 2 the
  // start, an order that differs from the stdio constants.
  static const int kWhence[] = {SEEK_CUR, SEEK_END, SEEK_SET};
  if (origin > OS_SEEK_SET) {
    return OS_STS_INVALID_ARG;
  }
  return fseek(stream, offset, kWhence[origin]) == 0 ? OS_STS_SUCCESS : OS_STS_FILE_OP_FAILED;
}

extern "C" os_sts_t os_file_read(FILE* stream, void* buf, size_t elem_size, size_t count,
                                 uint32_t* read) {
  int32_t n = static_cast<int32_t>(fread(buf, elem_size, count, stream));
  if (read != nullptr) {
    *read = static_cast<uint32_t>(n);
  }
  return n < 0 ? OS_STS_FILE_OP_FAILED : OS_STS_SUCCESS;
}

extern "C" os_sts_t os_file_write(FILE* stream, const void* buf, size_t elem_size, size_t count,
                                  uint32_t* written) {
  int32_t n = static_cast<int32_t>(fwrite(buf, elem_size, count, stream));
  if (written != nullptr) {
    *written = static_cast<uint32_t>(n);
  }
  return n < 0 ? OS_STS_FILE_OP_FAILED : OS_STS_SUCCESS;
}

// Compares the position with the file's length, so a 10-byte file at position 10 gives 1 before
// any read has failed, unlike feof.
extern "C" int os_file_eof(FILE* stream) {
  long pos = ftell(stream);
  if (pos < 0 || fseek(stream, 0, SEEK_END) != 0) {
    return 0;
  }
  long end = ftell(stream);
  // Going back comes before the check of end, so the position is restored even when the second
  // ftell failed.
  if (fseek(stream, pos, SEEK_SET) != 0 || end < 0) {
    return 0;
  }
  return pos >= end ? 1 : 0;
}

extern "C" os_sts_t os_file_error(void) { return OS_STS_SUCCESS; }

extern "C" char* os_file_fgets(char* buf, int size, FILE** stream) {
  return fgets(buf, size, *stream);
}

extern "C" const char* os_file_get_sep(void) { return os_sep; }

extern "C" os_sts_t os_file_remove(const char* path) {
  remove(path);
  return OS_STS_SUCCESS;
}
