// Buffers for networks' inputs and outputs with their delayed release, plain ION memory records,
// the network queries and the layer-descriptor extraction.

#include <string.h>

#include <mutex>

#include "npu_host.h"
#include "npu_ioctl.h"
#include "npu_ion.h"
#include "npu_network_internal.h"
#include "remote_call.h"

namespace {

// Allocation and freeing run without the driver mutex while executions and unloads change the
// same delayed-free lists under it: the lists get a lock of their own.
std::mutex g_buffers_mutex;

// Both files are opened with "wb" at these relative paths, so each run of
// npu_extract_layers_and_coeff replaces them in the current directory.
constexpr const char* kLayerFile = "./layer_descriptor_extract.bin";
constexpr const char* kDataFile = "./weights_and_biases_extract.bin";
// A slot holds the base part plus the largest tail, 412 + 280 = 692 bytes, so a record of any kind
// fits in parse_meta_data.
constexpr uint32_t kMetaRecordSize = 692;
constexpr uint32_t kMetaRecordBase = 412;
// The kind word lies inside the 412-byte base part, so the check for the base part also covers
// reading it.
constexpr uint32_t kMetaKindOffset = 128;
constexpr uint32_t kMetaBlockStart = 20;

os_timestamp_t now() {
  os_timestamp_t t = {0, 0};
  os_get_timestamp(&t);
  return t;
}

// Returns a cleared node, and callers depend on the zeros: npu_free_buffer fills just four fields
// of mem, and a dsp_address of 0 is what makes unmap_dsp skip the node later.
npu_delayed_buffer_t* new_node() {
  void* p = nullptr;
  npu_alloc_cleared(sizeof(npu_delayed_buffer_t), &p);
  return static_cast<npu_delayed_buffer_t*>(p);
}

// An address of 0 means there is no DSP mapping. The field is cleared even when the unmap fails,
// so a later release of the same record does not try again.
void unmap_dsp(npu_memory_t* m) {
  if (m->dsp_address == 0) return;
  if (remote_munmap64(m->dsp_address, static_cast<int64_t>(m->size)) != 0) {
    OS_LOG(OS_LOG_ERROR, "Problem in unmapping ION buffer from DSP");
  }
  m->dsp_address = 0;
}

// Takes the node out of the list without freeing it. If the node is the head, delayed_free moves
// on to its successor; npu_release_delayed_buffers needs this for its loop to advance.
void unlink_node(npu_network_context_t* c, npu_delayed_buffer_t* n) {
  if (n->prev != nullptr) n->prev->next = n->next;
  if (n->next != nullptr) n->next->prev = n->prev;
  if (c->delayed_free == n) c->delayed_free = n->next;
}

// Undoes both mappings before the ION memory is freed, because the accelerator unmap still needs
// the descriptor. The node's links are read by unlink_node, so the node itself is freed last.
// Unmap failures do not stop the release.
void release_node(npu_network_context_t* c, npu_delayed_buffer_t* n, int32_t level) {
  OS_LOG(level, "free delayed buffer %x", n->mem.npu_address);
  if (n->mem.npu_address != 0) ioctl_unmap_npu_buf(n->mem.fd, n->mem.npu_address);
  unmap_dsp(&n->mem);
  // A descriptor of 0 counts as no memory, which is what a cleared record holds.
  if (n->mem.fd > 0) npu_ion_free(n->mem.cpu_address, n->mem.size, n->mem.fd);
  unlink_node(c, n);
  os_mem_free(n);
}

// Queues the node on the handle's network; false (node untouched) when there is no such network.
bool queue_delayed(uint32_t handle, npu_delayed_buffer_t* n) {
  std::lock_guard<std::mutex> g(g_buffers_mutex);
  // The lookup and the insertion share one hold of the lock, so a holder of npu_buffers_lock
  // cannot change the list between them.
  npu_network_context_t* c = npu_get_network_entry(handle);
  if (c == nullptr) return false;
  // The node becomes the new head. With A in the list, queueing B gives B, A, and A's prev points
  // to B.
  n->prev = nullptr;
  n->next = c->delayed_free;
  if (c->delayed_free != nullptr) c->delayed_free->prev = n;
  c->delayed_free = n;
  OS_LOG(OS_LOG_VERBOSE, "add delayed buffer %x", n->mem.npu_address);
  return true;
}

// The line is the caller's __LINE__, so the log tells which free function ran out of memory.
// Callers turn the null into NPU_STS_NO_MEMORY.
npu_delayed_buffer_t* node_or_log(int line) {
  npu_delayed_buffer_t* n = new_node();
  if (n == nullptr)
    OS_LOG(OS_LOG_ERROR, "Failed to allocate memory for free buffer request line: %d", line);
  return n;
}

// The node goes on its network's delayed list, or its buffer is released at once without a network.
npu_sts_t queue_or_release(uint32_t handle, npu_delayed_buffer_t* n) {
  if (queue_delayed(handle, n)) return NPU_STS_SUCCESS;
  // The record is copied out because the node is freed before npu_release_memory uses it.
  npu_memory_t copy = n->mem;
  os_mem_free(n);
  return npu_release_memory(&copy);
}

// ION memory for a buffer record and its accelerator mapping; nothing is kept on failure.
npu_sts_t alloc_mapped(npu_memory_t* m, uint32_t reserved) {
  void* cpu = nullptr;
  int32_t fd = -1;
  npu_sts_t sts = npu_ion_malloc(m->size, &cpu, &fd, reserved);
  if (sts != NPU_STS_SUCCESS) return sts;
  uint32_t npu_address = 0;
  sts = ioctl_map_npu_buf(fd, m->size, &npu_address);
  if (sts != NPU_STS_SUCCESS) {
    OS_LOG(OS_LOG_ERROR, "Problem in mapping buffer to NPU, size: %d, ion fd: %d, ret: %d",
           static_cast<int>(m->size), fd, sts);
    npu_ion_free(cpu, m->size, fd);
    return sts;
  }
  // The record is written only after both steps have succeeded, so a failed call leaves the
  // caller's fields as they were.
  m->cpu_address = cpu;
  m->fd = fd;
  m->npu_address = npu_address;
  m->dsp_address = 0;
  return NPU_STS_SUCCESS;
}

// The wildcard stands for "the one buffer of this side". With one input it matches whatever id
// that input has; with two inputs it matches only a buffer whose own id equals it.
bool id_matches(uint32_t wanted, uint32_t id, uint32_t count, uint32_t wildcard) {
  return id == wanted || (wanted == wildcard && count == 1);
}

// Sets found but does not reset it, so two calls can share one flag. The loop runs on after a
// match, so with duplicate ids the last one wins.
void match_buffers(const _npu_buffer_v2_t* bufs, uint32_t count, uint32_t wanted, uint32_t wildcard,
                   _npu_buffer_desc_v2_t* description, uint32_t* size, bool* found) {
  if (bufs == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) {
    if (!id_matches(wanted, bufs[i].desc.BufferID, count, wildcard)) continue;
    *description = bufs[i].desc;
    *size = bufs[i].mem.size;
    *found = true;
  }
}

// Both pointers refer to blocks inside the caller's descriptor, so changes made through them
// change the descriptor. Null means that the layer has no such block to extract.
struct layer_blocks {
  npu_layer_data_block_t* weights;
  npu_layer_data_block_t* bias;  // bias or slope
};

// The layer type decides which member of u is valid, so the cases must agree with the descriptor's
// layout. Type 11 returns its slope in the bias place, and extract_data therefore logs it as
// "Biases". Types not listed extract nothing.
layer_blocks extracted_blocks(_npu_layer_descriptor_t* d) {
  switch (d->layer_type) {
    case 3:
    case 8:
      return {&d->u.a.weights, &d->u.a.bias};
    case 5:
    case 6:
      return {&d->u.b.weights, &d->u.b.bias};
    case 11:
      return {nullptr, &d->u.slope.slope};
    default:
      return {nullptr, nullptr};
  }
}

// Appends one block's data to the data file and points the block at its offset there.
bool extract_block(FILE* data, npu_layer_data_block_t* b, uint32_t* offset, uint32_t index,
                   const char* label, const char* name) {
  uint32_t written = 0;
  // An empty block writes nothing and passes, even with a null data pointer. A block with a size
  // fails on null data, on a write error or on a short write.
  if (b->size != 0 &&
      (b->data == nullptr || os_file_write(data, b->data, 1, b->size, &written) != OS_STS_SUCCESS ||
       written != b->size)) {
    OS_LOG_FORCED(OS_LOG_FATAL, "Write of FC layer weights to file failed");
    return false;
  }
  // From here the data field holds a file offset and must not be dereferenced. Blocks of 100 and
  // 40 bytes get offsets 0 and 100, and the running offset ends at 140.
  b->data = reinterpret_cast<const void*>(static_cast<uintptr_t>(*offset));
  *offset += written;
  OS_LOG(OS_LOG_INFO, "%d %s: %.128s Size: %d", static_cast<int>(index), label, name,
         static_cast<int>(written));
  return true;
}

// Writes weights before biases, layer by layer, with one running offset across all layers. A
// failure stops at that block, so the earlier descriptors already hold offsets while the later
// ones still hold pointers.
npu_sts_t extract_data(FILE* data, _npu_layer_descriptor_t* descriptors, uint32_t count,
                       uint32_t* offset) {
  for (uint32_t i = 0; i < count; ++i) {
    layer_blocks b = extracted_blocks(&descriptors[i]);
    if (b.weights != nullptr &&
        !extract_block(data, b.weights, offset, i, "Weights", descriptors[i].name))
      return NPU_STS_FAILURE;
    if (b.bias != nullptr && !extract_block(data, b.bias, offset, i, "Biases", descriptors[i].name))
      return NPU_STS_FAILURE;
  }
  return NPU_STS_SUCCESS;
}

FILE* open_for_extraction(const char* path, const char* failure) {
  FILE* f = nullptr;
  if (os_file_open(&f, path, "wb") != OS_STS_SUCCESS || f == nullptr) {
    OS_LOG_FORCED(OS_LOG_FATAL, "%s", failure);
    return nullptr;
  }
  return f;
}

}  // namespace

