// Execution of loaded networks: the main road with buffer placement, format conversion, patch
// values, statistics and read-back; the older request's adapter; the thin road.

#include "npu_execute.h"

#include <cstring>

#include "npu_conversion_utils.h"
#include "npu_host.h"
#include "npu_ioctl.h"
#include "npu_ion.h"
#include "npu_load_info.h"
#include "npu_network.h"
#include "npu_network_internal.h"
#include "npu_softmax.h"
#include "os_api.h"

namespace {

// Raw outputs copy a whole description of this size over the client's, BufferID included.
constexpr uint32_t kDescriptionBytes = sizeof(_npu_buffer_desc_v2_t);
constexpr uint32_t kStatsBasicBytes = 8;
constexpr uint32_t kStatsLayerHeadBytes = 8;
constexpr uint32_t kStatsTimingBytes = 12;

// One input or output of a call: what the accelerator is told and what the call must release.
struct exec_buffer {
  void* cpu;            // CPU view of the buffer the accelerator uses
  void* write_through;  // temporary the client's bytes are written through, or null
  // Set once npu_ion_malloc has succeeded for temp, and it tells release_buffer to unmap and free
  // temp. Memory from npu_alloc_buffer_v2 does not set it; that is tracked by the buffer pointer
  // in the matching allocation record.
  uint8_t allocated_here;
  // Filled by take_memory and possibly replaced as placement goes on. The value left after the
  // prepare steps is the one build_patch_values sends.
  uint32_t npu_address;
  int32_t fd;
  // Bytes the accelerator reads or writes: the network record's size when there is one, otherwise
  // the client's size.
  uint32_t size;
  _npu_buffer_v2_t* net;  // the network's own record, null when it has no descriptions
  npu_memory_t temp;      // ION memory the call allocated itself
  uint8_t synced;         // read-write synchronisation started on fd
};

// State of one execution. The four arrays belong to the call: alloc_call creates them zeroed, and
// release_call frees them along with whatever their entries still hold. The context and the
// request are only borrowed.
struct exec_call {
  npu_network_context_t* ctx;
  npu_execute_network_v2_param_t* req;
  uint32_t batch;
  uint32_t n_in, n_out;
  exec_buffer* in;
  exec_buffer* out;
  // Parallel to in, by the same index. A non-null buffer pointer in an entry means a heap copy of
  // the client's record was made for npu_alloc_buffer_v2, which release_buffer must free.
  npu_alloc_buffer_v2_req_t* in_alloc;
  npu_alloc_buffer_v2_req_t* out_alloc;
};

// Starts from zero, so the result is still defined if os_get_timestamp writes nothing.
os_timestamp_t now() {
  os_timestamp_t t = {0, 0};
  os_get_timestamp(&t);
  return t;
}

// `count` records of `size` bytes, cleared; the product is formed in 64 bits.
void* alloc_cleared(uint64_t count, size_t size) {
  uint64_t bytes = count * size;
  // Dividing back detects a product that wrapped around 64 bits.
  if (count != 0 && bytes / count != size) return nullptr;
  // A request for no records still yields a one-byte block. Callers can thus treat null purely as
  // failure, even for a network without inputs or outputs.
  if (bytes == 0) bytes = 1;
  if (bytes > UINT32_MAX) return nullptr;
  void* p = nullptr;
  if (os_mem_alloc(static_cast<size_t>(bytes), &p) != OS_STS_SUCCESS || p == nullptr)
    return nullptr;
  // The zeroes matter beyond tidiness: release_buffer reads a zeroed entry as nothing to undo,
  // which makes it valid to release a call that stopped halfway.
  std::memset(p, 0, static_cast<size_t>(bytes));
  return p;
}

void free_if(void* p) {
  if (p != nullptr) os_mem_free(p);
}

// Gives null when the network carries no descriptions or the index is out of range. Callers take
// null to mean that only the client's record is available.
_npu_buffer_v2_t* net_input(const npu_network_context_t* c, uint32_t i) {
  return c->descriptors_present && c->inputs != nullptr && i < c->num_inputs ? &c->inputs[i]
                                                                             : nullptr;
}

_npu_buffer_v2_t* net_output(const npu_network_context_t* c, uint32_t j) {
  return c->descriptors_present && c->outputs != nullptr && j < c->num_outputs ? &c->outputs[j]
                                                                               : nullptr;
}

// ---- checks of the client's request against the network ----

bool counts_fit(const npu_network_context_t* c, int32_t n_in, const void* in, int32_t n_out,
                const void* out) {
  // Negative counts must be refused here, because later code casts these values to uint32_t and
  // uses them as loop bounds and allocation sizes. A null array is accepted only together with a
  // count of zero.
  if (n_in < 0 || n_out < 0 || (n_in > 0 && in == nullptr) || (n_out > 0 && out == nullptr)) {
    OS_LOG(OS_LOG_ERROR, "Invalid input/output buffers, num input: %d num output %d", n_in, n_out);
    return false;
  }
  // A network knows its buffers from its descriptions or from the older road's metadata; a bare
  // object knows none and has at most the older road's one input and one output.
  const bool known = c->descriptors_present || c->num_inputs != 0 || c->num_outputs != 0;
  // Example: a network with 2 inputs and 1 output accepts exactly 2 and 1. A bare object accepts 0
  // or 1 of each.
  const bool fit = known ? static_cast<uint32_t>(n_in) == c->num_inputs &&
                               static_cast<uint32_t>(n_out) == c->num_outputs
                         : n_in <= 1 && n_out <= 1;
  if (!fit) {
    OS_LOG(OS_LOG_ERROR,
           "Number of buffers (%d inputs, %d outputs) differs from the network's (%u, %u)", n_in,
           n_out, c->num_inputs, c->num_outputs);
    return false;
  }
  return true;
}

bool holds(const char* kind, uint32_t index, const _npu_buffer_v2_t& u, const _npu_buffer_v2_t& n) {
  if (u.mem.size >= n.mem.size) return true;
  OS_LOG(OS_LOG_ERROR, "Client %s buffer [%u] of %u bytes is smaller than the network's %u bytes",
         kind, index, u.mem.size, n.mem.size);
  return false;
}

bool has_cpu(const char* kind, uint32_t index, const _npu_buffer_v2_t& u) {
  if (u.mem.cpu_address != nullptr) return true;
  OS_LOG(OS_LOG_ERROR, "Client %s buffer [%u] has no CPU address", kind, index);
  return false;
}

// Every client buffer the accelerator reads or writes, or that bytes are copied into or out of,
// must hold what the network's own buffer holds.
npu_sts_t check_client_buffers(const npu_network_context_t* c,
                               const npu_execute_network_v2_param_t* r) {
  const bool direct = (r->flags & NPU_EXEC_FLAG_DIRECT_INPUT) != 0;
  const bool raw = (r->flags & NPU_EXEC_FLAG_RAW_OUTPUT) != 0;
  for (uint32_t i = 0; i < static_cast<uint32_t>(r->num_inputs); ++i) {
    const _npu_buffer_v2_t& u = r->inputs[i];
    const _npu_buffer_v2_t* n = net_input(c, i);
    // With direct input and an accelerator address, write_input hands over the client's address
    // without a CPU copy, so no CPU address is needed. In the other cases the CPU has to read the
    // client's bytes.
    const bool in_place = direct && n != nullptr && u.mem.npu_address != 0;
    if (!in_place && !has_cpu("input", i, u)) return NPU_STS_INVALID_PARAM;
    if (direct && n != nullptr && !holds("input", i, u, *n)) return NPU_STS_INVALID_PARAM;
  }
  for (uint32_t j = 0; j < static_cast<uint32_t>(r->num_outputs); ++j) {
    const _npu_buffer_v2_t& u = r->outputs[j];
    const _npu_buffer_v2_t* n = net_output(c, j);
    // True when the accelerator writes straight into the client's memory. An output with no
    // address, or one marked per execution, goes to a temporary first.
    const bool own = u.mem.npu_address != 0 && (u.mem.flags & NPU_MEM_FLAG_PER_EXECUTION) == 0;
    // Only a raw result written in place needs no CPU view; the other routes end with the CPU
    // storing bytes at the client's address.
    if (!(raw && own) && !has_cpu("output", j, u)) return NPU_STS_INVALID_PARAM;
    if (n != nullptr && (own || raw) && !holds("output", j, u, *n)) return NPU_STS_INVALID_PARAM;
  }
  return NPU_STS_SUCCESS;
}

// ---- buffers of one call ----

npu_sts_t alloc_call(exec_call& call) {
  // All four allocations are attempted before any is tested. On failure the ones that succeeded
  // stay in the call, and release_call frees them.
  call.in = static_cast<exec_buffer*>(alloc_cleared(call.n_in, sizeof(exec_buffer)));
  call.out = static_cast<exec_buffer*>(alloc_cleared(call.n_out, sizeof(exec_buffer)));
  call.in_alloc = static_cast<npu_alloc_buffer_v2_req_t*>(
      alloc_cleared(call.n_in, sizeof(npu_alloc_buffer_v2_req_t)));
  call.out_alloc = static_cast<npu_alloc_buffer_v2_req_t*>(
      alloc_cleared(call.n_out, sizeof(npu_alloc_buffer_v2_req_t)));
  if (call.in != nullptr && call.out != nullptr && call.in_alloc != nullptr &&
      call.out_alloc != nullptr)
    return NPU_STS_SUCCESS;
  OS_LOG(OS_LOG_ERROR, "Failed to allocate memory for buffers line: %d", __LINE__);
  return NPU_STS_NO_MEMORY;
}

void take_memory(exec_buffer& b, const npu_memory_t& m) {
  b.cpu = m.cpu_address;
  b.fd = m.fd;
  b.npu_address = m.npu_address;
}

// A buffer for this call only: through the buffer call (0x2000) or as plain ION memory.
npu_sts_t alloc_temporary(exec_call& call, const _npu_buffer_v2_t& u, exec_buffer& b,
                          npu_alloc_buffer_v2_req_t& areq, uint32_t standalone_address) {
  // Two routes with different owners: the buffer call records its memory in a copied client
  // record, while plain ION memory is recorded in b.temp. release_buffer undoes each by its own
  // rule.
  if (u.mem.flags & NPU_MEM_FLAG_ALLOC_V2) {
    auto* copy = static_cast<_npu_buffer_v2_t*>(alloc_cleared(1, sizeof(_npu_buffer_v2_t)));
    if (copy == nullptr) {
      OS_LOG(OS_LOG_ERROR, "Failed to allocate memory for buffers line: %d", __LINE__);
      return NPU_STS_NO_MEMORY;
    }
    *copy = u;
    // The copy starts without the client's memory: whatever it holds afterwards is the call's.
    std::memset(&copy->mem, 0, sizeof copy->mem);
    // The request is for the size chosen in place_buffer, which can differ from the size in the
    // client's record.
    copy->mem.size = b.size;
    copy->desc.BufferID = u.desc.BufferID;
    areq.handle = call.req->handle;
    // Stored before the call is made, so the copy is freed by release_buffer even if the
    // allocation fails.
    areq.buffer = copy;
    areq.flags = NPU_ALLOC_FLAG_NO_DSP;
    return npu_alloc_buffer_v2(&areq);
  }
  // Sized for what the accelerator reads or writes: the record's size, not the client's.
  npu_sts_t sts = npu_ion_malloc(b.size, &b.temp.cpu_address, &b.temp.fd, standalone_address);
  if (sts != NPU_STS_SUCCESS) return sts;
  b.temp.size = b.size;
  // Set before mapping, so that a failed mapping still leads to the ION memory being freed. The
  // unmap has its own test, a non-zero address in b.temp.
  b.allocated_here = 1;
  sts = ioctl_map_npu_buf(b.temp.fd, b.size, &b.temp.npu_address);
  take_memory(b, b.temp);
  // Marks that the client's input bytes must still be copied in. write_input uses this only for
  // networks without descriptions.
  b.write_through = b.temp.cpu_address;
  return sts;
}

// Gets the client's bytes to where the accelerator will read them, and settles the address used
// for patching. There are three routes: a plain copy when the network has no record, the client's
// buffer in place or a byte copy for direct input, and format conversion otherwise.
npu_sts_t write_input(const exec_call& call, const _npu_buffer_v2_t& u, exec_buffer& b) {
  _npu_buffer_v2_t* n = b.net;
  if (n == nullptr) {
    // A null pointer here means that no temporary was made: the accelerator reads the client's own
    // buffer, which already holds the data.
    if (b.write_through == nullptr) return NPU_STS_SUCCESS;
    OS_LOG(OS_LOG_DEBUG, "Started Write of Input Data");
    const uint32_t size = u.mem.size < b.size ? u.mem.size : b.size;
    npu_ion_write(b.write_through, b.fd, u.mem.cpu_address, size, 1);
    OS_LOG(OS_LOG_DEBUG, "Finished Write of Input Data");
    return NPU_STS_SUCCESS;
  }
  if (call.req->flags & NPU_EXEC_FLAG_DIRECT_INPUT) {
    if (u.mem.npu_address != 0) {
      take_memory(b, u.mem);  // the accelerator reads the client's buffer in place
      return NPU_STS_SUCCESS;
    }
    if (n->mem.cpu_address == nullptr) return NPU_STS_INVALID_PARAM;
    // The CPU's access to the network's buffer is bracketed by start and end sync on its
    // descriptor, both here and around the conversion below.
    npu_ion_start_sync(n->mem.fd);
    // Copies the network's size, not the client's. check_client_buffers has already refused a
    // direct input smaller than that.
    std::memcpy(n->mem.cpu_address, u.mem.cpu_address, n->mem.size);
    npu_ion_end_sync(n->mem.fd);
  } else {
    npu_ion_start_sync(n->mem.fd);
    // The result is kept until the sync has ended, so that a failed conversion does not leave the
    // synchronisation open.
    const npu_sts_t sts = ConvertBufferFormat(&u, n);
    npu_ion_end_sync(n->mem.fd);
    if (sts != NPU_STS_SUCCESS) return sts;
  }
  // The data is in the network's own buffer: that is what the accelerator must read.
  take_memory(b, n->mem);
  return NPU_STS_SUCCESS;
}

// Where a buffer of the call lives. One without an accelerator address is allocated here for
// this call; a network input always ends up read from the network's own buffer.
npu_sts_t place_buffer(exec_call& call, bool input, uint32_t index, _npu_buffer_v2_t& u,
                       exec_buffer& b, npu_alloc_buffer_v2_req_t& a) {
  const char* kind = input ? "input" : "output";
  const int at = static_cast<int>(index);
  if (u.mem.npu_address != 0) {
    OS_LOG(OS_LOG_DEBUG, "IO %s [%d] buffer already allocated", kind, at);
  } else {
    // The flags are written into the caller's record, not a local copy, because release_buffer
    // reads NPU_MEM_FLAG_ALLOC_V2 from that same record to choose how to free the memory.
    u.mem.flags |= NPU_MEM_FLAG_PER_EXECUTION | NPU_MEM_FLAG_ALLOC_V2;
  }
  b.size = b.net != nullptr ? b.net->mem.size : u.mem.size;
  // No temporary is needed. An input with a network record takes the network's buffer, to be
  // filled by write_input, while an output or an undescribed input takes the client's memory.
  if ((u.mem.flags & NPU_MEM_FLAG_PER_EXECUTION) == 0) {
    take_memory(b, input && b.net != nullptr ? b.net->mem : u.mem);
    return NPU_STS_SUCCESS;
  }
  OS_LOG(OS_LOG_DEBUG, "Alloc %s[%d] buffer in user driver", kind, at);
  if (input && (u.mem.flags & NPU_MEM_FLAG_ALLOC_V2) == 0)
    OS_LOG(OS_LOG_DEBUG, "ddrInputAddress=0x%x", g_npu_host.standalone_input_address);
  const uint32_t standalone =
      input ? g_npu_host.standalone_input_address : g_npu_host.standalone_output_address;
  const npu_sts_t sts = alloc_temporary(call, u, b, a, standalone);
  // A non-null a.buffer shows that the buffer call was used. The plain ION route has already
  // filled b inside alloc_temporary.
  if (sts == NPU_STS_SUCCESS && a.buffer != nullptr) {
    if (input && b.net != nullptr) {
      take_memory(b, b.net->mem);
    } else {
      take_memory(b, a.buffer->mem);
      if (input) b.write_through = b.cpu;
    }
  }
  OS_LOG(OS_LOG_DEBUG, "npu physical address %s[%d] %lu", kind, at,
         static_cast<unsigned long>(b.npu_address));
  return sts;
}

// The network record must be looked up before place_buffer, which uses it to choose size and
// memory. Writing comes last because it needs the placement.
npu_sts_t prepare_input(exec_call& call, uint32_t i) {
  _npu_buffer_v2_t& u = call.req->inputs[i];
  exec_buffer& b = call.in[i];
  b.net = net_input(call.ctx, i);
  const npu_sts_t sts = place_buffer(call, true, i, u, b, call.in_alloc[i]);
  if (sts != NPU_STS_SUCCESS) return sts;
  return write_input(call, u, b);
}

npu_sts_t prepare_output(exec_call& call, uint32_t j) {
  exec_buffer& b = call.out[j];
  b.net = net_output(call.ctx, j);
  const npu_sts_t sts = place_buffer(call, false, j, call.req->outputs[j], b, call.out_alloc[j]);
  if (sts != NPU_STS_SUCCESS) return sts;
  // Starts synchronisation before the inference and leaves it open through read-back. The synced
  // mark is what makes release_buffer end it, also when a later step fails.
  npu_ion_start_sync(b.fd);
  b.synced = 1;
  return NPU_STS_SUCCESS;
}

// ---- the kernel request ----

// Never more than the buffer the load allocated.
uint32_t stats_size(const npu_network_context_t* c, uint32_t flags) {
  uint64_t size = 0;
  if (flags & NPU_STATS_BASIC) size += kStatsBasicBytes;
  // Four bytes per layer follow the head. For 10 layers this part is 8 + 40 = 48 bytes, and with
  // the basic and timing parts the total is 8 + 48 + 12 = 68. The sum is formed in 64 bits so that
  // a large layer count cannot wrap before the limit is applied.
  if (flags & NPU_STATS_PER_LAYER) size += kStatsLayerHeadBytes + 4ull * c->num_layers;
  if (flags & NPU_STATS_KERNEL_TIMING) size += kStatsTimingBytes;
  return size < c->stats_size ? static_cast<uint32_t>(size) : c->stats_size;
}

void set_value(npu_kiv_patch_value_t& v, uint32_t address, uint32_t id) {
  v.value = address;
  v.id = id;
  v.reserved = 0;
}

// Builds the list that tells the kernel which address belongs to which buffer: inputs first, then
// outputs, then one extra entry for a batch. On success the caller owns the array; on failure the
// output arguments are left untouched.
npu_sts_t build_patch_values(const exec_call& call, npu_kiv_patch_value_t** values,
                             uint32_t* count) {
  const npu_network_context_t* c = call.ctx;
  const bool batch = (call.req->flags & NPU_EXEC_FLAG_BATCH) != 0;
  uint32_t n;
  // Such networks have exactly two patch points with constant ids, so only the first input and
  // first output are sent, and the batch entry is not added.
  if (c->fixed_symbols) {
    if (call.n_in < 1 || call.n_out < 1) return NPU_STS_INVALID_PARAM;
    n = 2;
  } else {
    // Example: 2 inputs and 1 output give 3 values, or 4 with a batch. Both counts come from
    // non-negative 32-bit signed values, so even the largest sum plus one still fits in uint32_t.
    n = call.n_in + call.n_out + (batch ? 1u : 0u);
  }
  auto* v = static_cast<npu_kiv_patch_value_t*>(alloc_cleared(n, sizeof(npu_kiv_patch_value_t)));
  if (v == nullptr) return NPU_STS_NO_MEMORY;
  if (c->fixed_symbols) {
    set_value(v[0], call.in[0].npu_address, NPU_FIXED_INPUT_ID);
    set_value(v[1], call.out[0].npu_address, NPU_FIXED_OUTPUT_ID);
  } else {
    uint32_t k = 0;
    for (uint32_t i = 0; i < call.n_in; ++i, ++k) {
      // The record is dereferenced without a test. This relies on send_execute having refused
      // networks without descriptions and on counts_fit having matched the counts.
      const _npu_buffer_v2_t& nr = *call.in[i].net;
      // In batch mode the id field carries the buffer's size in place of its BufferID.
      if (batch) {
        set_value(v[k], call.in[i].npu_address, nr.mem.size);
        OS_LOG(OS_LOG_INFO, "Input patch id = 0x%x addr=%x size=%x", nr.desc.BufferID,
               call.in[i].npu_address, nr.mem.size);
      } else {
        set_value(v[k], call.in[i].npu_address, nr.desc.BufferID);
        OS_LOG(OS_LOG_INFO, "Input patch id = 0x%x addr=%x\n", nr.desc.BufferID,
               call.in[i].npu_address);
      }
    }
    for (uint32_t j = 0; j < call.n_out; ++j, ++k) {
      const _npu_buffer_v2_t& nr = *call.out[j].net;
      if (batch) {
        set_value(v[k], call.out[j].npu_address, nr.mem.size);
        OS_LOG(OS_LOG_INFO, "Output patch id = 0x%x addr=%x size=%x", nr.desc.BufferID,
               call.out[j].npu_address, nr.mem.size);
      } else {
        set_value(v[k], call.out[j].npu_address, nr.desc.BufferID);
        OS_LOG(OS_LOG_INFO, "Output patch id = 0x%x addr=%x\n", nr.desc.BufferID,
               call.out[j].npu_address);
      }
    }
    // The closing batch entry pairs the first input's address with the batch count in the id
    // field. At this point k equals n_in + n_out, the last slot.
    if (batch) set_value(v[k], call.n_in > 0 ? call.in[0].npu_address : 0, call.batch);
  }
  *values = v;
  *count = n;
  return NPU_STS_SUCCESS;
}

npu_sts_t send_execute(const exec_call& call) {
  const npu_network_context_t* c = call.ctx;
  npu_kiv_patch_value_t* values = nullptr;
  uint32_t count = 0;
  // Only networks loaded the newer way get patch values. For the others the request goes out with
  // a null list and a count of zero.
  if (c->loaded_v2) {
    // Patch values name every input and output by its BufferID: the network must describe them.
    if (!c->fixed_symbols && !c->descriptors_present && call.n_in + call.n_out > 0)
      return NPU_STS_INVALID_PARAM;
    const npu_sts_t sts = build_patch_values(call, &values, &count);
    if (sts != NPU_STS_SUCCESS) return sts;
  }
  npu_ioctl_exec_v2_req_t r;
  // Clears the whole request, so fields not assigned below reach the kernel as zero.
  std::memset(&r, 0, sizeof(r));
  r.network_handle = c->handle;
  r.num_patch_values = count;
  r.patch_values = values;
  r.patch_values_flag = c->loaded_v2;
  r.reserved = 0;
  r.flags = npu_get_exe_ipc_flags(call.req->flags);
  r.stats_buf = c->stats;
  r.stats_size = stats_size(c, call.req->flags);
  // The clock runs around the ioctl alone, which separates accelerator and kernel time from the
  // conversion and copying included in the total of npu_execute_network_v2.
  const os_timestamp_t start = now();
  const npu_sts_t sts = ioctl_exec_network_v2(&r);
  const double ms = npu_elapsed_ms(start);
  OS_LOG(OS_LOG_INFO, "* NPU_Stats: npu_execute_network(): NPU + kernel : %.2f ms", ms);
  // Example: 12 ms for a batch of 4 is reported as 3 ms per inference. The test for at least 2
  // also keeps a batch of 0 out of the division.
  if (call.batch >= 2)
    OS_LOG(OS_LOG_INFO,
           "* NPU_Stats: npu_execute_network(): NPU + kernel Effective Inference Time with batch "
           "of %d: %.2f ms",
           static_cast<int>(call.batch), ms / call.batch);
  // Reached whether or not the ioctl succeeded, as its status is held in sts until the list is
  // released.
  free_if(values);
  return sts;
}

// ---- results ----

void copy_quantisation(_quantize_cfg_t& to, const _quantize_cfg_t& from) {
  to.min = from.min;
  to.max = from.max;
  to.offset = from.offset;
  to.delta = from.delta;
}

// Delivers one result. Without a network record the bytes are copied as they are. Raw output also
// hands over the network's description. Otherwise the result is first brought into the network's
// own buffer and then converted from there into the client's format.
npu_sts_t read_back_output(const exec_call& call, uint32_t j) {
  _npu_buffer_v2_t& u = call.req->outputs[j];
  const exec_buffer& b = call.out[j];
  _npu_buffer_v2_t* n = b.net;
  if (!call.ctx->loaded_v2 || n == nullptr) {
    const uint32_t size = u.mem.size < b.size ? u.mem.size : b.size;
    // Equal addresses mean the accelerator wrote directly into the client's buffer, so there is
    // nothing to copy.
    if (b.cpu != u.mem.cpu_address) npu_ion_read(b.cpu, b.fd, u.mem.cpu_address, size, 1);
    return NPU_STS_SUCCESS;
  }
  const bool raw = (call.req->flags & NPU_EXEC_FLAG_RAW_OUTPUT) != 0;
  if (raw) {
    std::memcpy(&u.desc, &n->desc, kDescriptionBytes);
    // Results in a temporary would be lost with it: the client gets the raw bytes.
    if (b.cpu != u.mem.cpu_address) npu_ion_read(b.cpu, b.fd, u.mem.cpu_address, n->mem.size, 1);
  } else {
    if (n->mem.cpu_address == nullptr) {
      OS_LOG(OS_LOG_ERROR, "Network output [%u] has no CPU address", j);
      return NPU_STS_INVALID_PARAM;
    }
    // The conversion below reads from the network's record. A result that landed in a temporary or
    // in the client's buffer must therefore be moved there first, which also lets the client's
    // buffer serve as the destination afterwards.
    if (b.cpu != n->mem.cpu_address) npu_ion_read(b.cpu, b.fd, n->mem.cpu_address, n->mem.size, 1);
  }
  // For a softmax output the scores stay in the network's buffer, where older_softmax reads them.
  // A raw request has already received its bytes above.
  if (n->mem.flags & NPU_MEM_FLAG_SOFTMAX) return NPU_STS_SUCCESS;
  // Must come before the conversion, which gets the client's record as its target.
  copy_quantisation(u.desc.quant, n->desc.quant);
  if (raw) return NPU_STS_SUCCESS;
  return ConvertBufferFormat(n, &u);
}

// ---- release ----

void release_buffer(const exec_call& call, _npu_buffer_v2_t& u, exec_buffer& b,
                    npu_alloc_buffer_v2_req_t& a) {
  // Synchronisation has to end while the descriptor is still open, so this comes before any memory
  // is freed.
  if (b.synced) npu_ion_end_sync(b.fd);
  if (b.allocated_here) {
    // The mapping goes before the memory behind it. A zero address means the mapping step gave
    // none, so there is nothing to unmap.
    if (b.temp.npu_address != 0) ioctl_unmap_npu_buf(b.temp.fd, b.temp.npu_address);
    npu_ion_free(b.temp.cpu_address, b.temp.size, b.temp.fd);
  }
  if (a.buffer != nullptr) {
    // The copy's memory fields were zeroed before allocation, so a positive descriptor shows that
    // the buffer call really supplied memory.
    if ((u.mem.flags & NPU_MEM_FLAG_ALLOC_V2) && a.buffer->mem.fd > 0) {
      npu_free_buffer_v2_req_t f = {call.req->handle, a.buffer};
      // Without a delayed-free node nothing was queued: release at once rather than leak.
      if (npu_free_buffer_v2(&f) != NPU_STS_SUCCESS) npu_free_memory(&a.buffer->mem);
    }
    os_mem_free(a.buffer);
  }
}

// Works for a call stopped at any step. Entries are visited only if both parallel arrays exist,
// and entries never reached are still all zero and release nothing.
void release_call(exec_call& call) {
  if (call.in != nullptr && call.in_alloc != nullptr)
    for (uint32_t i = 0; i < call.n_in; ++i)
      release_buffer(call, call.req->inputs[i], call.in[i], call.in_alloc[i]);
  if (call.out != nullptr && call.out_alloc != nullptr)
    for (uint32_t j = 0; j < call.n_out; ++j)
      release_buffer(call, call.req->outputs[j], call.out[j], call.out_alloc[j]);
  free_if(call.in);
  free_if(call.out);
  free_if(call.in_alloc);
  free_if(call.out_alloc);
}

// Steps between the checks and the release; the first failure ends them.
npu_sts_t run_call(exec_call& call, npu_sts_t* stats_sts) {
  npu_sts_t sts = alloc_call(call);
  // The status is part of the loop condition, so the first input that fails stops the loop and
  // also keeps the output loop from starting.
  for (uint32_t i = 0; sts == NPU_STS_SUCCESS && i < call.n_in; ++i) sts = prepare_input(call, i);
  for (uint32_t j = 0; sts == NPU_STS_SUCCESS && j < call.n_out; ++j) sts = prepare_output(call, j);
  if (sts != NPU_STS_SUCCESS) return sts;
  sts = send_execute(call);
  if (sts != NPU_STS_SUCCESS) return sts;
  *stats_sts = npu_process_stats(call.ctx, call.req->flags, call.req->layer_profile, call.batch);
  // Outputs are read back even when the statistics could not be processed. That status travels
  // separately, and execute_locked reports it only if the rest succeeded.
  for (uint32_t j = 0; sts == NPU_STS_SUCCESS && j < call.n_out; ++j)
    sts = read_back_output(call, j);
  return sts;
}

// Runs with the driver mutex held by npu_execute_network_v2, which keeps the lock across lookup,
// inference and read-back. The batch is passed out for that caller's timing message.
npu_sts_t execute_locked(npu_execute_network_v2_param_t* r, uint32_t* batch) {
  npu_network_context_t* c = npu_get_network_entry(r->handle);
  if (c == nullptr) {
    OS_LOG(OS_LOG_ERROR, "Cant find network context");
    return NPU_STS_FAILURE;
  }
  if (g_npu_host.ctx == nullptr || g_npu_host.ctx->open_count < 1) {
    OS_LOG(OS_LOG_ERROR, "Session ctx error");
    return NPU_STS_INVALID_PARAM;
  }
  *batch = (r->flags & NPU_EXEC_FLAG_BATCH) ? r->batch : 1u;
  // Has to precede check_client_buffers, which indexes the client's arrays and casts the counts
  // without testing them again.
  if (!counts_fit(c, r->num_inputs, r->inputs, r->num_outputs, r->outputs))
    return NPU_STS_INVALID_PARAM;
  npu_sts_t sts = check_client_buffers(c, r);
  if (sts != NPU_STS_SUCCESS) return sts;

  exec_call call;
  std::memset(&call, 0, sizeof(call));
  call.ctx = c;
  call.req = r;
  call.batch = *batch;
  call.n_in = static_cast<uint32_t>(r->num_inputs);
  call.n_out = static_cast<uint32_t>(r->num_outputs);
  npu_sts_t stats_sts = NPU_STS_SUCCESS;
  sts = run_call(call, &stats_sts);
  // Runs on success and failure alike. It must follow run_call completely, since read-back still
  // uses the temporaries released here.
  release_call(call);
  if (sts != NPU_STS_SUCCESS) return sts;
  if (stats_sts != NPU_STS_SUCCESS) {
    OS_LOG(OS_LOG_ERROR, "Execute success with stat processing error");
    return stats_sts;
  }
  return NPU_STS_SUCCESS;
}

// ---- the older request ----

uint32_t channels_of(const _npu_buffer_v2_t* n) {
  if (n == nullptr) return 1;
  for (uint32_t k = 0; k < n->desc.num_dims && k < NPU_MAX_DIMENSIONS; ++k) {
    const npu_dimension_t& d = n->desc.dims[k];
    if (d.dimtype == NPU_DIM_I) return d.length > d.padding ? d.length - d.padding : 0;
  }
  return 1;
}

// Describes an unpadded dimension of one-byte elements: clearing the record first leaves the
// padding and the remaining fields at zero.
void set_dim(npu_dimension_t& d, uint32_t type, uint32_t length, uint32_t stride) {
  std::memset(&d, 0, sizeof(d));
  d.dimtype = type;
  d.length = length;
  d.element_size = 1;
  d.blockSize = 1;
  d.stride = stride;
}

npu_sts_t prepare_older_records(const npu_execute_network_param_t* r,
                                const npu_network_context_t* c, _npu_buffer_v2_t* ins,
                                _npu_buffer_v2_t* outs) {
  for (uint32_t i = 0; i < static_cast<uint32_t>(r->num_inputs); ++i) {
    const npu_sts_t sts = PrepareBufFormatVer2(
        &r->inputs[i], &ins[i], channels_of(c->loaded_v2 ? net_input(c, i) : nullptr));
    if (sts != NPU_STS_SUCCESS) return sts;
  }
  for (uint32_t j = 0; j < static_cast<uint32_t>(r->num_outputs); ++j) {
    const _npu_buffer_v2_t* n = net_output(c, j);
    // Starts from the network's record so that fields the older request cannot express, such as
    // the BufferID, are present. PrepareBufFormatVer2 then overwrites memory, format and, if
    // dimensions were given, the layout.
    if (n != nullptr) outs[j] = *n;
    const npu_sts_t sts =
        PrepareBufFormatVer2(&r->outputs[j], &outs[j], channels_of(c->loaded_v2 ? n : nullptr));
    if (sts != NPU_STS_SUCCESS) return sts;
  }
  return NPU_STS_SUCCESS;
}

// Runs after the inference, on scores that read_back_output left in the network's first output.
// The size is computed in 64 bits and checked against that buffer: 1000 float scores need 4000
// bytes, 1000 quantised ones need 1000.
npu_sts_t older_softmax(npu_network_context_t* c, npu_buffer_v1_t* out) {
  _npu_buffer_v2_t* n = net_output(c, 0);
  // Float scores take four bytes each.
  const uint64_t bytes = static_cast<uint64_t>(c->softmax.num_elements) *
                         (c->softmax.quant.type == NPU_QUANT_FLOAT ? sizeof(float) : 1u);
  if (n == nullptr || n->mem.cpu_address == nullptr || bytes > n->mem.size) {
    OS_LOG(OS_LOG_ERROR, "Softmax of %u elements does not fit the network's first output",
           c->softmax.num_elements);
    return NPU_STS_INVALID_PARAM;
  }
  c->softmax.data = n->mem.cpu_address;
  return npu_tf_softmax(&c->softmax, out);
}

// The older request's records in the new form, built while the table entry cannot change: the
// call does not hold the driver mutex yet.
npu_sts_t prepare_older_call(const npu_execute_network_param_t* request,
                             npu_network_context_t** context, _npu_buffer_v2_t** ins,
                             _npu_buffer_v2_t** outs, uint32_t* flags) {
  const npu_locked_entry entry(request->handle);
  npu_network_context_t* c = entry.get();
  if (c == nullptr) return NPU_STS_INVALID_PARAM;
  // Without these arrays net_input and net_output would give null for every buffer of a network
  // that is meant to describe them.
  if (c->loaded_v2 && (c->inputs == nullptr || c->outputs == nullptr)) return NPU_STS_INVALID_PARAM;
  if (!counts_fit(c, request->num_inputs, request->inputs, request->num_outputs, request->outputs))
    return NPU_STS_INVALID_PARAM;
  *ins = static_cast<_npu_buffer_v2_t*>(
      alloc_cleared(static_cast<uint32_t>(request->num_inputs), sizeof(_npu_buffer_v2_t)));
  *outs = static_cast<_npu_buffer_v2_t*>(
      alloc_cleared(static_cast<uint32_t>(request->num_outputs), sizeof(_npu_buffer_v2_t)));
  // Whichever array was obtained stays in the output arguments, and npu_execute_network_ver2 frees
  // both on failure.
  if (*ins == nullptr || *outs == nullptr) {
    OS_LOG(OS_LOG_ERROR, "Failed to allocate memory for input and output buffers");
    return NPU_STS_FAILURE;
  }
  const npu_sts_t sts = prepare_older_records(request, c, *ins, *outs);
  if (sts != NPU_STS_SUCCESS) return sts;
  // Softmax is on by default for older requests unless the caller opts out. The flag is added to
  // the caller's local copy, so the request itself is not changed.
  if ((*flags & NPU_EXEC_FLAG_NO_SOFTMAX) == 0) {
    *flags |= NPU_EXEC_FLAG_SOFTMAX;
    _npu_buffer_v2_t* first = net_output(c, 0);
    // Tells read_back_output to skip conversion of the first output, because older_softmax will
    // produce the client's result from it.
    if (c->softmax.num_elements != 0 && first != nullptr) first->mem.flags |= NPU_MEM_FLAG_SOFTMAX;
  }
  *context = c;
  return NPU_STS_SUCCESS;
}

// The thin road's client buffers against the network's, while its table entry cannot change.
npu_sts_t check_thin_request(const npu_execute_network_v2_param_t* request) {
  // The accelerator writes the network's sizes into these buffers: hold them to the network.
  const npu_locked_entry entry(request->handle);
  const npu_network_context_t* c = entry.get();
  if (c == nullptr ||
      !counts_fit(c, request->num_inputs, request->inputs, request->num_outputs, request->outputs))
    return NPU_STS_INVALID_PARAM;
  for (uint32_t i = 0; i < static_cast<uint32_t>(request->num_inputs); ++i) {
    const _npu_buffer_v2_t* n = net_input(c, i);
    if (n != nullptr && !holds("input", i, request->inputs[i], *n)) return NPU_STS_INVALID_PARAM;
  }
  for (uint32_t j = 0; j < static_cast<uint32_t>(request->num_outputs); ++j) {
    const _npu_buffer_v2_t* n = net_output(c, j);
    if (n != nullptr && !holds("output", j, request->outputs[j], *n)) return NPU_STS_INVALID_PARAM;
  }
  return NPU_STS_SUCCESS;
}

}  // namespace

