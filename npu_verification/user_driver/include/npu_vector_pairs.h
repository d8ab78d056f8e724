#ifndef NPU_VECTOR_PAIRS_H
#define NPU_VECTOR_PAIRS_H

/* A growable list of (first, second) pairs of unsigned 32-bit values in two parallel arrays;
 * memory comes from the counted os_mem_alloc. */

#include <stdint.h>

#include "npu_export.h"

NPU_EXTERN_C_BEGIN

typedef struct vector_pairs {
  uint32_t* first;
  uint32_t* second;
  uint32_t capacity; /* entries each array holds */
  uint32_t count;    /* pairs stored */
} vector_pairs_t;

/* Capacity 32, count 0; 0, or the OS layer's failure when either array cannot be had (then the
 * container is left empty). */
NPU_EXPORT uint32_t vector_pairs_init(vector_pairs_t* v);
/* The count; 0 for a null container. */
NPU_EXPORT uint32_t vector_pairs_elem(const vector_pairs_t* v);
/* Appends and returns the new pair's index. When growing fails the pair is not stored and the
 * count stays as it was. */
NPU_EXPORT uint32_t vector_pairs_pushback(vector_pairs_t* v, uint32_t first, uint32_t second);
/* Value at the index; 0 outside 0..count-1. */
NPU_EXPORT uint32_t vector_pairs_get_first(const vector_pairs_t* v, int32_t index);
NPU_EXPORT uint32_t vector_pairs_get_second(const vector_pairs_t* v, int32_t index);
/* Releases both arrays; capacity and count become 0. Returns 0. */
NPU_EXPORT uint32_t vector_pairs_free(vector_pairs_t* v);

NPU_EXTERN_C_END

#endif