// Lets other sources hold the list lock across several steps. The mutex is not recursive: a thread
// holding it must not call npu_flush_delayed_buffers, nor the free functions, which lock it in
// queue_delayed.
void npu_buffers_lock(void) { g_buffers_mutex.lock(); }

void npu_buffers_unlock(void) { g_buffers_mutex.unlock(); }

// The status comes from the unmaps: first the accelerator's, then NPU_STS_FAILURE in its place if
// the DSP unmap fails. A failed unmap does not keep the ION memory from being freed. The
// descriptor field is not cleared, so a record is to be released once.
npu_sts_t npu_release_memory(npu_memory_t* m) {
  npu_sts_t sts = NPU_STS_INVALID_PARAM;
  if (m->npu_address != 0) {
    sts = ioctl_unmap_npu_buf(m->fd, m->npu_address);
    m->npu_address = 0;
  }
  if (m->dsp_address != 0) {
    if (remote_munmap64(m->dsp_address, static_cast<int64_t>(m->size)) != 0) {
      OS_LOG(OS_LOG_ERROR, "Problem in unmapping ION buffer from DSP");
      sts = NPU_STS_FAILURE;
    }
    m->dsp_address = 0;
  }
  // A record that never held memory has no descriptor to close.
  if (m->fd > 0) npu_ion_free(m->cpu_address, m->size, m->fd);
  return sts;
}

