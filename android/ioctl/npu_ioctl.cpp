/*
 * Sends requests to the accelerator's device node through the one descriptor held in
 * g_npu_ioctl_state, so npu_ioctl_init has to succeed before a request is made. A request function
 * builds a kernel record on its own stack, passes it to issue, which runs the ioctl and turns the
 * result into a driver status, and copies outputs back to the caller only on success. Patch arrays
 * of variable length are copied into driver memory that lives just as long as the ioctl. The
 * version-2 load also consumes the caller's array, while the version-2 execute leaves it with the
 * caller.
 */
#include "npu_ioctl.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>

#include "npu_sys.h"
#include "os_api.h"

npu_ioctl_state_t g_npu_ioctl_state = {0, 0, 0, 0};

namespace {

// The result is translated at once because translation reads errno, which a later library call
// could overwrite.
npu_sts_t issue(unsigned long request, void* record) {
  return npu_ioctl_translate_result(npu_sys_ioctl(g_npu_ioctl_state.fd, request, record));
}

// The driver's own copy of an array the kernel reads; null (with OS status 5 in *sts) when the
// size cannot be had.
void* copy_array(const void* src, uint32_t count, size_t entry_size, os_sts_t* sts) {
  void* copy = nullptr;
  // The product is formed in 64 bits so that it cannot wrap: 4294967295 entries of 24 bytes make
  // 103079215080. Where size_t has 32 bits, the check below then refuses such a size instead of
  // allocating a truncated one.
  uint64_t bytes = static_cast<uint64_t>(count) * entry_size;
  if (bytes > SIZE_MAX) {
    *sts = OS_STS_NO_MEMORY;
    return nullptr;
  }
  *sts = os_mem_alloc(static_cast<size_t>(bytes), &copy);
  if (*sts != OS_STS_SUCCESS) {
    return nullptr;
  }
  // Exactly count entries are read from src, so the caller's count must not exceed the array. The
  // caller of this function frees the copy with os_mem_free.
  memcpy(copy, src, static_cast<size_t>(bytes));
  return copy;
}

}  // namespace

// Must be called straight after the failing ioctl, on the same thread, since the cause is taken
// from errno. Only EIO and ETIMEDOUT keep a status of their own; other errors are logged and
// become NPU_STS_FAILURE.
extern "C" npu_sts_t npu_ioctl_translate_result(int rc) {
  if (rc >= 0) {
    return rc;
  }
  // Saved first because logging may itself change errno.
  int error_no = errno;
  if (error_no == EIO) {
    return NPU_STS_IO_ERROR;
  }
  if (error_no == ETIMEDOUT) {
    return NPU_STS_TIMEOUT;
  }
  OS_LOG(OS_LOG_ERROR, "Translating kernel ioctl error %d to npu sts: %d", error_no,
         NPU_STS_FAILURE);
  return NPU_STS_FAILURE;
}

extern "C" npu_sts_t npu_ioctl_init(int32_t** out) {
  // An open device is left as it is. Going on would clear the state and lose the open descriptor
  // together with the mapping counts.
  if (g_npu_ioctl_state.open) {
    return NPU_STS_SUCCESS;
  }
  memset(&g_npu_ioctl_state, 0, sizeof g_npu_ioctl_state);
  int fd = npu_sys_open(NPU_DEVICE_PATH, O_RDONLY);
  if (fd < 0) {
    OS_LOG(OS_LOG_ERROR, "open %s failed", NPU_DEVICE_PATH);
    return NPU_STS_FAILURE;
  }
  g_npu_ioctl_state.open = 1;
  g_npu_ioctl_state.fd = fd;
  // The caller gets a pointer to the global field, not a copy of the number, so it sees the new
  // descriptor after a close and reopen.
  if (out != nullptr) {
    *out = &g_npu_ioctl_state.fd;
  }
  return NPU_STS_SUCCESS;
}

extern "C" void npu_ioctl_deinit(void) {
  if (!g_npu_ioctl_state.open) {
    return;
  }
  OS_LOG(OS_LOG_DEBUG, "%s: number map calls %d number of unmap %d", "npu_ioctl_deinit",
         static_cast<int>(__atomic_load_n(&g_npu_ioctl_state.map_count, __ATOMIC_RELAXED)),
         static_cast<int>(__atomic_load_n(&g_npu_ioctl_state.unmap_count, __ATOMIC_RELAXED)));
  npu_sys_close(g_npu_ioctl_state.fd);
  // Only the open flag is reset. The counters keep their values until the next successful pass
  // through the memset in npu_ioctl_init.
  g_npu_ioctl_state.open = 0;
}

