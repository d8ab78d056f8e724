// Load records: patching the known buffer addresses into the object, the patch information the
// kernel needs for inputs and outputs, patch values and request flag words.

#include "npu_load_info.h"

#include <cstring>

#include "npu_host.h"
#include "npu_ion.h"
#include "os_api.h"

namespace {

// Prepares what the kernel needs to load and run a network. patch_ubo_v2 sets up the context's
// container over an object copy and writes the network and intermediate addresses into it; the
// location lookups read that same container, so it must be initialised before they run.
// fill_buffer_descriptors stores the records whose BufferIDs fill_load_patch_info turns into an
// array of locations, counting them first and copying them second. The two flag functions
// rearrange request bits, and the one for loads also consults the capability words in g_npu_host.
constexpr uint32_t kFwCapExtraParam = 0x4;    // firmware capability word 0
constexpr uint32_t kFwCapDrvDependent = 0x2;  // firmware capability word 0
constexpr uint32_t kDrvCapExtended = 0x8;     // driver capabilities

uint32_t fw_caps0() { return g_npu_host.fw_caps[0]; }

// A buffer of size 0 counts as absent and succeeds with nothing patched. The failure text is used
// as a format string with the id as its single argument, so it must contain exactly one conversion
// for an unsigned value.
npu_sts_t patch_buffer(host_ubo_container_t* c, const npu_load_buffer_t& b, const char* failure) {
  if (b.mem.size == 0) return NPU_STS_SUCCESS;
  const uint32_t id = static_cast<uint32_t>(b.buffer_id);
  if (host_ubo_patch_by_encoded_id(c, id, b.mem.npu_address) != 0) {
    OS_LOG(OS_LOG_ERROR, failure, id);
    return NPU_STS_FAILURE;
  }
  return NPU_STS_SUCCESS;
}

npu_sts_t alloc_array(uint64_t bytes, void** out) {
  *out = nullptr;
  // The size arrives as 64 bits and is checked before the cast, so a large count times the element
  // size is refused instead of being cut to a small allocation.
  if (bytes > UINT32_MAX || os_mem_alloc(static_cast<size_t>(bytes), out) != OS_STS_SUCCESS ||
      !*out)
    return NPU_STS_NO_MEMORY;
  return NPU_STS_SUCCESS;
}

// The older road's two entries: the first location of its input and output variables.
npu_sts_t fill_fixed_symbols(npu_ioctl_load_v2_req_t* request, const npu_network_context_t* ctx) {
  void* mem = nullptr;
  if (alloc_array(2 * sizeof(npu_kiv_patch_info_t), &mem) != 0) return NPU_STS_NO_MEMORY;
  npu_kiv_patch_info_t* entries = static_cast<npu_kiv_patch_info_t*>(mem);
  host_ubo_var_info_t rec;
  const char* names[2] = {ctx->v1_input_var_name, ctx->v1_output_var_name};
  const uint32_t ids[2] = {NPU_FIXED_INPUT_ID, NPU_FIXED_OUTPUT_ID};
  for (int i = 0; i < 2; ++i) {
    // Both names must resolve. On failure the array is freed before the request has been touched,
    // so the request does not end up pointing at freed memory.
    if (!names[i] || host_ubo_get_variable_info(&ctx->ubo_container, names[i], &rec) != 0) {
      os_mem_free(mem);
      return NPU_STS_INVALID_PARAM;
    }
    entries[i] = {ids[i],    rec.chunk_id,     rec.field_size,
                  rec.width, rec.bit_position, rec.byte_offset};
  }
  request->num_patch_info = 2;
  request->patch_info = entries;
  return NPU_STS_SUCCESS;
}

// Adds the location count of every record's BufferID; the first failure ends the count.
npu_sts_t count_locations(const host_ubo_container_t* c, uint32_t n, const _npu_buffer_v2_t* bufs,
                          uint64_t* total) {
  // A null array is accepted when the count is 0, which is how a network without such buffers
  // passes through.
  if (n && !bufs) return NPU_STS_INVALID_PARAM;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t locs = 0;
    const int rc = host_ubo_get_num_loc_by_enc_id(c, bufs[i].desc.BufferID, &locs);
    if (rc != 0) return rc;
    *total += locs;
  }
  return NPU_STS_SUCCESS;
}

