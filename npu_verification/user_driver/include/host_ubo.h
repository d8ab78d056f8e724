#ifndef HOST_UBO_H
#define HOST_UBO_H

/* Reader and patcher of UBO objects, working on the object in place.
 * Objects come from clients and serialised images, so the container is only opened when every
 * chunk, table, extern entry and location lies inside the object. */

#include <stddef.h>
#include <stdint.h>

#include "npu_export.h"

NPU_EXTERN_C_BEGIN

#define HOST_UBO_MAGIC_WORD 0x72417453u /* "StAr" read as a little-endian word */
#define HOST_UBO_HEADER_SIZE 64u
#define HOST_UBO_SYMBOL_ENTRY_SIZE 130u
#define HOST_UBO_SYMBOL_NAME_SIZE 128u
#define HOST_UBO_EXTERN_HEADER_SIZE 10u
#define HOST_UBO_LOC_V1_SIZE 14u
#define HOST_UBO_LOC_V2_SIZE 18u
#define HOST_UBO_CHUNK_HEADER_SIZE 12u
#define HOST_UBO_SECTION_ENTRY_SIZE 8u
#define HOST_UBO_BUCKET_SIZE 16u
#define HOST_UBO_ENCODED_ID_MAX 15u

/* Handle on one opened object. A table pointer is null when the object has no such table. */
typedef struct host_ubo_container {
  uint32_t* words;       /* the object as 32-bit words */
  uint16_t* halfwords;   /* the same object as 16-bit words */
  uint8_t* symbols;      /* symbol table or null */
  uint8_t* externs;      /* extern table or null */
  uint32_t size;         /* object size in bytes */
  uint32_t symbols_size; /* bytes of the symbol table */
  uint32_t externs_size; /* bytes of the extern table */
  uint32_t num_symbols;
  uint32_t num_externs;
} host_ubo_container_t;

/* One chunk while it is patched; offsets of fields are counted from the chunk start. */
typedef struct host_ubo_chunk_ctx {
  uint8_t* chunk;
  uint8_t* section1;
  uint8_t* section2;
  uint8_t* section3;
  uint32_t size; /* bytes of the chunk that may be patched */
} host_ubo_chunk_ctx_t;

/* What the lookups return for one location (the version-2 addend is dropped). */
typedef struct host_ubo_var_info {
  uint32_t chunk_id;
  uint16_t field_size;
  uint16_t width;
  uint16_t bit_position;
  uint32_t byte_offset;
} __attribute__((packed)) host_ubo_var_info_t;

/* Byte bucket the patcher assembles touched bits in, least significant bit first. */
typedef struct host_ubo_bit_bucket {
  uint8_t bytes[HOST_UBO_BUCKET_SIZE];
  uint32_t index; /* current byte */
  uint32_t bit;   /* next free bit of the current byte */
} host_ubo_bit_bucket_t;

NPU_EXPORT int host_ubo_verify_header(const void* object);
NPU_EXPORT int host_ubo_init_container(host_ubo_container_t* container, void* object,
                                       uint32_t size);
NPU_EXPORT int host_ubo_init_chunk(host_ubo_chunk_ctx_t* chunk_ctx, void* chunk, uint32_t size);

NPU_EXPORT uint8_t* host_ubo_get_symbol_entry(const host_ubo_container_t* container,
                                              const char* name);
NPU_EXPORT uint8_t* host_ubo_get_extern_entry(const host_ubo_container_t* container, uint32_t id);
NPU_EXPORT uint8_t* host_ubo_get_extern_entry_by_encoded_id(const host_ubo_container_t* container,
                                                            uint32_t id);

/* location points at a 14-byte (v1) or 18-byte (v2) location record. */
NPU_EXPORT int host_ubo_patch_chunk_loc_v1(host_ubo_chunk_ctx_t* chunk_ctx, const void* location,
                                           uint32_t value);
NPU_EXPORT int host_ubo_patch_chunk_loc_v2(host_ubo_chunk_ctx_t* chunk_ctx, const void* location,
                                           uint32_t value);
NPU_EXPORT int host_ubo_patch_chunk_by_id_v1(host_ubo_container_t* container,
                                             host_ubo_chunk_ctx_t* chunk_ctx, uint32_t id,
                                             uint32_t value);
NPU_EXPORT int host_ubo_patch_chunk_by_id_v2(host_ubo_container_t* container,
                                             host_ubo_chunk_ctx_t* chunk_ctx, uint32_t id,
                                             uint32_t value);
NPU_EXPORT int host_ubo_patch_by_id_v1(host_ubo_container_t* container, uint32_t id,
                                       uint32_t value);
NPU_EXPORT int host_ubo_patch_by_id_v2(host_ubo_container_t* container, uint32_t id,
                                       uint32_t value);
NPU_EXPORT int host_ubo_patch_by_name_v1(host_ubo_container_t* container, const char* name,
                                         uint32_t value);
NPU_EXPORT int host_ubo_patch_by_name_v2(host_ubo_container_t* container, const char* name,
                                         uint32_t value);
NPU_EXPORT int host_ubo_patch_by_encoded_id_v1(host_ubo_container_t* container, uint32_t id,
                                               uint32_t value);
NPU_EXPORT int host_ubo_patch_by_encoded_id_v2(host_ubo_container_t* container, uint32_t id,
                                               uint32_t value);
NPU_EXPORT int host_ubo_patch_by_name(host_ubo_container_t* container, const char* name,
                                      uint32_t value);
NPU_EXPORT int host_ubo_patch_by_id(host_ubo_container_t* container, uint32_t id, uint32_t value);
NPU_EXPORT int host_ubo_patch_by_encoded_id(host_ubo_container_t* container, uint32_t id,
                                            uint32_t value);
NPU_EXPORT int host_ubo_global_patch(host_ubo_container_t* container, uint32_t base);

NPU_EXPORT int host_ubo_get_variable_info(const host_ubo_container_t* container, const char* name,
                                          host_ubo_var_info_t* record);
NPU_EXPORT uint32_t host_ubo_get_variable_address(const host_ubo_container_t* container,
                                                  const char* name);
/* Allocates *records with os_mem_alloc; the caller frees it with os_mem_free. */
NPU_EXPORT int host_ubo_get_variable_info_by_encoded_id(const host_ubo_container_t* container,
                                                        uint32_t id, host_ubo_var_info_t** records,
                                                        uint32_t* count);
NPU_EXPORT int host_ubo_get_num_loc_by_enc_id(const host_ubo_container_t* container, uint32_t id,
                                              uint32_t* count);

NPU_EXPORT uint32_t host_big2tittle(uint32_t word);
NPU_EXPORT int host_BitBucket_PushBits(host_ubo_bit_bucket_t* bucket, uint32_t value,
                                       uint32_t shift, uint32_t width);

NPU_EXTERN_C_END

#ifdef __cplusplus
static_assert(sizeof(host_ubo_var_info_t) == 14, "variable-information record is 14 bytes");
static_assert(offsetof(host_ubo_var_info_t, byte_offset) == 10, "byte offset at 10");
#else
_Static_assert(sizeof(host_ubo_var_info_t) == 14, "variable-information record is 14 bytes");
_Static_assert(offsetof(host_ubo_var_info_t, byte_offset) == 10, "byte offset at 10");
#endif

#endif