extern "C" npu_sts_t ioctl_get_info(uint32_t* fw_version) {
  npu_kiv_get_info_t r;
  memset(&r, 0, sizeof r);
  npu_sts_t sts = issue(NPU_GET_INFO, &r);
  if (sts == NPU_STS_SUCCESS && fw_version != nullptr) {
    *fw_version = r.fw_version;
  }
  return sts;
}

extern "C" npu_sts_t ioctl_map_npu_buf(int32_t fd, uint32_t size, uint32_t* npu_address) {
  npu_kiv_map_buf_t r;
  memset(&r, 0, sizeof r);
  r.fd = fd;
  r.size = size;
  npu_sts_t sts = issue(NPU_MAP_BUF, &r);
  if (sts == NPU_STS_SUCCESS) {
    if (npu_address != nullptr) {
      *npu_address = static_cast<uint32_t>(r.npu_address);
    }
    // Counts successful mappings, whether or not the caller asked for the address.
    __atomic_fetch_add(&g_npu_ioctl_state.map_count, 1u, __ATOMIC_RELAXED);
  }
  return sts;
}

extern "C" npu_sts_t ioctl_unmap_npu_buf(int32_t fd, uint32_t npu_address) {
  npu_kiv_map_buf_t r;
  memset(&r, 0, sizeof r);
  r.fd = fd;
  // The buffer is identified by descriptor and accelerator address; size stays zero in this
  // record.
  r.npu_address = npu_address;
  npu_sts_t sts = issue(NPU_UNMAP_BUF, &r);
  if (sts == NPU_STS_SUCCESS) {
    __atomic_fetch_add(&g_npu_ioctl_state.unmap_count, 1u, __ATOMIC_RELAXED);
  }
  return sts;
}

extern "C" npu_sts_t ioctl_load_network(npu_kiv_load_network_t* request) {
  if (request == nullptr) {
    return NPU_STS_INVALID_PARAM;
  }
  // A separate zeroed record keeps the reserved field at zero whatever the caller left there, and
  // leaves the caller's request unchanged when the ioctl fails.
  npu_kiv_load_network_t r;
  memset(&r, 0, sizeof r);
  r.fd = request->fd;
  r.npu_address = request->npu_address;
  r.size = request->size;
  r.leading_block_size = request->leading_block_size;
  r.flags = request->flags;
  r.priority = request->priority;
  r.perf_mode = request->perf_mode;
  npu_sts_t sts = issue(NPU_LOAD_NETWORK, &r);
  if (sts == NPU_STS_SUCCESS) {
    request->network_handle = r.network_handle;
    request->npu_address = r.npu_address;
  }
  return sts;
}

extern "C" npu_sts_t ioctl_load_network_v2(npu_ioctl_load_v2_req_t* request) {
  if (request == nullptr) {
    return NPU_STS_INVALID_PARAM;
  }
  npu_kiv_load_network_v2_t r;
  memset(&r, 0, sizeof r);
  r.npu_address = request->npu_address;
  r.fd = request->fd;
  r.size = request->size;
  r.leading_block_size = request->leading_block_size;
  r.flags = request->flags;
  r.priority = request->priority;
  r.perf_mode = request->perf_mode;
  r.num_layers = request->num_layers;

  void* copy = nullptr;
  npu_sts_t sts = NPU_STS_SUCCESS;
  // Both the flag and a non-zero count are needed. Otherwise the kernel sees a null array with
  // count 0.
  if (request->patch_info_flag != 0 && request->num_patch_info > 0) {
    if (request->patch_info == nullptr) {
      sts = NPU_STS_INVALID_PARAM;
    } else {
      os_sts_t os_sts = OS_STS_SUCCESS;
      copy = copy_array(request->patch_info, request->num_patch_info, sizeof(npu_kiv_patch_info_t),
                        &os_sts);
      // Errors in this block are recorded rather than returned, because the caller's array still
      // has to be released further down.
      if (copy == nullptr) {
        OS_LOG(OS_LOG_ERROR, "Allocate patchInfo mem failed");
        sts = NPU_STS_NO_MEMORY;
      }
    }
    r.patch_info = reinterpret_cast<uintptr_t>(copy);
    r.patch_info_count = request->num_patch_info;
  }
  if (sts == NPU_STS_SUCCESS) {
    sts = issue(NPU_LOAD_NETWORK_V2, &r);
  }
  // The copy only has to outlive the ioctl, so it is released on success and failure alike.
  if (copy != nullptr) {
    os_mem_free(copy);
  }
  // The caller's array belongs to the request from here on, whatever the result.
  if (request->patch_info != nullptr) {
    // Clearing the pointer keeps a second load with the same request from freeing the array twice.
    os_mem_free(request->patch_info);
    request->patch_info = nullptr;
  }
  if (sts == NPU_STS_SUCCESS) {
    request->network_handle = r.network_handle;
    request->npu_address = r.npu_address;
  }
  return sts;
}

