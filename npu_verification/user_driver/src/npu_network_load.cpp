// Network load, network table and unload.

#include <string.h>

#include "host_ubo.h"
#include "npu_host.h"
#include "npu_ioctl.h"
#include "npu_ion.h"
#include "npu_legacy_load.h"
#include "npu_load_info.h"
#include "npu_load_roads.h"
#include "npu_network_internal.h"

namespace {

constexpr uint32_t kFwCapPriority = 0x4u;  // firmware capability word 0: network priority
// These are byte offsets for read_le32. Header words are four bytes each, so word 1 starts at byte
// 4 and word 5 at byte 20.
constexpr uint32_t kUboHeaderWord1 = 4;    // byte offsets of the object header words
constexpr uint32_t kUboHeaderWord5 = 20;

// Keeps the low 32 bits of a pointer for the %x log lines. On a 64-bit host the upper half is
// lost, so the result must not be turned back into a pointer.
uint32_t addr32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// A cleared record has fd 0, so 0 counts as "no memory" along with negative values. The release
// helpers rely on this to skip records that were never filled or were already released.
bool has_fd(const npu_memory_t& m) { return m.fd > 0; }

// The status can be ignored because npu_alloc_cleared nulls its output before anything can fail,
// so a null return is the failure sign. The zeroed fields matter too: npu_release_network_ctx
// reads zero fds and null arrays as nothing to release, which makes a half-built context
// releasable.
npu_network_context_t* alloc_context() {
  void* mem = nullptr;
  npu_alloc_cleared(sizeof(npu_network_context_t), &mem);
  return static_cast<npu_network_context_t*>(mem);
}

// Opens the driver for a load and takes the mutex for all of it; false when it cannot open.
bool begin_load() {
  // On success the reference taken here outlives the load, and npu_unload_network gives it back. A
  // load that returns false here must not call end_load, since it holds neither the mutex nor a
  // reference.
  if (npu_host_open() != NPU_STS_SUCCESS) return false;
  os_mutex_lock(g_npu_host.mutex);
  return true;
}

// A failed load gives its driver reference back.
void end_load(npu_sts_t sts) {
  os_mutex_unlock(g_npu_host.mutex);
  if (sts != NPU_STS_SUCCESS) npu_host_close();
}

// Accepts null because a load can fail before its context exists. The network table is not touched
// here, so a context that was entered must have its slot cleared first, or lookups would return
// freed memory.
void free_context(npu_network_context_t* c) {
  if (c == nullptr) return;
  npu_release_network_ctx(c);
  os_mem_free(c);
}

// A failed mapping forces the address back to 0, because release_load_buffer takes any other value
// as mapped and would try to unmap it.
npu_sts_t map_memory(npu_memory_t* m, const char* failure) {
  npu_sts_t sts = ioctl_map_npu_buf(m->fd, m->size, &m->npu_address);
  if (sts != NPU_STS_SUCCESS) {
    m->npu_address = 0;
    OS_LOG(OS_LOG_ERROR, "%s", failure);
  }
  return sts;
}

// Unmaps (when mapped) and frees (when `free_ion`) one buffer the context recorded.
void release_load_buffer(npu_memory_t* m, bool free_ion, const char* unmap_failure) {
  // A failed unmapping is logged and the release carries on. The final clearing drops the fd even
  // when the memory belongs to someone else, so a second call on the same record does nothing.
  if (!has_fd(*m)) return;
  if (m->npu_address != 0 && ioctl_unmap_npu_buf(m->fd, m->npu_address) != NPU_STS_SUCCESS) {
    OS_LOG(OS_LOG_ERROR, "%s", unmap_failure);
  }
  m->npu_address = 0;
  if (free_ion) {
    npu_ion_free(m->cpu_address, m->size, m->fd);
  }
  memset(m, 0, sizeof *m);
}

// Input and output records that carry memory of their own: unmapped and freed.
void release_records(_npu_buffer_v2_t* records, uint32_t count) {
  // Frees only the memory behind the records. The array itself stays valid and is freed by the
  // caller afterwards, since this loop still reads it.
  if (records == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) {
    npu_memory_t& m = records[i].mem;
    if (!has_fd(m)) continue;
    if (m.npu_address != 0) ioctl_unmap_npu_buf(m.fd, m.npu_address);
    npu_ion_free(m.cpu_address, m.size, m.fd);
    memset(&m, 0, sizeof m);
  }
}

void free_array(void* p) {
  if (p != nullptr) os_mem_free(p);
}

// Statistics buffer and layer map of the context, sized by the layer count.
npu_sts_t alloc_stats(npu_network_context_t* c, uint32_t layers) {
  // The statistics take 20 fixed bytes plus 4 per layer, and the map 4 per layer: 10 layers give
  // 60 and 40 bytes. The 64-bit arithmetic keeps a huge layer count from wrapping to a small size,
  // and npu_alloc_cleared then refuses it.
  const uint64_t stats = 20 + 4ull * layers;
  const uint64_t map = 4ull * layers;
  void* s = nullptr;
  void* m = nullptr;
  // With 0 layers the map is skipped, as npu_alloc_cleared refuses 0 bytes, and layer_map stays
  // null on success. If the map fails, the statistics are freed here because the context has not
  // taken them yet.
  if (npu_alloc_cleared(stats, &s) != NPU_STS_SUCCESS ||
      (map != 0 && npu_alloc_cleared(map, &m) != NPU_STS_SUCCESS)) {
    free_array(s);
    return NPU_STS_NO_MEMORY;
  }
  c->stats = s;
  c->stats_size = static_cast<uint32_t>(stats);
  c->layer_map = static_cast<uint32_t*>(m);
  c->layer_map_size = static_cast<uint32_t>(map);
  c->num_layers = layers;
  return NPU_STS_SUCCESS;
}

// A client's layer count is backed by no bytes: it is bounded by the statistics the kernel's
// response queue can carry.
bool stats_fit_queue(uint32_t layers) {
  // This must stay the same formula as in alloc_stats. A 4096-byte queue, for example, admits up
  // to 1019 layers: 20 + 4 * 1019 = 4096.
  const uint64_t stats = 20 + 4ull * layers;
  if (stats <= g_npu_host.resp_queue_size) return true;
  OS_LOG(OS_LOG_ERROR,
         "npu_load_network_v2: %u layers need %llu bytes of statistics, more than the %u-byte "
         "response queue",
         layers, static_cast<unsigned long long>(stats), g_npu_host.resp_queue_size);
  return false;
}

// ION memory for one buffer the load makes itself; recorded only once it is really there.
npu_sts_t alloc_ion(npu_memory_t* m, uint32_t size) {
  void* cpu = nullptr;
  int32_t fd = -1;
  npu_sts_t sts = npu_ion_malloc(size, &cpu, &fd, 0);
  if (sts != NPU_STS_SUCCESS) return sts;
  // Clearing the record leaves npu_address at 0, so the buffer counts as unmapped until map_memory
  // succeeds.
  memset(m, 0, sizeof *m);
  m->size = size;
  m->cpu_address = cpu;
  m->fd = fd;
  return NPU_STS_SUCCESS;
}

// Two copies of the object, each patched against its own intermediate buffer.
npu_sts_t load_dual_object(npu_network_context_t* c) {
  // The doubling is done in 64 bits because buffer sizes are 32-bit: an object of 0x80000000 bytes
  // would otherwise wrap to 0. The largest object that passes is 0x7FFFFFFF bytes.
  const uint64_t dual_size = 2ull * c->ubo.size;
  if (dual_size > UINT32_MAX) return NPU_STS_NO_MEMORY;
  npu_sts_t sts = alloc_ion(&c->dual_ubo, static_cast<uint32_t>(dual_size));
  if (sts != NPU_STS_SUCCESS) {
    OS_LOG(OS_LOG_ERROR, "npu_load_network_v2(): dual ubo allocation failure");
    return sts;
  }
  // A network without intermediate memory gets no second buffer either. intermediate2 then keeps
  // size 0, which also skips its mapping below.
  if (c->intermediate.mem.size != 0) {
    sts = alloc_ion(&c->intermediate2.mem, c->intermediate.mem.size);
    if (sts != NPU_STS_SUCCESS) {
      OS_LOG(OS_LOG_ERROR,
             "npu_load_network_v2(): secondary intermediate buffer allocation failure");
      return sts;
    }
    // CPU writes to ION memory are bracketed by a start and end sync on the same fd, here and for
    // the object copies below.
    npu_ion_start_sync(c->intermediate2.mem.fd);
    memset(c->intermediate2.mem.cpu_address, 0, c->intermediate2.mem.size);
    npu_ion_end_sync(c->intermediate2.mem.fd);
    c->intermediate2.buffer_id = c->intermediate.buffer_id;
  }
  uint8_t* dual = static_cast<uint8_t*>(c->dual_ubo.cpu_address);
  npu_ion_start_sync(c->dual_ubo.fd);
  // The copies lie back to back: a 4096-byte object gives one at offset 0 and one at 4096. Both
  // are taken before any patching, so each starts from the same contents. On this road c->ubo
  // itself is not mapped; it serves as the source and for its size and header words.
  memcpy(dual, c->ubo.cpu_address, c->ubo.size);
  memcpy(dual + c->ubo.size, c->ubo.cpu_address, c->ubo.size);
  npu_ion_end_sync(c->dual_ubo.fd);
  // Both buffers are mapped before the patch calls, which receive the context that holds their
  // addresses.
  sts = map_memory(&c->dual_ubo, "npu_load_network_v2(): dual ubo buffer mapping failure");
  if (sts == NPU_STS_SUCCESS && c->intermediate2.mem.size != 0) {
    sts = map_memory(&c->intermediate2.mem,
                     "npu_load_network_v2(): intermediate 2 buffer mapping failure");
  }
  if (sts != NPU_STS_SUCCESS) return sts;
  OS_LOG(OS_LOG_INFO,
         "DUAL UBO VA = 0%x Network VA = 0x%x Intermediate VA = 0x%x Intermediate 1 VA= 0x%x\n",
         c->dual_ubo.npu_address, c->network.mem.npu_address, c->intermediate.mem.npu_address,
         c->intermediate2.mem.npu_address);
  sts = patch_ubo_v2(c, dual, c->dual_ubo.fd, 0);
  if (sts != NPU_STS_SUCCESS) {
    OS_LOG(OS_LOG_ERROR, "npu_load_network_v2(): Primary ubo patch failure");
    return sts;
  }
  // The last argument tells the copies apart: 0 for the first, 1 for the second, which starts
  // ubo.size bytes into the buffer.
  sts = patch_ubo_v2(c, dual + c->ubo.size, c->dual_ubo.fd, 1);
  if (sts != NPU_STS_SUCCESS) {
    OS_LOG(OS_LOG_ERROR, "npu_load_network_v2(): Secondary ubo patch failure");
    return sts;
  }
  OS_LOG(OS_LOG_DEBUG, "npu_load_network_v2(): Primary UBO: CPU VA 0x%x NPU VA 0x%x Size:%d",
         addr32(dual), c->dual_ubo.npu_address, static_cast<int>(c->ubo.size));
  OS_LOG(OS_LOG_DEBUG, "npu_load_network_v2(): Secondary UBO: CPU VA 0x%x NPU VA 0x%x Size:%d",
         addr32(dual + c->ubo.size), c->dual_ubo.npu_address + c->ubo.size,
         static_cast<int>(c->ubo.size));
  OS_LOG(OS_LOG_DEBUG, "npu_load_network_v2(): Dual UBO Size:%d",
         static_cast<int>(c->dual_ubo.size));
  return NPU_STS_SUCCESS;
}

// The single road makes no copy: the object's own buffer is mapped, patched in place and later
// sent to the kernel.
npu_sts_t load_single_object(npu_network_context_t* c) {
  npu_sts_t sts = map_memory(&c->ubo, "npu_load_network_v2(): UBO buffer mapping failure");
  if (sts != NPU_STS_SUCCESS) return sts;
  OS_LOG(OS_LOG_INFO, "npu_load_network_v2(): UBO VA %x Network VA = 0x%x Intermediate 0 VA = 0x%x",
         c->ubo.npu_address, c->network.mem.npu_address, c->intermediate.mem.npu_address);
  sts = patch_ubo_v2(c, c->ubo.cpu_address, c->ubo.fd, 0);
  if (sts != NPU_STS_SUCCESS) {
    OS_LOG(OS_LOG_ERROR, "npu_load_network_v2(): Primary ubo patch failure");
    return sts;
  }
  OS_LOG(OS_LOG_DEBUG, "npu_load_network_v2(): Primary UBO: NPU VA 0x%x Size:%d",
         c->ubo.npu_address, static_cast<int>(c->ubo.size));
  return NPU_STS_SUCCESS;
}

// Assembles the word byte by byte, so neither the alignment of the object nor the byte order of
// the host matters: bytes 10 02 00 00 (hex) give 0x210. Nothing is checked here; the caller
// guarantees four readable bytes at the offset.
uint32_t read_le32(const void* object, uint32_t offset) {
  const uint8_t* p = static_cast<const uint8_t*>(object) + offset;
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Last step of a load: the context must already be mapped and patched and have its buffer
// descriptors. The table entry can only follow the ioctl, because the handle comes from the
// kernel's answer.
npu_sts_t send_load_request(npu_network_objects_t* o, npu_network_context_t* c) {
  npu_ioctl_load_v2_req_t req;
  memset(&req, 0, sizeof req);
  npu_sts_t sts = fill_load_patch_info(&req, c);
  if (sts != NPU_STS_SUCCESS) {
    OS_LOG(OS_LOG_ERROR, "npu_load_network_v2: patch information error: %d", sts);
    return sts;
  }
  const npu_memory_t& object = c->dual ? c->dual_ubo : c->ubo;
  req.patch_info_flag = 1;
  req.fd = object.fd;
  req.npu_address = object.npu_address;
  // This is the size of one copy. On the dual road the fd and address above name a buffer twice as
  // long.
  req.size = c->ubo.size;
  // The object was opened as a container, so its 64-byte header is there.
  req.leading_block_size = read_le32(c->ubo.cpu_address, kUboHeaderWord1) +
                           read_le32(c->ubo.cpu_address, kUboHeaderWord5);
  req.flags = npu_get_load_ipc_flags(o->load_flags);
  req.priority = c->priority;
  req.perf_mode = o->perf_mode;
  req.num_layers = o->num_layers;
  OS_LOG(
      OS_LOG_INFO, "npu_load_network_v2: perf mode = %d priority=%x flags = 0x%x num layers = %d",
      static_cast<int>(req.perf_mode), req.priority, req.flags, static_cast<int>(req.num_layers));
  os_timestamp_t start;
  os_get_timestamp(&start);
  sts = ioctl_load_network_v2(&req);
  OS_LOG(OS_LOG_INFO, "* NPU_Stats: npu_load_network_v2: NPU + kernel : %.2f ms",
         npu_elapsed_ms(start));
  if (sts != NPU_STS_SUCCESS) return sts;
  c->loaded_v2 = 1;
  c->handle = req.network_handle;
  OS_LOG(OS_LOG_INFO, "npu_load_network_v2: network handle = 0x%x", c->handle);
  if (npu_add_network_entry(c->handle, c) == 0) {
    // Nothing could reach the network again: the kernel gives it back.
    ioctl_unload_network(c->handle);
    // The kernel no longer has the network, so the context must not go on claiming it when the
    // caller releases it.
    c->loaded_v2 = 0;
    return NPU_STS_FAILURE;
  }
  return NPU_STS_SUCCESS;
}

// The pointer leads into the shared table, so the caller keeps the driver mutex or the buffer lock
// for as long as it uses it. The in_use test is essential: a cleared slot keeps its old handle
// value.
npu_network_entry_t* find_entry(uint32_t handle) {
  if (g_npu_host.ctx != nullptr) {
    for (npu_network_entry_t& e : g_npu_host.ctx->networks) {
      if (e.in_use && e.handle == handle) return &e;
    }
  }
  OS_LOG(OS_LOG_ERROR, "Invalid network");
  return nullptr;
}

// Records a failed road left behind when the context never took them.
void release_unclaimed_objects(npu_network_objects_t* o, const npu_network_context_t* c) {
  // Once descriptors_present is set, npu_release_network_ctx releases the records through the
  // context, and doing it here as well would free them twice.
  if (!c->descriptors_present) {
    release_records(o->inputs, o->num_inputs);
    release_records(o->outputs, o->num_outputs);
  }
}

}  // namespace

npu_sts_t npu_alloc_cleared(uint64_t bytes, void** out) {
  *out = nullptr;
  // The upper limit protects the cast to size_t below: on a 32-bit target 0x100000004 bytes would
  // shrink to 4. Zero is refused too, so a caller that may need nothing has to skip the call.
  if (bytes == 0 || bytes > UINT32_MAX) return NPU_STS_NO_MEMORY;
  if (os_mem_alloc(static_cast<size_t>(bytes), out) != OS_STS_SUCCESS || *out == nullptr)
    return NPU_STS_NO_MEMORY;
  memset(*out, 0, static_cast<size_t>(bytes));
  return NPU_STS_SUCCESS;
}

double npu_elapsed_ms(os_timestamp_t start) {
  os_timestamp_t now;
  os_get_timestamp(&now);
  return static_cast<double>(os_get_timestamp_diff_us(start, now)) / 1000.0;
}

// Returns 1 on success and 0 on failure, not a status code. Duplicate handles are not looked for:
// a second entry would take another free slot, and lookups would go on finding whichever comes
// first. A missing host context ends in the same log line as a full table.
uint32_t npu_add_network_entry(uint32_t handle, npu_network_context_t* context) {
  npu_buffers_lock();
  if (g_npu_host.ctx != nullptr) {
    for (npu_network_entry_t& e : g_npu_host.ctx->networks) {
      if (e.in_use) continue;
      e.handle = handle;
      e.context = context;
      e.in_use = 1;
      npu_buffers_unlock();
      return 1;
    }
  }
  npu_buffers_unlock();
  OS_LOG(OS_LOG_ERROR, "No more table entries");
  return 0;
}

// Only the slot is cleared; the context is neither released nor freed.
npu_sts_t npu_remove_network_entry(uint32_t handle) {
  npu_buffers_lock();
  npu_network_entry_t* e = find_entry(handle);
  if (e != nullptr) {
    e->in_use = 0;
    e->context = nullptr;
  }
  npu_buffers_unlock();
  // After the unlock the pointer is only compared with null, not followed.
  return e != nullptr ? NPU_STS_SUCCESS : NPU_STS_INVALID_PARAM;
}

// Takes no lock itself, which lets npu_locked_entry call it with the buffer lock already held.
npu_network_context_t* npu_get_network_entry(uint32_t handle) {
  npu_network_entry_t* e = find_entry(handle);
  return e != nullptr ? e->context : nullptr;
}

// The network and intermediate buffers are mapped first, the object is then mapped and patched,
// descriptors follow, and the kernel request comes last. A failure returns at once without undoing
// anything, so the caller must release the context.
npu_sts_t npu_load_network_v2_ll(npu_network_objects_t* o, npu_network_context_t* c) {
  if (o == nullptr || c == nullptr) return NPU_STS_INVALID_PARAM;
  // The context takes the records first, so that whatever fails below is released with it.
  c->network = o->network;
  c->intermediate = o->intermediate;
  c->ubo = o->ubo;
  if (c->ubo.cpu_address == nullptr || c->ubo.size == 0) return NPU_STS_INVALID_PARAM;
  npu_sts_t sts = alloc_stats(c, o->num_layers);
  if (sts != NPU_STS_SUCCESS) return sts;
  npu_ion_set_target_mode(g_npu_host.standalone_mode);
  // The dual road needs hardware version 2.0 and a request that does not forbid it. The flag is
  // written into the caller's objects because send_load_request derives its flags from them;
  // npu_load_network_v2 restores the field if the load fails.
  if (get_npu_hw_version() == NPU_HW_VERSION_2_0 && (o->load_flags & NPU_LOAD_FLAGS_NO_DUAL) == 0) {
    o->load_flags |= NPU_LOAD_FLAG_DUAL_UBO;
    c->dual = 1;
  }
  c->priority = o->priority;
  // Only the low eight bits count here: priority 0x100 passes silently, 0x101 is logged. The load
  // goes on either way and sends the priority unchanged.
  if ((c->priority & 0xFFu) != 0 && (g_npu_host.fw_caps[0] & kFwCapPriority) == 0) {
    OS_LOG(OS_LOG_INFO, "npu_load_network_v2():Warning fw does not support network priority");
  }
  if (c->network.mem.size != 0) {
    sts = map_memory(&c->network.mem, "npu_load_network_v2(): network buffer mapping failure");
    if (sts != NPU_STS_SUCCESS) return sts;
  }
  if (c->intermediate.mem.size != 0) {
    sts = map_memory(&c->intermediate.mem,
                     "npu_load_network_v2(): intermediate 1 buffer mapping failure");
    if (sts != NPU_STS_SUCCESS) return sts;
  }
  // The object comes after the two mappings above because patching works from the context that
  // holds their addresses.
  sts = c->dual ? load_dual_object(c) : load_single_object(c);
  if (sts != NPU_STS_SUCCESS) return sts;
  sts = fill_buffer_descriptors(c, o->num_inputs, o->inputs, o->num_outputs, o->outputs);
  if (sts != NPU_STS_SUCCESS) {
    OS_LOG(OS_LOG_ERROR, "npu_load_network_v2: fill buffer descriptor error: %d", sts);
    return sts;
  }
  return send_load_request(o, c);
}

void npu_release_network_ctx(npu_network_context_t* c) {
  if (c == nullptr) return;
  npu_release_network_ctx_v1(c);
  // The client may hold the same records in other networks: their memory stays its own.
  if (!c->client_buffers) {
    // The records live in the arrays freed just below, so their memory has to go first. The arrays
    // themselves belong to the context and are freed even when the client owns the buffers.
    release_records(c->inputs, c->num_inputs);
    release_records(c->outputs, c->num_outputs);
  }
  free_array(c->inputs);
  free_array(c->outputs);
  c->inputs = c->outputs = nullptr;
  c->num_inputs = c->num_outputs = c->patch_num_inputs = c->patch_num_outputs = 0;
  c->descriptors_present = 0;
  free_array(c->stats);
  free_array(c->layer_map);
  c->stats = nullptr;
  c->layer_map = nullptr;
  // owns_ion covers the buffers handed to the load: without it they are only unmapped and
  // forgotten. The second intermediate buffer and the dual object come from alloc_ion, so they are
  // freed regardless.
  const bool owns = c->owns_ion != 0;
  release_load_buffer(&c->network.mem, owns, "npu_load_network(): network buffer unmap failure");
  release_load_buffer(&c->intermediate.mem, owns,
                      "npu_load_network(): intermediate  0 buffer unmap failure");
  release_load_buffer(&c->intermediate2.mem, true,
                      "npu_load_network(): intermediate  0 buffer unmap failure");
  release_load_buffer(&c->ubo, owns, "npu_load_network(): ubo buffer unmap failure");
  release_load_buffer(&c->dual_ubo, true, "npu_load_network(): dualUbo buffer unmap failure");
  // The compile road passes this allocator to npu_compile_get_objs and leaves owns_ion at 0, so
  // the buffers are unmapped above before the allocator goes away.
  npu_allocator_deinit(c->allocator);
  c->allocator = nullptr;
}

// Tries the model as a serialised image first and compiles it otherwise, then joins the common
// load road. Each stage runs only while the status is success, so every outcome after begin_load
// reaches the same cleanup at the end.
npu_sts_t npu_handle_blob_v2(npu_load_network_param_t* request, uint32_t* handle) {
  os_timestamp_t start;
  os_get_timestamp(&start);
  if (!begin_load()) return NPU_STS_INVALID_PARAM;
  npu_sts_t sts = NPU_STS_SUCCESS;
  npu_network_context_t* c = nullptr;
  npu_network_objects_t o;
  memset(&o, 0, sizeof o);
  uint32_t* layer_map = nullptr;
  if (g_npu_host.ctx == nullptr) {
    sts = NPU_STS_INVALID_PARAM;
  } else if ((c = alloc_context()) == nullptr) {
    sts = NPU_STS_NO_MEMORY;
  } else if (npu_allocator_init(&c->allocator) != NPU_STS_SUCCESS) {
    sts = NPU_STS_FAILURE;
  }
  if (sts == NPU_STS_SUCCESS) {
    o.perf_mode = request->perf_mode;
    o.priority = request->priority;
    o.load_flags = request->load_flags;
    // The buffers of a deserialised image are freed with the context. The compile road below
    // resets this before it gets its buffers.
    c->owns_ion = 1;
    os_timestamp_t t;
    os_get_timestamp(&t);
    // Only NPU_STS_NOT_SUPPORTED leads on to the compiler; any other error ends the load.
    sts = npu_deserialize_network(&o, request->model, request->model_size, &layer_map);
    if (sts == NPU_STS_SUCCESS) {
      OS_LOG(OS_LOG_INFO, "* NPU_Stats: npu_deserialize_network(): %.2f ms", npu_elapsed_ms(t));
    } else if (sts == NPU_STS_NOT_SUPPORTED) {
      // Not an image: a model blob to compile.
      c->owns_ion = 0;
      os_get_timestamp(&t);
      // Compression is the default, and the caller's flag turns it off.
      const uint32_t flags =
          (request->load_flags & NPU_LOAD_FLAG_NO_COMPRESSION) ? 0u : NPU_COMPILE_FLAG_COMPRESSION;
      sts = npu_compile_get_objs(request->model, request->model_size, request->layer_descriptors,
                                 request->num_layer_descriptors, get_npu_hw_version(), c->allocator,
                                 &o.intermediate, &o.network, &o.ubo, &o.num_inputs, &o.inputs,
                                 &o.num_outputs, &o.outputs, &o.num_layers, &layer_map, flags);
      OS_LOG(OS_LOG_INFO, "* NPU_Stats: npu_compile_get_objs(): %.2f ms", npu_elapsed_ms(t));
    }
  }
  if (sts == NPU_STS_SUCCESS) sts = npu_load_network_v2_ll(&o, c);
  if (sts == NPU_STS_SUCCESS) {
    c->serializable = 1;
    // layer_map_size is 4 bytes per layer of o.num_layers, so 10 layers copy 40 bytes. Either
    // pointer may be null, the context's one when there are no layers.
    if (layer_map != nullptr && c->layer_map != nullptr)
      memcpy(c->layer_map, layer_map, c->layer_map_size);
    *handle = c->handle;
  } else if (c != nullptr) {
    // Has to run before o.inputs and o.outputs are freed below, because the records are read from
    // those arrays.
    release_unclaimed_objects(&o, c);
  }
  // These temporary arrays are freed on success as well; the context's own inputs, outputs and
  // layer map are separate and freed with it.
  free_array(layer_map);
  free_array(o.inputs);
  free_array(o.outputs);
  if (sts != NPU_STS_SUCCESS) {
    OS_LOG(OS_LOG_ERROR, "%s: Error: %d", "npu_handle_blob_v2", sts);
    // The context is released while the driver mutex is still held and before end_load gives up
    // the host reference.
    free_context(c);
  }
  end_load(sts);
  OS_LOG(OS_LOG_INFO, "* NPU_Stats: npu_load_network(): %.2f ms", npu_elapsed_ms(start));
  return sts;
}

extern "C" npu_sts_t npu_load_network(npu_load_network_param_t* request, uint32_t* handle) {
  OS_LOG(OS_LOG_INFO, "NPU driver built on: %s %s", __DATE__, __TIME__);
  if (request == nullptr || request->model == nullptr || handle == nullptr)
    return NPU_STS_INVALID_PARAM;
  // Guarantees the four bytes that read_le32 reads below to choose the road.
  if (request->model_size < sizeof(uint32_t)) {
    OS_LOG(OS_LOG_ERROR, "npu_load_network: model of %d bytes has no version word",
           static_cast<int>(request->model_size));
    return NPU_STS_INVALID_PARAM;
  }
  // A bare object's magic word lies above every version word, yet only the older road can load
  // an object that comes with its own network data.
  const uint32_t first = read_le32(request->model, 0);
  if (first >= NPU_MODEL_VERSION_2 && first != HOST_UBO_MAGIC_WORD)
    return npu_handle_blob_v2(request, handle);
  return npu_load_network_v1(request, handle);
}

extern "C" npu_sts_t npu_load_network_v2(npu_network_objects_t* objects, uint32_t* handle) {
  os_timestamp_t start;
  os_get_timestamp(&start);
  if (!begin_load()) return NPU_STS_INVALID_PARAM;
  npu_sts_t sts = NPU_STS_SUCCESS;
  npu_network_context_t* c = nullptr;
  // The order of the tests matters: objects is checked for null before its fields are read.
  if (g_npu_host.ctx == nullptr || objects == nullptr || handle == nullptr ||
      objects->num_inputs == 0 || objects->num_outputs == 0 || objects->inputs == nullptr ||
      objects->outputs == nullptr || !stats_fit_queue(objects->num_layers)) {
    sts = NPU_STS_INVALID_PARAM;
  } else if ((c = alloc_context()) == nullptr) {
    sts = NPU_STS_NO_MEMORY;
  } else {
    // npu_load_network_v2_ll may add the dual flag to this field, so the original value is kept
    // for the failure case.
    const uint32_t load_flags = objects->load_flags;
    // Set before the load so that a failure midway also leaves the client's record memory alone.
    // owns_ion stays 0 from the cleared context, so the client's other buffers are only unmapped.
    c->client_buffers = 1;
    sts = npu_load_network_v2_ll(objects, c);
    // A failed load leaves the client's objects as it found them.
    if (sts != NPU_STS_SUCCESS) objects->load_flags = load_flags;
  }
  if (sts == NPU_STS_SUCCESS) {
    *handle = c->handle;
  } else {
    OS_LOG(OS_LOG_ERROR, "npu_load_network_v2: Error: %d", sts);
    // The context is still null when the parameters were refused, which free_context accepts.
    free_context(c);
  }
  end_load(sts);
  OS_LOG(OS_LOG_INFO, "* NPU_Stats: npu_load_network_v2(): %.2f ms", npu_elapsed_ms(start));
  return sts;
}

extern "C" npu_sts_t npu_unload_network(uint32_t handle) {
  os_timestamp_t start;
  os_get_timestamp(&start);
  // The mutex has to be tested before it can be locked, as it may not exist when the driver is not
  // open.
  if (g_npu_host.mutex == nullptr || g_npu_host.ctx == nullptr) {
    OS_LOG(OS_LOG_ERROR, "Invalid network");
    return NPU_STS_INVALID_PARAM;
  }
  os_mutex_lock(g_npu_host.mutex);
  npu_network_entry_t* e = find_entry(handle);
  // An unknown handle leaves without npu_host_close, since no successful load stands behind it
  // whose reference could be returned.
  if (e == nullptr || e->context == nullptr) {
    os_mutex_unlock(g_npu_host.mutex);
    return NPU_STS_INVALID_PARAM;
  }
  npu_network_context_t* c = e->context;
  os_timestamp_t t;
  os_get_timestamp(&t);
  // A kernel failure does not stop the teardown. The status is returned at the end, but by then
  // the handle is gone from the table and the context is freed, so the call cannot be repeated.
  npu_sts_t sts = ioctl_unload_network(handle);
  OS_LOG(OS_LOG_INFO, "* NPU_Stats: npu_unload_network(): NPU + kernel : %.2f ms",
         npu_elapsed_ms(t));
  // The delayed buffers and the slot go under one hold of the buffer lock, so npu_locked_entry
  // sees the network either whole or not at all. npu_remove_network_entry is not used because it
  // takes this lock itself.
  npu_buffers_lock();
  npu_release_delayed_buffers(c);
  e->in_use = 0;
  e->context = nullptr;
  npu_buffers_unlock();
  // Safe to free only now that the slot is cleared and no new lookup can return this context.
  free_context(c);
  os_mutex_unlock(g_npu_host.mutex);
  // Returns the driver reference that the successful load kept.
  npu_host_close();
  OS_LOG(OS_LOG_INFO, "* NPU_Stats: npu_unload_network(): %.2f ms", npu_elapsed_ms(start));
  return sts;
}