// Second pass over the buffers counted by count_locations. copy_patch_info_v2 takes no capacity,
// so the number of locations is looked up again and compared first: with capacity 5, 3 written and
// 3 more to come, 6 exceeds 5 and nothing is copied for that buffer.
npu_sts_t copy_buffers(npu_kiv_patch_info_t* entries, uint64_t capacity, uint64_t* written,
                       const host_ubo_container_t* c, uint32_t n, const _npu_buffer_v2_t* bufs) {
  if (n && !bufs) return NPU_STS_INVALID_PARAM;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t locs = 0;
    if (host_ubo_get_num_loc_by_enc_id(c, bufs[i].desc.BufferID, &locs) != 0 ||
        *written + locs > capacity ||
        copy_patch_info_v2(entries + *written, c, 1, bufs[i].desc.BufferID, nullptr, &locs) != 0)
      return NPU_STS_INVALID_PARAM;
    *written += locs;
  }
  return NPU_STS_SUCCESS;
}

npu_sts_t copy_records(_npu_buffer_v2_t** out, uint32_t n, const _npu_buffer_v2_t* src) {
  *out = nullptr;
  if (n == 0) return NPU_STS_SUCCESS;
  void* mem = nullptr;
  if (alloc_array(static_cast<uint64_t>(n) * sizeof(_npu_buffer_v2_t), &mem) != 0)
    return NPU_STS_NO_MEMORY;
  // This is a byte copy, so the array is new but the memory addresses and descriptors inside the
  // records still refer to the source's buffers.
  std::memcpy(mem, src, static_cast<size_t>(n) * sizeof(_npu_buffer_v2_t));
  *out = static_cast<_npu_buffer_v2_t*>(mem);
  return NPU_STS_SUCCESS;
}

// Tests one source bit and answers with the target mask: bit 25 of 0x02000000 with mask 0x4 gives
// 0x4, and a clear bit gives 0.
uint32_t move_bit(uint32_t f, uint32_t from, uint32_t to_mask) {
  return (f >> from) & 1u ? to_mask : 0u;
}

}  // namespace

