#ifndef NPU_LOAD_INFO_H
#define NPU_LOAD_INFO_H

// Object patching of a load, the kernel's patch information and patch values, and the flag words
// of the load and execute requests.

#include <stdint.h>

#include "host_ubo.h"
#include "npu_export.h"
#include "npu_ioctl.h"
#include "npu_kiv_abi.h"
#include "npu_records.h"
#include "npu_status.h"

NPU_EXTERN_C_BEGIN

/* Patches the network buffer and intermediate buffer `which` (0 the first, 1 the second) into
 * one object copy, under read-write synchronisation of fd. 0 or -1000. */
npu_sts_t patch_ubo_v2(npu_network_context_t* context, void* object_copy, int32_t fd,
                       uint32_t which);

/* Adds the number of locations of every input's and output's BufferID to *count. */
npu_sts_t get_total_patch_loc(const npu_network_context_t* context, uint32_t* count);

uint32_t requires_extra_load_param(const npu_network_context_t* context);

/* Fills the patch-information count and array (os_mem_alloc; ownership passes with the request).
 * 0, -1004, or -1002 when a buffer's locations cannot be found. */
npu_sts_t fill_load_patch_info(npu_ioctl_load_v2_req_t* request,
                               const npu_network_context_t* context);

/* Entries of one variable found by encoded id (by_encoded_id 1) or name, tagged with id. */
npu_sts_t copy_patch_info_v2(npu_kiv_patch_info_t* entries, const host_ubo_container_t* container,
                             uint32_t by_encoded_id, uint32_t id, const char* name,
                             uint32_t* count);

/* Copies the input and output records into arrays the context owns. 0, -1002 or -1004. */
npu_sts_t fill_buffer_descriptors(npu_network_context_t* context, uint32_t num_inputs,
                                  const _npu_buffer_v2_t* inputs, uint32_t num_outputs,
                                  const _npu_buffer_v2_t* outputs);

/* Two patch values (the caller frees the array): value with id 0x40000000, then a cleared one. */
npu_sts_t fill_exe_patch_info(npu_ioctl_exec_v2_req_t* request, uint64_t value);

uint32_t is_blob_an_ubo(const void* blob);

uint32_t npu_get_load_ipc_flags(uint32_t api_flags);
uint32_t npu_get_exe_ipc_flags(uint32_t api_flags);

NPU_EXTERN_C_END

#endif