// Empties the list whatever the age of its nodes; each round frees the head, and release_node
// moves the head on. No lock is taken here, so the caller must keep other threads off the list.
void npu_release_delayed_buffers(npu_network_context_t* c) {
  while (c != nullptr && c->delayed_free != nullptr) release_node(c, c->delayed_free, OS_LOG_ERROR);
}

// Frees the nodes that have waited at least NPU_DELAYED_FREE_AGE_US by the time given; younger
// ones stay queued. Does nothing for an unknown handle. The caller must not hold the buffers lock.
void npu_flush_delayed_buffers(uint32_t handle, os_timestamp_t at) {
  std::lock_guard<std::mutex> g(g_buffers_mutex);
  npu_network_context_t* c = npu_get_network_entry(handle);
  if (c == nullptr) return;
  npu_delayed_buffer_t* n = c->delayed_free;
  while (n != nullptr) {
    // The successor is read first because release_node frees n.
    npu_delayed_buffer_t* next = n->next;
    if (os_get_timestamp_diff_us(n->freed_at, at) >= NPU_DELAYED_FREE_AGE_US)
      release_node(c, n, OS_LOG_VERBOSE);
    n = next;
  }
}

extern "C" npu_sts_t npu_alloc_buffer_v2(npu_alloc_buffer_v2_req_t* request) {
  const os_timestamp_t start = now();
  if (request == nullptr || request->buffer == nullptr) return NPU_STS_INVALID_PARAM;
  // The entry is a temporary that is gone at the end of this statement, so it is not held during
  // the flush and the allocation. npu_get_buffer_desc below makes its own.
  if (npu_locked_entry(request->handle).get() == nullptr) return NPU_STS_INVALID_PARAM;
  // Aged buffers go first, so their memory is given back before more is requested.
  npu_flush_delayed_buffers(request->handle, start);
  _npu_buffer_v2_t* buf = request->buffer;
  // Without the flag, the network supplies description and size. The whole description is copied,
  // so a wildcard id in the request is replaced by the buffer's real one. If the lookup fails, the
  // call goes on with the size the client put in mem.
  if ((request->flags & NPU_ALLOC_FLAG_DESC_GIVEN) == 0) {
    uint32_t size = 0;
    if (npu_get_buffer_desc(request->handle, buf->desc.BufferID, &buf->desc, &size) ==
        NPU_STS_SUCCESS) {
      buf->mem.size = size;
    }
  }
  // alloc_mapped writes nothing on failure, so the old addresses are cleared beforehand.
  buf->mem.dsp_address = 0;
  buf->mem.npu_address = 0;
  npu_sts_t sts = alloc_mapped(&buf->mem, 0);
  if (sts != NPU_STS_SUCCESS) {
    // An ION failure and a mapping failure both reach the client as NPU_STS_NO_MEMORY; the
    // original status is lost here.
    sts = NPU_STS_NO_MEMORY;
  } else if ((request->flags & NPU_ALLOC_FLAG_NO_DSP) == 0) {
    uint64_t dsp = 0;
    int rc = remote_mmap64(buf->mem.fd, 0, 0, static_cast<int64_t>(buf->mem.size), &dsp);
    if (rc != 0) {
      OS_LOG(OS_LOG_ERROR, "Problem in mapping ION buffer to DSP, ret: %d, bufSize %d, ionFD: %d",
             rc, static_cast<int>(buf->mem.size), buf->mem.fd);
      // The record keeps its memory and accelerator address with dsp_address at 0, so
      // npu_free_buffer_v2 can still release it.
      sts = NPU_STS_FAILURE;
    } else {
      buf->mem.dsp_address = dsp;
    }
  }
  OS_LOG(OS_LOG_INFO, "* NPU_Stats: npu_alloc_buffer_v2(): %.2f ms sts=%d", npu_elapsed_ms(start),
         sts);
  return sts;
}

