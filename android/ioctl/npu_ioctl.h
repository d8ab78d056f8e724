#ifndef NPU_IOCTL_H
#define NPU_IOCTL_H

/* The accelerator's kernel device: one descriptor for the process and one function per request.
 * No function takes a lock; callers that need requests serialised hold the driver mutex. */

#include <stdint.h>

#include "npu_export.h"
#include "npu_kiv_abi.h"
#include "npu_status.h"

NPU_EXTERN_C_BEGIN

/* Device state, cleared when the device opens. Mappings are made and undone from any thread (the
 * delayed release runs outside the driver mutex): the two counters only change atomically. */
typedef struct npu_ioctl_state {
  uint8_t open;
  int32_t fd;
  uint32_t map_count;
  uint32_t unmap_count;
} npu_ioctl_state_t;

extern npu_ioctl_state_t g_npu_ioctl_state;

/* The driver's version-2 load request. The patch-information array (entries of
 * npu_kiv_patch_info_t, allocated with os_mem_alloc) passes to ioctl_load_network_v2, which frees
 * it whatever the result. */
typedef struct npu_ioctl_load_v2_req {
  int32_t fd;
  uint64_t npu_address; /* in and out */
  uint32_t size;
  uint32_t leading_block_size;
  uint32_t flags;
  uint32_t network_handle; /* out */
  uint32_t priority;
  uint32_t perf_mode;
  uint32_t num_patch_info;
  void* patch_info;
  uint32_t patch_info_flag;
  uint32_t num_layers;
} npu_ioctl_load_v2_req_t;

/* The driver's version-2 execute request; the caller keeps its patch-value array
 * (entries of npu_kiv_patch_value_t). */
typedef struct npu_ioctl_exec_v2_req {
  uint32_t network_handle;
  uint32_t num_patch_values;
  void* patch_values;
  uint32_t patch_values_flag;
  uint32_t reserved;
  uint32_t flags;
  void* stats_buf;
  uint32_t stats_size;
} npu_ioctl_exec_v2_req_t;

NPU_EXPORT npu_sts_t npu_ioctl_init(int32_t** out);
NPU_EXPORT void npu_ioctl_deinit(void);

/* Turns an ioctl result into a driver status: 0 stays, positive results are passed on, failures
 * are translated from errno. */
npu_sts_t npu_ioctl_translate_result(int rc);

NPU_EXPORT npu_sts_t ioctl_get_info(uint32_t* fw_version);
NPU_EXPORT npu_sts_t ioctl_map_npu_buf(int32_t fd, uint32_t size, uint32_t* npu_address);
NPU_EXPORT npu_sts_t ioctl_unmap_npu_buf(int32_t fd, uint32_t npu_address);
NPU_EXPORT npu_sts_t ioctl_load_network(npu_kiv_load_network_t* request);
NPU_EXPORT npu_sts_t ioctl_load_network_v2(npu_ioctl_load_v2_req_t* request);
NPU_EXPORT npu_sts_t ioctl_unload_network(uint32_t network_handle);
NPU_EXPORT npu_sts_t ioctl_exec_network_v2(npu_ioctl_exec_v2_req_t* request);
NPU_EXPORT npu_sts_t ioctl_set_property(npu_prop_record_t* record);
NPU_EXPORT npu_sts_t ioctl_get_property(npu_prop_record_t* record);

NPU_EXTERN_C_END

#endif
