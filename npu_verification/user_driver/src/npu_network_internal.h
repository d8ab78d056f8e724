#ifndef NPU_NETWORK_INTERNAL_H
#define NPU_NETWORK_INTERNAL_H

// The network table, the load road and the buffer release the driver's sources share.

#include <stdint.h>

#include "npu_network.h"
#include "npu_records.h"
#include "npu_status.h"
#include "os_api.h"

NPU_EXTERN_C_BEGIN

// Bytes of the network context a load allocates on the 32-bit target.
#define NPU_NETWORK_CONTEXT_SIZE 592u
// A freed buffer is released by an allocation once it is at least this old.
#define NPU_DELAYED_FREE_AGE_US 501000

// The version-2 road for a model that is a serialised image or a model blob.
npu_sts_t npu_handle_blob_v2(npu_load_network_param_t* request, uint32_t* handle);
// Maps, patches and loads objects into a cleared context and enters it into the table.
npu_sts_t npu_load_network_v2_ll(npu_network_objects_t* objects, npu_network_context_t* context);
// Releases everything the context holds; the caller frees the context itself.
void npu_release_network_ctx(npu_network_context_t* context);

// The 256-slot table. Lookups take the first in-use slot with the handle and log "Invalid network"
// when there is none. Entries are entered and cleared under the driver mutex and the buffer lock
// together, so a lookup holds either of them; adding and removing take the buffer lock themselves.
uint32_t npu_add_network_entry(uint32_t handle, npu_network_context_t* context);
npu_sts_t npu_remove_network_entry(uint32_t handle);
npu_network_context_t* npu_get_network_entry(uint32_t handle);

// Guards the network table and every network's delayed-free list. Taken after the driver mutex
// where both are held.
void npu_buffers_lock(void);
void npu_buffers_unlock(void);

// Releases the handle's delayed buffers that are old enough at `now`.
void npu_flush_delayed_buffers(uint32_t handle, os_timestamp_t now);
// Releases every delayed buffer of the context whatever its age; the caller holds the buffer lock.
void npu_release_delayed_buffers(npu_network_context_t* context);
// Unmaps a memory record from the DSP and the accelerator and frees its ION memory. -1000 when
// the DSP unmapping failed, else the accelerator unmapping's status (-1002 when there was no
// accelerator address).
npu_sts_t npu_release_memory(npu_memory_t* mem);

// Records of an older metadata block: 692 bytes each (os_mem_alloc, owned by the caller).
typedef struct npu_meta_records {
  uint32_t count;
  uint32_t second_word;
  uint8_t* records;
} npu_meta_records_t;

// Reads the count records of a metadata block of block_size bytes. 0 or -1000.
npu_sts_t parse_meta_data(const void* block, uint32_t block_size, npu_meta_records_t* target);

// Cleared driver memory (os_mem_alloc); 0 bytes or more than 32 bits of size are refused. 0 or
// -1004.
npu_sts_t npu_alloc_cleared(uint64_t bytes, void** out);

// Milliseconds since `start`, for the timing lines.
double npu_elapsed_ms(os_timestamp_t start);

NPU_EXTERN_C_END

#ifdef __cplusplus
// A handle's context looked up under the buffer lock, which is held for the guard's lifetime: for
// calls that read the table without the driver mutex.
class npu_locked_entry {
 public:
  explicit npu_locked_entry(uint32_t handle) {
    npu_buffers_lock();
    context_ = npu_get_network_entry(handle);
  }
  ~npu_locked_entry() { npu_buffers_unlock(); }
  npu_locked_entry(const npu_locked_entry&) = delete;
  npu_locked_entry& operator=(const npu_locked_entry&) = delete;
  npu_network_context_t* get() const { return context_; }

 private:
  npu_network_context_t* context_;
};
#endif

#endif