extern "C" npu_sts_t npu_free_buffer_v2(npu_free_buffer_v2_req_t* request) {
  const os_timestamp_t start = now();
  if (request == nullptr || request->buffer == nullptr) return NPU_STS_INVALID_PARAM;
  // The node is obtained before the buffer is touched, so running out of memory leaves the
  // client's buffer fully mapped.
  npu_delayed_buffer_t* n = node_or_log(__LINE__);
  if (n == nullptr) return NPU_STS_NO_MEMORY;
  npu_memory_t* mem = &request->buffer->mem;
  // The DSP mapping ends at once and before the record is copied. What waits in the list is just
  // the accelerator mapping and the ION memory.
  unmap_dsp(mem);
  n->mem = *mem;
  n->freed_at = start;
  npu_sts_t sts = queue_or_release(request->handle, n);
  OS_LOG(OS_LOG_INFO, "* NPU_Stats: npu_free_buffer_v2(): %.2f ms", npu_elapsed_ms(start));
  return sts;
}

extern "C" npu_sts_t npu_alloc_buffer(npu_alloc_buffer_req_t* request) {
  const os_timestamp_t start = now();
  if (request == nullptr || request->buffer == nullptr) return NPU_STS_INVALID_PARAM;
  // Unlike npu_alloc_buffer_v2, the handle is not checked: with an unknown one the flush does
  // nothing and the allocation still goes ahead.
  npu_flush_delayed_buffers(request->handle, start);
  npu_buffer_v1_t* buf = request->buffer;
  // alloc_mapped works on an npu_memory_t, so the older record is filled from this temporary, and
  // only on success.
  npu_memory_t m;
  memset(&m, 0, sizeof m);
  m.size = buf->size;
  npu_sts_t sts = alloc_mapped(&m, request->reserved[0]);
  if (sts == NPU_STS_SUCCESS) {
    buf->data = m.cpu_address;
    buf->fd = m.fd;
    buf->npu_address = m.npu_address;
  }
  OS_LOG(OS_LOG_INFO, "* NPU_Stats: npu_alloc_buffer(): %.2f ms", npu_elapsed_ms(start));
  return sts;
}