extern "C" {

// Entry point of the main road: takes the driver mutex, lets execute_locked do the work, and logs
// the total time after unlocking. The measured time includes waiting for the mutex.
npu_sts_t npu_execute_network_v2(npu_execute_network_v2_param_t* request) {
  const os_timestamp_t start = now();
  if (request == nullptr) {
    OS_LOG(OS_LOG_ERROR, "pExecuteNetworkParam is NULL");
    return NPU_STS_INVALID_PARAM;
  }
  os_mutex_t mutex = g_npu_host.mutex;
  if (mutex == nullptr) {  // the driver is not open: no network can be found
    OS_LOG(OS_LOG_ERROR, "Invalid network");
    OS_LOG(OS_LOG_ERROR, "Cant find network context");
    return NPU_STS_FAILURE;
  }
  os_mutex_lock(mutex);
  // Stays 1 if execute_locked fails before reading the batch, which keeps the per-inference
  // message below from appearing.
  uint32_t batch = 1;
  const npu_sts_t sts = execute_locked(request, &batch);
  os_mutex_unlock(mutex);
  const double ms = npu_elapsed_ms(start);
  OS_LOG(OS_LOG_INFO, "* NPU_Stats: npu_execute_network(): %.2f ms", ms);
  if (batch >= 2)
    OS_LOG(OS_LOG_INFO,
           "* NPU_Stats: npu_execute_network(): Effective Inference Time with batch of %d: %.2f ms",
           static_cast<int>(batch), ms / batch);
  return sts;
}

npu_sts_t npu_execute_network(npu_execute_network_param_t* request) {
  return npu_execute_network_ver2(request);
}

// Translates an older request into the newer form, runs it through npu_execute_network_v2, and
// applies softmax afterwards if the network has one. The temporary records are freed on both
// paths; the client's data buffers they point to are not.
npu_sts_t npu_execute_network_ver2(npu_execute_network_param_t* request) {
  if (request == nullptr) return NPU_STS_INVALID_PARAM;
  _npu_buffer_v2_t* ins = nullptr;
  _npu_buffer_v2_t* outs = nullptr;
  npu_network_context_t* c = nullptr;
  // A local copy, because prepare_older_call may add the softmax flag.
  uint32_t flags = request->flags;
  const npu_sts_t sts = prepare_older_call(request, &c, &ins, &outs, &flags);
  if (sts == NPU_STS_SUCCESS) {
    npu_execute_network_v2_param_t v2;
    std::memset(&v2, 0, sizeof(v2));
    v2.handle = request->handle;
    v2.batch = request->batch;
    v2.layer_profile = request->layer_profile;
    v2.num_inputs = request->num_inputs;
    v2.inputs = ins;
    v2.num_outputs = request->num_outputs;
    v2.outputs = outs;
    v2.reserved[0] = request->reserved[0];
    v2.reserved[1] = request->reserved[1];
    v2.flags = flags;
    npu_sts_t result = npu_execute_network_v2(&v2);
    // Softmax of a failed inference would report made-up probabilities as a success.
    if (result == NPU_STS_SUCCESS && c->loaded_v2 && c->softmax.num_elements != 0 &&
        (flags & NPU_EXEC_FLAG_SOFTMAX) && request->num_outputs > 0)
      result = older_softmax(c, &request->outputs[0]);
    // Both arrays are non-null here, since prepare_older_call succeeds only when both were
    // allocated.
    os_mem_free(ins);
    os_mem_free(outs);
    return result;
  }
  free_if(ins);
  free_if(outs);
  return sts;
}

// Fills a new record from an old one. The data is not copied: the new record points to the same
// memory, which must outlive it. Fields not assigned here keep their previous content, so the
// caller must pass a cleared or prefilled record.
npu_sts_t PrepareBufFormatVer2(const npu_buffer_v1_t* old_record, _npu_buffer_v2_t* new_record,
                               uint32_t channels) {
  // A dimension count of 0 is valid and means no layout is given. A count of 1, or one that is
  // negative when read as signed, is refused, as is a null data pointer.
  if (old_record == nullptr || new_record == nullptr || old_record->data == nullptr ||
      static_cast<int32_t>(old_record->dims) == 1 || static_cast<int32_t>(old_record->dims) < 0) {
    OS_LOG(OS_LOG_INFO, "* Check parameters of PrepareBufFormatVer2");
    return NPU_STS_INVALID_PARAM;
  }
  new_record->mem.size = old_record->size;
  new_record->mem.cpu_address = old_record->data;
  new_record->mem.npu_address = old_record->npu_address;
  new_record->mem.fd = old_record->fd;
  new_record->desc.format = old_record->format;
  // Without dimensions only memory and format are set. A record prefilled from the network thus
  // keeps the network's dimensions and quantisation.
  if (old_record->dims == 0) return NPU_STS_SUCCESS;
  // Bytes per row, formed in 64 bits and held to UINT32_MAX when stored as a stride. With width
  // 224 and 3 channels the strides are 1, 3 and 672, so the channels of a pixel lie next to each
  // other.
  const uint64_t row = static_cast<uint64_t>(old_record->width) * channels;
  new_record->desc.num_dims = 3;
  set_dim(new_record->desc.dims[0], NPU_DIM_I, channels, 1);
  set_dim(new_record->desc.dims[1], NPU_DIM_X, old_record->width, channels);
  set_dim(new_record->desc.dims[2], NPU_DIM_Y, old_record->height,
          row > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(row));
  new_record->desc.quant = old_record->quant;
  return NPU_STS_SUCCESS;
}

// The thin road: it sends the client's accelerator addresses straight to the kernel, with no
// placement, conversion, statistics or read-back. The client must supply buffers already in the
// network's format, with addresses and BufferIDs filled in.
npu_sts_t npu_execute_network_v2_ext(npu_execute_network_v2_param_t* request) {
  if (request == nullptr) {
    OS_LOG(OS_LOG_ERROR, "pExecuteNetworkParam is NULL");
    return NPU_STS_INVALID_PARAM;
  }
  if (request->num_inputs < 1 || request->num_outputs < 1) {
    OS_LOG(
        OS_LOG_ERROR,
        "Invalid number of input/output buffers, num input: %d num output %d, must be at least 1",
        request->num_inputs, request->num_outputs);
    return NPU_STS_FAILURE;
  }
  // A layer profile is refused because this road attaches no statistics buffer to the kernel
  // request.
  if (request->layer_profile != nullptr) {
    OS_LOG(OS_LOG_ERROR, "%s does not support pLayerProfile", "npu_execute_network_v2_ext");
    return NPU_STS_FAILURE;
  }
  // The counts were tested above, so the casts below cannot turn a negative number into a huge
  // one.
  const npu_sts_t checked = check_thin_request(request);
  if (checked != NPU_STS_SUCCESS) return checked;
  const uint32_t n_in = static_cast<uint32_t>(request->num_inputs);
  const uint32_t n_out = static_cast<uint32_t>(request->num_outputs);
  auto* values = static_cast<npu_kiv_patch_value_t*>(
      alloc_cleared(static_cast<uint64_t>(n_in) + n_out, sizeof(npu_kiv_patch_value_t)));
  if (values == nullptr) return NPU_STS_NO_MEMORY;
  // Inputs occupy the first n_in places and outputs follow from index n_in, the same order the
  // main road uses. The ids come from the client's records here, not from the network's.
  for (uint32_t i = 0; i < n_in; ++i)
    set_value(values[i], request->inputs[i].mem.npu_address, request->inputs[i].desc.BufferID);
  for (uint32_t j = 0; j < n_out; ++j)
    set_value(values[n_in + j], request->outputs[j].mem.npu_address,
              request->outputs[j].desc.BufferID);
  npu_ioctl_exec_v2_req_t r;
  std::memset(&r, 0, sizeof(r));
  r.network_handle = request->handle;
  r.num_patch_values = n_in + n_out;
  r.patch_values = values;
  // Set unconditionally, as this road always sends a patch list, while the main road passes on how
  // the network was loaded.
  r.patch_values_flag = 1;
  const npu_sts_t sts = ioctl_exec_network_v2(&r);
  os_mem_free(values);
  return sts;
}

}  // extern "C"
