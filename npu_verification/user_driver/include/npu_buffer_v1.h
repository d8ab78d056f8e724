#ifndef NPU_BUFFER_V1_H
#define NPU_BUFFER_V1_H

/* The older road's 156-byte buffer record (client-owned; also the record of npu_alloc_buffer). */

#include <stddef.h>
#include <stdint.h>

#include "npu_records.h"

typedef struct npu_buffer_v1 {
  uint32_t dims; /* dimension count; also read as the record's type */
  uint32_t width;
  uint32_t height;
  uint32_t pad_x;
  uint32_t pad_y;
  uint8_t reserved[84];
  uint32_t format; /* image format of the data: 0, 5 or 6 */
  _quantize_cfg_t quant;
  uint32_t size;
  /* A CPU pointer in a 32-bit word: exact on the 32-bit target, widened on a 64-bit build. */
  void* data;
  uint32_t npu_address;
  int32_t fd;
} npu_buffer_v1_t;

#if defined(__cplusplus)
static_assert(offsetof(npu_buffer_v1_t, format) == 104, "npu_buffer_v1_t.format");
static_assert(offsetof(npu_buffer_v1_t, quant) == 108, "npu_buffer_v1_t.quant");
static_assert(offsetof(npu_buffer_v1_t, size) == 140, "npu_buffer_v1_t.size");
static_assert(offsetof(npu_buffer_v1_t, data) == 144, "npu_buffer_v1_t.data");
static_assert(sizeof(void*) != 4 || sizeof(npu_buffer_v1_t) == 156, "npu_buffer_v1_t size");
#else
_Static_assert(offsetof(npu_buffer_v1_t, format) == 104, "npu_buffer_v1_t.format");
_Static_assert(offsetof(npu_buffer_v1_t, quant) == 108, "npu_buffer_v1_t.quant");
_Static_assert(offsetof(npu_buffer_v1_t, size) == 140, "npu_buffer_v1_t.size");
_Static_assert(offsetof(npu_buffer_v1_t, data) == 144, "npu_buffer_v1_t.data");
_Static_assert(sizeof(void*) != 4 || sizeof(npu_buffer_v1_t) == 156, "npu_buffer_v1_t size");
#endif

#endif