extern "C" {

npu_sts_t patch_ubo_v2(npu_network_context_t* context, void* object_copy, int32_t fd,
                       uint32_t which) {
  if (!context ||
      host_ubo_init_container(&context->ubo_container, object_copy, context->ubo.size) != 0)
    return NPU_STS_FAILURE;
  // Synchronisation brackets the CPU writes of both patches. It starts after the container check,
  // whose early return therefore needs no matching end, and a failed patch still reaches the end
  // call below.
  npu_ion_start_sync(fd);
  const npu_load_buffer_t& intermediate = which ? context->intermediate2 : context->intermediate;
  npu_sts_t sts = patch_buffer(&context->ubo_container, context->network,
                               "npu_load_network_v2(): Patching Failure - network buffer %x");
  if (sts == NPU_STS_SUCCESS)
    sts = patch_buffer(&context->ubo_container, intermediate,
                       "npu_load_network_v2(): Patching Failure - intermediate buffer %x");
  npu_ion_end_sync(fd);
  return sts;
}

npu_sts_t get_total_patch_loc(const npu_network_context_t* context, uint32_t* count) {
  if (!context || !count) return NPU_STS_INVALID_PARAM;
  // Counting starts from the caller's value, so *count must be set beforehand. The sum is kept in
  // 64 bits and saturates at UINT32_MAX on the way out; after a failure *count holds the partial
  // sum.
  uint64_t total = *count;
  npu_sts_t rc =
      count_locations(&context->ubo_container, context->patch_num_inputs, context->inputs, &total);
  if (rc == 0)
    rc = count_locations(&context->ubo_container, context->patch_num_outputs, context->outputs,
                         &total);
  *count = total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
  return rc;
}

// The answer is used as a number of entries as well as a condition, so it has to stay 0 or 1.
uint32_t requires_extra_load_param(const npu_network_context_t* context) {
  if (context && context->dual) return 1;
  if (fw_caps0() & kFwCapExtraParam) return 1;
  if ((fw_caps0() & kFwCapDrvDependent) && (g_npu_host.drv_caps & kDrvCapExtended)) return 1;
  return 0;
}

npu_sts_t fill_load_patch_info(npu_ioctl_load_v2_req_t* request,
                               const npu_network_context_t* context) {
  if (!request || !context) return NPU_STS_INVALID_PARAM;
  if (context->fixed_symbols) return fill_fixed_symbols(request, context);

  uint32_t locations = 0;
  if (get_total_patch_loc(context, &locations) != 0) return NPU_STS_INVALID_PARAM;
  const uint32_t extra = requires_extra_load_param(context);
  // Widened before the addition: a saturated count of 0xFFFFFFFF plus 1 becomes 0x100000000 and is
  // then refused by alloc_array instead of wrapping to 0.
  const uint64_t total = static_cast<uint64_t>(locations) + extra;
  request->num_patch_info = 0;
  request->patch_info = nullptr;
  if (total == 0) return NPU_STS_SUCCESS;

  void* mem = nullptr;
  if (alloc_array(total * sizeof(npu_kiv_patch_info_t), &mem) != 0) return NPU_STS_NO_MEMORY;
  npu_kiv_patch_info_t* entries = static_cast<npu_kiv_patch_info_t*>(mem);
  uint64_t written = 0;
  const host_ubo_container_t* c = &context->ubo_container;
  // The capacity passed is the location count without the extra entry, which keeps the last slot
  // free for it. Outputs continue where the inputs stopped, because both calls share written.
  if (copy_buffers(entries, locations, &written, c, context->patch_num_inputs, context->inputs) !=
          0 ||
      copy_buffers(entries, locations, &written, c, context->patch_num_outputs, context->outputs) !=
          0) {
    os_mem_free(mem);
    return NPU_STS_INVALID_PARAM;
  }
  // The extra entry describes no location; its fields carry other values. With a dual object at
  // NPU address 0x10000 and a copy size of 0x400, buffer_id becomes 0x10400 and chunk_id 0x400;
  // without a dual object both are 0x400. The fields not set here stay zero.
  if (extra) {
    const uint32_t copy_size = context->ubo.size;
    npu_kiv_patch_info_t& e = entries[written++];
    std::memset(&e, 0, sizeof e);
    e.buffer_id = context->dual ? context->dual_ubo.npu_address + copy_size : copy_size;
    e.chunk_id = copy_size;
    e.field_size = context->priority;
  }
  request->num_patch_info = static_cast<uint32_t>(written);
  request->patch_info = entries;
  return NPU_STS_SUCCESS;
}

npu_sts_t copy_patch_info_v2(npu_kiv_patch_info_t* entries, const host_ubo_container_t* container,
                             uint32_t by_encoded_id, uint32_t id, const char* name,
                             uint32_t* count) {
  // The count is cleared before the checks, so a failed call reports no entries. The caller must
  // have room for every location of the variable; the lookup by name writes exactly one.
  if (count) *count = 0;
  if (!entries || !container || !count) return -1;
  if (by_encoded_id == 1) {
    host_ubo_var_info_t* recs = nullptr;
    uint32_t n = 0;
    const int rc = host_ubo_get_variable_info_by_encoded_id(container, id, &recs, &n);
    if (rc != 0) return rc;
    for (uint32_t k = 0; k < n; ++k)
      entries[k] = {id,
                    recs[k].chunk_id,
                    recs[k].field_size,
                    recs[k].width,
                    recs[k].bit_position,
                    recs[k].byte_offset};
    // The lookup by id hands back an array that belongs to this function once it succeeds.
    os_mem_free(recs);
    *count = n;
    return 0;
  }
  host_ubo_var_info_t rec;
  const int rc = host_ubo_get_variable_info(container, name, &rec);
  if (rc != 0) return rc;
  entries[0] = {id, rec.chunk_id, rec.field_size, rec.width, rec.bit_position, rec.byte_offset};
  *count = 1;
  return 0;
}

npu_sts_t fill_buffer_descriptors(npu_network_context_t* context, uint32_t num_inputs,
                                  const _npu_buffer_v2_t* inputs, uint32_t num_outputs,
                                  const _npu_buffer_v2_t* outputs) {
  if (!context || (num_inputs && !inputs) || (num_outputs && !outputs))
    return NPU_STS_INVALID_PARAM;
  _npu_buffer_v2_t* in = nullptr;
  _npu_buffer_v2_t* out = nullptr;
  if (copy_records(&in, num_inputs, inputs) != 0 || copy_records(&out, num_outputs, outputs) != 0) {
    // When the output copy fails its pointer is null, so the input array is the one thing to undo.
    // The context is assigned after both copies exist and is unchanged on failure.
    if (in) os_mem_free(in);
    return NPU_STS_NO_MEMORY;
  }
  context->inputs = in;
  context->outputs = out;
  context->num_inputs = context->patch_num_inputs = num_inputs;
  context->num_outputs = context->patch_num_outputs = num_outputs;
  context->descriptors_present = 1;
  return NPU_STS_SUCCESS;
}

npu_sts_t fill_exe_patch_info(npu_ioctl_exec_v2_req_t* request, uint64_t value) {
  if (!request) return NPU_STS_INVALID_PARAM;
  void* mem = nullptr;
  if (alloc_array(2 * sizeof(npu_kiv_patch_value_t), &mem) != 0) return NPU_STS_NO_MEMORY;
  // Two values go to the kernel but only the first is known: the second is sent cleared.
  std::memset(mem, 0, 2 * sizeof(npu_kiv_patch_value_t));
  npu_kiv_patch_value_t* values = static_cast<npu_kiv_patch_value_t*>(mem);
  values[0].value = value;
  values[0].id = NPU_FIXED_OUTPUT_ID;
  request->num_patch_values = 2;
  request->patch_values = values;
  return NPU_STS_SUCCESS;
}

uint32_t is_blob_an_ubo(const void* blob) {
  if (!blob) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(blob);
  // The word is put together from single bytes, so the blob needs no alignment and the host's byte
  // order does not matter. At least four bytes must be readable.
  const uint32_t word = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                        (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  return word == HOST_UBO_MAGIC_WORD ? 1 : 0;
}

uint32_t npu_get_load_ipc_flags(uint32_t api_flags) {
  // The groups of bits do not overlap, so adding them works like OR. For 0x06000002 with both
  // capabilities present: bit 26 gives 1, bit 25 gives 4, bit 1 adds 0x38 and the firmware word
  // adds 0x40, which makes 0x7D.
  uint32_t flags = ((api_flags >> 26) & 0x3u) | move_bit(api_flags, 25, 0x4u);
  if (api_flags & 0x2u) flags += (g_npu_host.drv_caps & kDrvCapExtended) ? 0x38u : 0x18u;
  if (fw_caps0() & kFwCapExtraParam) flags += 0x40u;
  return flags;
}

uint32_t npu_get_exe_ipc_flags(uint32_t api_flags) {
  // Bits not named here are dropped. For 0x0A000003 the low two bits move to 0x300, bit 25 gives
  // 0x10000 and bit 27 gives 0x40000, together 0x50300.
  return move_bit(api_flags, 24, 0x400u) | ((api_flags & 0x3u) << 8) |
         move_bit(api_flags, 25, 0x10000u) | move_bit(api_flags, 26, 0x20000u) |
         move_bit(api_flags, 27, 0x40000u) | move_bit(api_flags, 19, 0x10u);
}

}  // extern "C"