extern "C" npu_sts_t ioctl_unload_network(uint32_t network_handle) {
  // No memset is needed: the handle is the record's only field.
  npu_kiv_unload_network_t r;
  r.network_handle = network_handle;
  return issue(NPU_UNLOAD_NETWORK, &r);
}

extern "C" npu_sts_t ioctl_exec_network_v2(npu_ioctl_exec_v2_req_t* request) {
  if (request == nullptr) {
    return NPU_STS_INVALID_PARAM;
  }
  npu_kiv_exec_network_v2_t r;
  memset(&r, 0, sizeof r);
  r.network_handle = request->network_handle;
  r.reserved0 = request->reserved;
  r.flags = request->flags;

  void* copy = nullptr;
  if (request->patch_values_flag != 0) {
    if (request->num_patch_values > 0) {
      // Nothing has been allocated at this point, so an immediate return leaks nothing.
      if (request->patch_values == nullptr) {
        return NPU_STS_INVALID_PARAM;
      }
      os_sts_t os_sts = OS_STS_SUCCESS;
      copy = copy_array(request->patch_values, request->num_patch_values,
                        sizeof(npu_kiv_patch_value_t), &os_sts);
      if (copy == nullptr) {
        OS_LOG(OS_LOG_ERROR, "Allocate patchValue mem failed");
        return NPU_STS_NO_MEMORY;
      }
    }
    // The statistics buffer travels with the patch values: when patch_values_flag is zero, these
    // four fields stay zero. With the flag set and a count of 0, the statistics buffer is still
    // passed, beside a null value array.
    r.stats_buf = reinterpret_cast<uintptr_t>(request->stats_buf);
    r.patch_values = reinterpret_cast<uintptr_t>(copy);
    r.stats_size = request->stats_size;
    r.patch_value_count = request->num_patch_values;
  }
  npu_sts_t sts = issue(NPU_EXEC_NETWORK_V2, &r);
  if (copy != nullptr) {
    os_mem_free(copy);
  }
  return sts;
}

namespace {

npu_sts_t copy_property_in(const npu_prop_record_t* record, npu_prop_record_t* r) {
  // Checked before the copy below, as a larger count would overrun the eight-entry array. The
  // largest accepted count, 8, copies 32 bytes.
  if (record == nullptr || record->num_params > NPU_PROP_MAX_PARAMS) {
    return NPU_STS_INVALID_PARAM;
  }
  memset(r, 0, sizeof *r);
  r->prop_id = record->prop_id;
  r->num_params = record->num_params;
  r->network_handle = record->network_handle;
  memcpy(r->prop_param, record->prop_param, record->num_params * sizeof(uint32_t));
  return NPU_STS_SUCCESS;
}

}  // namespace

extern "C" npu_sts_t ioctl_set_property(npu_prop_record_t* record) {
  npu_prop_record_t r;
  npu_sts_t sts = copy_property_in(record, &r);
  if (sts != NPU_STS_SUCCESS) {
    return sts;
  }
  return issue(NPU_SET_PROP, &r);
}

extern "C" npu_sts_t ioctl_get_property(npu_prop_record_t* record) {
  npu_prop_record_t r;
  npu_sts_t sts = copy_property_in(record, &r);
  if (sts != NPU_STS_SUCCESS) {
    return sts;
  }
  // The kernel answers into the local record, so a failed query leaves the caller's parameters as
  // they were.
  sts = issue(NPU_GET_PROP, &r);
  if (sts == NPU_STS_SUCCESS) {
    // A kernel that claims more parameters than the record holds is believed no further.
    uint32_t n = r.num_params <= NPU_PROP_MAX_PARAMS ? r.num_params : NPU_PROP_MAX_PARAMS;
    record->num_params = n;
    // Entries beyond the returned count keep the caller's earlier contents, so readers must stop
    // at num_params.
    memcpy(record->prop_param, r.prop_param, n * sizeof(uint32_t));
  }
  return sts;
}