extern "C" npu_sts_t npu_free_buffer(npu_free_buffer_req_t* request) {
  const os_timestamp_t start = now();
  if (request == nullptr || request->buffer == nullptr) return NPU_STS_INVALID_PARAM;
  npu_delayed_buffer_t* n = node_or_log(__LINE__);
  if (n == nullptr) return NPU_STS_NO_MEMORY;
  const npu_buffer_v1_t* buf = request->buffer;
  n->mem.size = buf->size;
  n->mem.cpu_address = buf->data;
  n->mem.npu_address = buf->npu_address;
  n->mem.fd = buf->fd;
  n->freed_at = start;
  npu_sts_t sts = queue_or_release(request->handle, n);
  OS_LOG(OS_LOG_INFO, "* NPU_Stats: npu_free_buffer(): %.2f ms", npu_elapsed_ms(start));
  return sts;
}

extern "C" npu_sts_t npu_alloc_memory(npu_memory_t* mem) {
  if (mem == nullptr) return NPU_STS_INVALID_PARAM;
  void* cpu = nullptr;
  int32_t fd = -1;
  // Only ION memory is allocated, with the record's flags passed on; there is no accelerator or
  // DSP mapping, so both addresses end up 0.
  npu_sts_t sts = npu_ion_malloc(mem->size, &cpu, &fd, mem->flags);
  if (sts == NPU_STS_SUCCESS) {
    mem->cpu_address_word = 0;
    mem->cpu_address = cpu;
    mem->fd = fd;
  }
  mem->dsp_address = 0;
  mem->npu_address = 0;
  return sts;
}

extern "C" npu_sts_t npu_free_memory(npu_memory_t* mem) {
  if (mem == nullptr) return NPU_STS_INVALID_PARAM;
  return npu_release_memory(mem);
}

extern "C" npu_sts_t npu_get_num_buffers(uint32_t handle, uint32_t* inputs, uint32_t* outputs) {
  const npu_locked_entry entry(handle);
  npu_network_context_t* c = entry.get();
  if (c == nullptr || inputs == nullptr || outputs == nullptr) return NPU_STS_INVALID_PARAM;
  *inputs = c->num_inputs;
  *outputs = c->num_outputs;
  return NPU_STS_SUCCESS;
}

extern "C" npu_sts_t npu_get_buffer_ids(uint32_t handle, uint32_t* input_ids, uint32_t max_inputs,
                                        uint32_t* output_ids, uint32_t max_outputs) {
  const npu_locked_entry entry(handle);
  npu_network_context_t* c = entry.get();
  if (c == nullptr || input_ids == nullptr || output_ids == nullptr) return NPU_STS_INVALID_PARAM;
  // Copies as many ids as fit and still succeeds: with three inputs and max_inputs 2, the first
  // two are written. npu_get_num_buffers gives the full counts.
  for (uint32_t i = 0; i < c->num_inputs && i < max_inputs; ++i)
    input_ids[i] = c->inputs[i].desc.BufferID;
  for (uint32_t i = 0; i < c->num_outputs && i < max_outputs; ++i)
    output_ids[i] = c->outputs[i].desc.BufferID;
  return NPU_STS_SUCCESS;
}

