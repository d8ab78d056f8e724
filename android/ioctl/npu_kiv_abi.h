/*
 * Defines the binary contract between user space and three kernel interfaces: the accelerator
 * driver, the ION allocator and dma-buf synchronisation. A request code is passed to ioctl
 * together with a pointer to its record, and the kernel reads or fills that record in place.
 * Fixed-width fields, explicit filler words and pointers carried as 64-bit integers keep the
 * layout equal for 32-bit and 64-bit processes. The checks at the end stop the build when a size
 * or a checked offset moves.
 */
#ifndef NPU_KIV_ABI_H
#define NPU_KIV_ABI_H

/* Records and request codes of the accelerator's kernel driver ("/dev/kiv_npu"), of the ION
 * allocator and of dma-buf synchronisation, byte exact on every build. */

#include <stdint.h>

#define NPU_DEVICE_PATH "/dev/kiv_npu"
#define NPU_ION_DEVICE_PATH "/dev/ion"

#define NPU_IOCTL_TYPE 'n'

/* The codes follow the Linux ioctl encoding, with the record size in bits 16 to 29 and the type
   letter in bits 8 to 15. For example, 0xC0386E07 holds 0x38, the 56 bytes of
   npu_kiv_load_network_v2_t, then 0x6E, which is 'n'. Resizing a record therefore also changes its
   code. */
#define NPU_GET_INFO 0xC0086E01u
#define NPU_MAP_BUF 0xC0106E02u
#define NPU_UNMAP_BUF 0xC0106E03u
#define NPU_LOAD_NETWORK 0xC0286E04u
#define NPU_UNLOAD_NETWORK 0xC0046E05u
#define NPU_LOAD_NETWORK_V2 0xC0386E07u
#define NPU_EXEC_NETWORK_V2 0xC0286E08u
#define NPU_SET_PROP 0x402C6E0Au
#define NPU_GET_PROP 0x402C6E0Bu

/* Fixes the property record's size: three leading words and eight parameters make 11 * 4 = 44
   bytes. */
#define NPU_PROP_MAX_PARAMS 8u

typedef struct npu_kiv_get_info {
  uint32_t fw_version;
  uint32_t reserved;
} npu_kiv_get_info_t;

typedef struct npu_kiv_map_buf {
  int32_t fd;
  uint32_t size;
  /* Filled by the kernel when mapping, supplied by the caller when unmapping. */
  uint64_t npu_address;
} npu_kiv_map_buf_t;

typedef struct npu_kiv_load_network {
  int32_t fd;
  /* Fills bytes 4 to 7 so that npu_address sits at offset 8 even where 64-bit integers are aligned
     to only 4 bytes. */
  uint32_t reserved0;
  uint64_t npu_address;
  uint32_t size;
  uint32_t leading_block_size;
  uint32_t flags;
  uint32_t network_handle;
  uint32_t priority;
  uint32_t perf_mode;
} npu_kiv_load_network_t;

typedef struct npu_kiv_unload_network {
  uint32_t network_handle;
} npu_kiv_unload_network_t;

typedef struct npu_kiv_load_network_v2 {
  uint64_t npu_address;
  /* A user-space pointer widened to 64 bits; patch_info_count gives its number of entries, not
     bytes. */
  uint64_t patch_info;
  int32_t fd;
  uint32_t size;
  uint32_t leading_block_size;
  uint32_t flags;
  uint32_t network_handle;
  uint32_t priority;
  uint32_t perf_mode;
  uint32_t num_layers;
  uint32_t patch_info_count;
  /* Without this word the fields would end at byte 52, and the record's size would depend on the
     ABI's alignment of 64-bit integers. */
  uint32_t reserved;
} npu_kiv_load_network_v2_t;

typedef struct npu_kiv_exec_network_v2 {
  uint64_t stats_buf;
  uint64_t patch_values;
  uint32_t network_handle;
  uint32_t reserved0;
  uint32_t flags;
  uint32_t stats_size;
  uint32_t patch_value_count;
  /* Completes the record to 40 bytes: two 64-bit fields and six 32-bit ones. */
  uint32_t reserved1;
} npu_kiv_exec_network_v2_t;

/* The property record of NPU_SET_PROP and NPU_GET_PROP. */
typedef struct npu_prop_record {
  uint32_t prop_id;
  uint32_t num_params;
  uint32_t network_handle;
  uint32_t prop_param[NPU_PROP_MAX_PARAMS];
} npu_prop_record_t;

/* One patch-information entry of a version-2 load. */
typedef struct npu_kiv_patch_info {
  uint32_t buffer_id;
  uint32_t chunk_id;
  uint32_t field_size;
  uint32_t width;
  uint32_t bit_position;
  uint32_t byte_offset;
} npu_kiv_patch_info_t;

/* One patch value of a version-2 execution. */
typedef struct npu_kiv_patch_value {
  uint64_t value;
  uint32_t id;
  uint32_t reserved;
} npu_kiv_patch_value_t;

#define ION_IOC_ALLOC 0xC0184900u
#define NPU_ION_HEAP_MASK 0x2000000u
#define NPU_ION_FLAG_CACHED 1u

typedef struct npu_ion_allocation {
  uint64_t len;
  uint32_t heap_id_mask;
  uint32_t flags;
  /* Output: the dma-buf descriptor of the new buffer, which the receiver has to close. */
  int32_t fd;
  uint32_t unused;
} npu_ion_allocation_t;

#define DMA_BUF_IOCTL_SYNC 0x40086200u
#define DMA_BUF_SYNC_READ 1u
#define DMA_BUF_SYNC_WRITE 2u
#define DMA_BUF_SYNC_RW 3u
/* Combined with the access bits to finish an access: DMA_BUF_SYNC_RW | DMA_BUF_SYNC_END is 7. */
#define DMA_BUF_SYNC_END 4u

typedef struct npu_dma_buf_sync {
  uint64_t flags;
} npu_dma_buf_sync_t;

/* A wrong size gives the array type a length of -1, which does not compile. This also works in C,
   where the offset checks below are left out. */
#define NPU_KIV_ASSERT_SIZE(type, bytes) \
  typedef char type##_size_check[(sizeof(type) == (bytes)) ? 1 : -1]
NPU_KIV_ASSERT_SIZE(npu_kiv_get_info_t, 8);
NPU_KIV_ASSERT_SIZE(npu_kiv_map_buf_t, 16);
NPU_KIV_ASSERT_SIZE(npu_kiv_load_network_t, 40);
NPU_KIV_ASSERT_SIZE(npu_kiv_unload_network_t, 4);
NPU_KIV_ASSERT_SIZE(npu_kiv_load_network_v2_t, 56);
NPU_KIV_ASSERT_SIZE(npu_kiv_exec_network_v2_t, 40);
NPU_KIV_ASSERT_SIZE(npu_prop_record_t, 44);
NPU_KIV_ASSERT_SIZE(npu_kiv_patch_info_t, 24);
NPU_KIV_ASSERT_SIZE(npu_kiv_patch_value_t, 16);
NPU_KIV_ASSERT_SIZE(npu_ion_allocation_t, 24);
NPU_KIV_ASSERT_SIZE(npu_dma_buf_sync_t, 8);

#ifdef __cplusplus
#include <cstddef>
/* Offsets are checked as well because swapping two fields of equal width would leave the total
   size, and so the checks above, unchanged. */
static_assert(offsetof(npu_kiv_map_buf_t, npu_address) == 8, "map record layout");
static_assert(offsetof(npu_kiv_load_network_t, npu_address) == 8, "load record layout");
static_assert(offsetof(npu_kiv_load_network_t, network_handle) == 28, "load record layout");
static_assert(offsetof(npu_kiv_load_network_t, perf_mode) == 36, "load record layout");
static_assert(offsetof(npu_kiv_load_network_v2_t, fd) == 16, "load v2 record layout");
static_assert(offsetof(npu_kiv_load_network_v2_t, network_handle) == 32, "load v2 record layout");
static_assert(offsetof(npu_kiv_load_network_v2_t, patch_info_count) == 48, "load v2 record layout");
static_assert(offsetof(npu_kiv_exec_network_v2_t, network_handle) == 16, "exec v2 record layout");
static_assert(offsetof(npu_kiv_exec_network_v2_t, stats_size) == 28, "exec v2 record layout");
static_assert(offsetof(npu_kiv_exec_network_v2_t, patch_value_count) == 32,
              "exec v2 record layout");
static_assert(offsetof(npu_prop_record_t, prop_param) == 12, "property record layout");
static_assert(offsetof(npu_kiv_patch_value_t, id) == 8, "patch value layout");
static_assert(offsetof(npu_ion_allocation_t, fd) == 16, "ION allocation layout");
#endif

#endif