extern "C" npu_sts_t npu_get_buffer_desc(uint32_t handle, uint32_t buffer_id,
                                         _npu_buffer_desc_v2_t* description, uint32_t* size) {
  const npu_locked_entry entry(handle);
  npu_network_context_t* c = entry.get();
  if (c == nullptr || description == nullptr || size == nullptr) return NPU_STS_INVALID_PARAM;
  bool found = false;
  // Inputs and outputs are searched into the same description, each side with its own wildcard. If
  // an id occurs on both sides, the output replaces the input.
  match_buffers(c->inputs, c->num_inputs, buffer_id, NPU_BUFFER_ID_ONLY_INPUT, description, size,
                &found);
  match_buffers(c->outputs, c->num_outputs, buffer_id, NPU_BUFFER_ID_ONLY_OUTPUT, description, size,
                &found);
  // Set even when nothing was found; the other fields then keep the caller's values.
  description->format = NPU_BUFFER_FORMAT_QUERIED;
  return found ? NPU_STS_SUCCESS : NPU_STS_FAILURE;
}

extern "C" npu_sts_t npu_get_network_meta_data(uint32_t handle, npu_network_meta_data_t* meta) {
  const npu_locked_entry entry(handle);
  npu_network_context_t* c = entry.get();
  if (c == nullptr || meta == nullptr) return NPU_STS_FAILURE;
  // Only networks of the older road carry the metadata this describes.
  if (c->v1_metadata == nullptr) return NPU_STS_FAILURE;
  memset(meta, 0, sizeof *meta);
  memcpy(meta->header, c->v1_metadata, sizeof meta->header);
  meta->context[0] = c->v1_num_layers;
  meta->context[1] = c->num_layers;
  meta->context[2] = c->v1_input_layer_index;
  meta->context[3] = c->v1_output_layer_index;
  // A missing name or a variable unknown to the object fails the call after header and context
  // have been filled in, so the result counts only on success.
  if (c->v1_input_var_name == nullptr || c->v1_output_var_name == nullptr ||
      host_ubo_get_variable_info(&c->ubo_container, c->v1_input_var_name, &meta->input) != 0 ||
      host_ubo_get_variable_info(&c->ubo_container, c->v1_output_var_name, &meta->output) != 0)
    return NPU_STS_FAILURE;
  return NPU_STS_SUCCESS;
}

// Expands variable-length records into fixed slots of 692 bytes. The caller owns target->records,
// which is null for a count of 0; on failure the target is untouched. Example: kinds 1 and 0 take
// 412 + 140 = 552 bytes at 20 and 692 bytes at 572, so the block must have at least 1264 bytes.
npu_sts_t parse_meta_data(const void* block, uint32_t block_size, npu_meta_records_t* target) {
  if (block == nullptr || target == nullptr || block_size < kMetaBlockStart) return NPU_STS_FAILURE;
  const uint8_t* p = static_cast<const uint8_t*>(block);
  uint32_t words[5];
  memcpy(words, p, sizeof words);
  const uint32_t count = words[3];
  // Every record takes at least its base part: a count the block cannot hold is refused.
  if (static_cast<uint64_t>(count) * kMetaRecordBase > block_size - kMetaBlockStart)
    return NPU_STS_FAILURE;
  void* mem = nullptr;
  if (count != 0 &&
      (os_mem_alloc(static_cast<size_t>(count) * kMetaRecordSize, &mem) != OS_STS_SUCCESS || !mem))
    return NPU_STS_FAILURE;
  // Records shorter than a slot leave their tail as zeros.
  if (mem != nullptr) memset(mem, 0, static_cast<size_t>(count) * kMetaRecordSize);
  uint8_t* records = static_cast<uint8_t*>(mem);
  uint64_t at = kMetaBlockStart;
  for (uint32_t i = 0; i < count; ++i) {
    // The check before the loop counted base parts alone; the tails of earlier records can still
    // push a later one past the end.
    if (at + kMetaRecordBase > block_size) {
      os_mem_free(mem);
      return NPU_STS_FAILURE;
    }
    uint32_t kind = 0;
    memcpy(&kind, p + at + kMetaKindOffset, sizeof kind);
    const uint32_t take = kMetaRecordBase + (kind == 0 ? 280u : kind == 1 ? 140u : 0u);
    if (at + take > block_size) {
      os_mem_free(mem);
      return NPU_STS_FAILURE;
    }
    memcpy(records + static_cast<size_t>(i) * kMetaRecordSize, p + at, take);
    at += take;
  }
  target->count = count;
  target->second_word = words[4];
  target->records = records;
  return NPU_STS_SUCCESS;
}

// The descriptor file: the count, then the descriptors with their data words as file offsets.
bool write_layer_file(FILE* f, uint32_t n, const _npu_layer_descriptor_t* copy, uint32_t* written) {
  // With no descriptors the file holds just the four-byte count. The number reported through
  // written includes partial writes, so it is meaningful on failure too.
  const size_t bytes = static_cast<size_t>(n) * sizeof(_npu_layer_descriptor_t);
  uint32_t head = 0;
  uint32_t body = 0;
  const bool ok =
      os_file_write(f, &n, 1, sizeof n, &head) == OS_STS_SUCCESS && head == sizeof n &&
      (bytes == 0 || (os_file_write(f, copy, 1, bytes, &body) == OS_STS_SUCCESS && body == bytes));
  *written = head + body;
  return ok;
}

extern "C" npu_sts_t npu_extract_layers_and_coeff(const npu_load_network_param_t* request) {
  if (request == nullptr ||
      (request->num_layer_descriptors != 0 && request->layer_descriptors == nullptr))
    return NPU_STS_FAILURE;
  const uint32_t n = request->num_layer_descriptors;
  const uint64_t bytes = static_cast<uint64_t>(n) * sizeof(_npu_layer_descriptor_t);
  void* mem = nullptr;
  if (n != 0 && npu_alloc_cleared(bytes, &mem) != NPU_STS_SUCCESS) return NPU_STS_FAILURE;
  _npu_layer_descriptor_t* copy = static_cast<_npu_layer_descriptor_t*>(mem);
  // extract_block overwrites data pointers with file offsets, so it works on this copy and the
  // client's descriptors stay usable. The copy is shallow: the weights are still read from the
  // client's memory.
  if (n != 0) memcpy(copy, request->layer_descriptors, static_cast<size_t>(bytes));

  npu_sts_t sts = NPU_STS_SUCCESS;
  FILE* layers = open_for_extraction(kLayerFile, "Can NOT open network info from ini file");
  FILE* data = open_for_extraction(kDataFile, "Can NOT open coefficients from ini file");
  if (layers == nullptr || data == nullptr) sts = NPU_STS_FAILURE;
  uint32_t data_bytes = 0;
  if (layers != nullptr && data != nullptr) sts = extract_data(data, copy, n, &data_bytes);
  uint32_t layer_bytes = 0;
  // Comes after extract_data because the descriptors need their offsets first. It also runs when
  // the extraction failed, and the failure status is then kept.
  if (layers != nullptr && !write_layer_file(layers, n, copy, &layer_bytes)) {
    OS_LOG_FORCED(OS_LOG_FATAL, "Write to new layer descriptor file failed");
    sts = NPU_STS_FAILURE;
  }
  OS_LOG(OS_LOG_INFO, "Layer_Descriptor File Size: %d", static_cast<int>(layer_bytes));
  OS_LOG(OS_LOG_INFO, "Weigth_Biases File Size: %d", static_cast<int>(data_bytes));
  if (layers != nullptr) os_file_close(layers);
  if (data != nullptr) os_file_close(data);
  if (mem != nullptr) os_mem_free(mem);
  return sts;
}
