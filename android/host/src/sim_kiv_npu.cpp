// The simulated kernel driver behind "/dev/kiv_npu": checks each request and keeps the state a
// kernel would; it computes nothing.
#include <errno.h>
#include <stdint.h>

#include <unistd.h>

#include <cstring>

#include "sim_state.h"

namespace {

constexpr uint32_t kPropPower = 0x100;
// Upper limit of 1048576 entries, checked before a caller's array is copied, so a wild count is
// refused instead of being read.
constexpr uint32_t kMaxPatchEntries = 1u << 20;

struct request_kind {
  unsigned long code;
  npu_sim_kind kind;
  size_t size;
};

// The single list of accepted requests. The size is both checked against the ioctl code and used
// to copy the record, so it must be that of the struct the handler in dispatch casts to.
constexpr request_kind kRequests[] = {
    {NPU_GET_INFO, npu_sim_kind::get_info, sizeof(npu_kiv_get_info_t)},
    {NPU_MAP_BUF, npu_sim_kind::map_buf, sizeof(npu_kiv_map_buf_t)},
    {NPU_UNMAP_BUF, npu_sim_kind::unmap_buf, sizeof(npu_kiv_map_buf_t)},
    {NPU_LOAD_NETWORK, npu_sim_kind::load_network, sizeof(npu_kiv_load_network_t)},
    {NPU_UNLOAD_NETWORK, npu_sim_kind::unload_network, sizeof(npu_kiv_unload_network_t)},
    {NPU_LOAD_NETWORK_V2, npu_sim_kind::load_network_v2, sizeof(npu_kiv_load_network_v2_t)},
    {NPU_EXEC_NETWORK_V2, npu_sim_kind::exec_network_v2, sizeof(npu_kiv_exec_network_v2_t)},
    {NPU_SET_PROP, npu_sim_kind::set_prop, sizeof(npu_prop_record_t)},
    {NPU_GET_PROP, npu_sim_kind::get_prop, sizeof(npu_prop_record_t)},
};

// Size field of a Linux ioctl code.
size_t code_size(unsigned long code) { return (code >> 16) & 0x3FFF; }

const request_kind* find_request(unsigned long code) {
  for (const auto& r : kRequests) {
    if (r.code == code) return &r;
  }
  return nullptr;
}

// Ids whose values set_prop stores without interpreting them and get_prop hands back. One that was
// never set reads as a single 0.
bool is_pass_through(uint32_t id) {
  switch (id) {
    case 0x101:
    case 0x102:
    case 0x103:
    case 0x1000:
    case 0x1002:
    case 0x1004:
      return true;
    default:
      return false;
  }
}

int fail_with(int error_no) {
  errno = error_no;
  return -1;
}

// Accepts an (fd, address) pair only when that dma-buf is mapped there.
bool is_mapped(int fd, uint64_t address) {
  // Rejected before narrowing to 32 bits; otherwise 0x140000000 would be taken for the mapping at
  // 0x40000000.
  if (address >> 32) return false;
  auto it = sim().mappings.find(static_cast<uint32_t>(address));
  return it != sim().mappings.end() && it->second.fd == fd;
}

int get_info(npu_kiv_get_info_t* r) {
  r->fw_version = sim().fw_version;
  return 0;
}

int map_buf(npu_kiv_map_buf_t* r) {
  sim_state& s = sim();
  auto buf = s.dma_bufs.find(r->fd);
  if (buf == s.dma_bufs.end()) return fail_with(EBADF);
  if (r->size == 0 || r->size > buf->second) return fail_with(EINVAL);
  // Rounds up to whole 4 KiB pages so each address stays page-aligned: 5000 bytes take 0x2000, and
  // a mapping at 0x40000000 is followed by one at 0x40002000.
  uint64_t span = (static_cast<uint64_t>(r->size) + 0xFFF) & ~0xFFFull;
  // The sum is 64-bit, so running out of the 32-bit address range shows up here instead of
  // wrapping to low addresses.
  if (s.next_npu_address + span > 0xFFFFF000ull) return fail_with(ENOMEM);
  uint32_t address = s.next_npu_address;
  // Addresses only move forward; unmapping gives none back. A stale address therefore does not
  // match a newer mapping until a reset starts the range again.
  s.next_npu_address = static_cast<uint32_t>(s.next_npu_address + span);
  // Keeps the size the request asked for, which may be less than the buffer's. Later range checks
  // use this smaller size.
  s.mappings[address] = {r->fd, r->size};
  r->npu_address = address;
  return 0;
}

int unmap_buf(npu_kiv_map_buf_t* r) {
  // Descriptor and start address must both match a live mapping; an address inside one is not
  // accepted.
  if (!is_mapped(r->fd, r->npu_address)) return fail_with(EINVAL);
  sim().mappings.erase(static_cast<uint32_t>(r->npu_address));
  return 0;
}

bool object_fits(int fd, uint64_t address, uint32_t size) {
  // Must come before the lookup below, because operator[] would create an empty mapping for an
  // unknown address.
  if (!is_mapped(fd, address)) return false;
  return size != 0 && size <= sim().mappings[static_cast<uint32_t>(address)].size;
}

uint32_t add_network(int fd, uint64_t address, bool v2) {
  sim_state& s = sim();
  uint32_t handle = s.next_handle++;
  sim_network& n = s.networks[handle];
  n.fd = fd;
  n.npu_address = address;
  n.v2 = v2;
  return handle;
}

// The mapped buffer's bytes as the accelerator would read them; false when they cannot be read.
bool read_mapped(int fd, uint64_t address, std::vector<uint8_t>* out) {
  // Needs an address that object_fits has accepted. It reads the whole mapping, which can be
  // longer than the object size in the load request.
  const uint32_t size = sim().mappings[static_cast<uint32_t>(address)].size;
  out->assign(size, 0);
  ssize_t n = pread(fd, out->data(), size, 0);
  return n == static_cast<ssize_t>(size);
}

int load_network(npu_kiv_load_network_t* r) {
  if (!object_fits(r->fd, r->npu_address, r->size)) return fail_with(EINVAL);
  r->network_handle = add_network(r->fd, r->npu_address, false);
  return 0;
}

// Everything that can be refused is checked before add_network, so a failed load leaves no network
// behind and uses up no handle.
int load_network_v2(npu_kiv_load_network_v2_t* r, npu_sim_request* rec) {
  if (!object_fits(r->fd, r->npu_address, r->size)) return fail_with(EINVAL);
  if (r->patch_info_count > kMaxPatchEntries) return fail_with(EINVAL);
  if (r->patch_info_count > 0) {
    if (r->patch_info == 0) return fail_with(EFAULT);
    const auto* entries =
        reinterpret_cast<const npu_kiv_patch_info_t*>(static_cast<uintptr_t>(r->patch_info));
    // Copied because the array belongs to the caller, who may free or change it once the ioctl
    // returns. The copy serves both the request record and the loaded network.
    rec->patch_info.assign(entries, entries + r->patch_info_count);
  }
  std::vector<uint8_t> object;
  if (!read_mapped(r->fd, r->npu_address, &object)) return fail_with(EFAULT);
  r->network_handle = add_network(r->fd, r->npu_address, true);
  sim_network& n = sim().networks[r->network_handle];
  // Taken after the handle was filled in, so the kept record carries the new handle along with the
  // caller's fields.
  n.record = *r;
  n.patch_info = rec->patch_info;
  n.object = std::move(object);
  return 0;
}

int unload_network(const npu_kiv_unload_network_t* r) {
  // erase returns 0 for an unknown handle, so unloading a network twice fails the second time.
  if (sim().networks.erase(r->network_handle) == 0) return fail_with(EINVAL);
  return 0;
}

int exec_network_v2(const npu_kiv_exec_network_v2_t* r, npu_sim_request* rec) {
  sim_state& s = sim();
  // Networks from either load request can be executed; the v2 mark is not consulted.
  if (s.networks.find(r->network_handle) == s.networks.end()) return fail_with(EINVAL);
  if (r->patch_value_count > kMaxPatchEntries) return fail_with(EINVAL);
  if (r->patch_value_count > 0) {
    if (r->patch_values == 0) return fail_with(EFAULT);
    const auto* values =
        reinterpret_cast<const npu_kiv_patch_value_t*>(static_cast<uintptr_t>(r->patch_values));
    rec->patch_values.assign(values, values + r->patch_value_count);
  }
  // The accelerator hook and the scripted statistics come first, so the statistics hook below sees
  // the scripted words and can overwrite them.
  sim_play_execution(r, rec->patch_values);
  if (r->stats_buf != 0 && r->stats_size != 0 && s.stats_hook) {
    s.stats_hook(r->network_handle, reinterpret_cast<void*>(static_cast<uintptr_t>(r->stats_buf)),
                 r->stats_size);
  }
  return 0;
}

// Handle 0 is accepted without a loaded network, for properties that belong to none.
bool handle_known(uint32_t handle) { return handle == 0 || sim().networks.count(handle) != 0; }

// Puts the handle in the upper half so each network has its own values: handle 2 with id 0x101
// gives 0x200000101. A value stored under handle 0 is not seen through handle 2.
uint64_t store_key(uint32_t handle, uint32_t id) {
  return (static_cast<uint64_t>(handle) << 32) | id;
}

int set_prop(const npu_prop_record_t* r) {
  sim_state& s = sim();
  // The count is checked before any parameter is read, as it bounds the copy out of the fixed-size
  // prop_param array.
  if (r->num_params > NPU_PROP_MAX_PARAMS || !handle_known(r->network_handle))
    return fail_with(EINVAL);
  if (s.unanswered.count(r->prop_id) != 0) return fail_with(EINVAL);
  if (r->prop_id == kPropPower) {
    // Needs at least one parameter, and the first must be 0 or 1. The resulting state is shared by
    // all handles and open devices.
    if (r->num_params < 1 || r->prop_param[0] > 1) return fail_with(EINVAL);
    s.firmware_on = r->prop_param[0] == 1;
    return 0;
  }
  if (!is_pass_through(r->prop_id)) return fail_with(EINVAL);
  // Replaces the earlier value as a whole. With num_params 0 an empty value is stored, and
  // get_prop then reports 0 parameters instead of the default single 0.
  s.stored[store_key(r->network_handle, r->prop_id)].assign(r->prop_param,
                                                            r->prop_param + r->num_params);
  return 0;
}

int get_prop(npu_prop_record_t* r) {
  sim_state& s = sim();
  if (r->num_params > NPU_PROP_MAX_PARAMS || !handle_known(r->network_handle))
    return fail_with(EINVAL);
  if (s.unanswered.count(r->prop_id) != 0) return fail_with(EINVAL);
  std::vector<uint32_t> params;
  auto answer = s.answers.find(r->prop_id);
  auto stored = s.stored.find(store_key(r->network_handle, r->prop_id));
  // The order decides which source wins: an answer set by a test hides the power state and any
  // stored value for that id, whatever the handle.
  if (answer != s.answers.end()) {
    params = answer->second;
  } else if (r->prop_id == kPropPower) {
    params = {s.firmware_on ? 1u : 0u};
  } else if (stored != s.stored.end()) {
    params = stored->second;
  } else if (is_pass_through(r->prop_id)) {
    params = {0};
  } else {
    return fail_with(EINVAL);
  }
  // A test can configure an answer longer than the record holds, so it is cut before the copy.
  if (params.size() > NPU_PROP_MAX_PARAMS) params.resize(NPU_PROP_MAX_PARAMS);
  // Clears the whole array first, so entries beyond the answer do not keep what the caller sent.
  std::memset(r->prop_param, 0, sizeof r->prop_param);
  std::memcpy(r->prop_param, params.data(), params.size() * sizeof(uint32_t));
  r->num_params = static_cast<uint32_t>(params.size());
  return 0;
}

int dispatch(const request_kind& k, void* arg, npu_sim_request* rec) {
  switch (k.kind) {
    case npu_sim_kind::get_info:
      return get_info(static_cast<npu_kiv_get_info_t*>(arg));
    case npu_sim_kind::map_buf:
      return map_buf(static_cast<npu_kiv_map_buf_t*>(arg));
    case npu_sim_kind::unmap_buf:
      return unmap_buf(static_cast<npu_kiv_map_buf_t*>(arg));
    case npu_sim_kind::load_network:
      return load_network(static_cast<npu_kiv_load_network_t*>(arg));
    case npu_sim_kind::unload_network:
      return unload_network(static_cast<npu_kiv_unload_network_t*>(arg));
    case npu_sim_kind::load_network_v2:
      return load_network_v2(static_cast<npu_kiv_load_network_v2_t*>(arg), rec);
    case npu_sim_kind::exec_network_v2:
      return exec_network_v2(static_cast<npu_kiv_exec_network_v2_t*>(arg), rec);
    case npu_sim_kind::set_prop:
      return set_prop(static_cast<npu_prop_record_t*>(arg));
    case npu_sim_kind::get_prop:
      return get_prop(static_cast<npu_prop_record_t*>(arg));
    default:
      return fail_with(ENOTTY);
  }
}

}  // namespace

// Runs one request from lookup to record, with the caller holding the simulator's lock. Unknown
// codes and null arguments return early and are neither counted nor recorded.
int sim_npu_ioctl(unsigned long request, void* arg) {
  const request_kind* k = find_request(request);
  // The size encoded in the code must equal the struct's size, since exactly that many bytes are
  // copied from arg before and after the request.
  if (k == nullptr || code_size(request) != k->size) return fail_with(ENOTTY);
  if (arg == nullptr) return fail_with(EFAULT);

  npu_sim_request rec;
  rec.kind = k->kind;
  rec.code = request;
  const uint8_t* bytes = static_cast<const uint8_t*>(arg);
  // Copied before dispatch because the handlers write their results into the same memory.
  rec.record.assign(bytes, bytes + k->size);

  int error_no = 0;
  int result = 0;
  // An injected failure skips dispatch, so the simulated kernel's state does not change and the
  // recorded reply equals the record as sent.
  if (sim_take_failure(k->kind, &error_no, &result)) {
    if (error_no != 0) {
      result = fail_with(error_no);
    }
  } else {
    result = dispatch(*k, arg, &rec);
    // errno is read right after the handler, before the copies below can change it, and only for
    // -1; otherwise it may hold an old value.
    error_no = result == -1 ? errno : 0;
  }
  rec.reply.assign(bytes, bytes + k->size);
  rec.result = result;
  rec.error = error_no;
  sim().requests.push_back(std::move(rec));
  // Restored as the last step, since recording the request allocates and may alter errno before
  // the caller looks at it.
  if (result == -1) errno = error_no;
  return result;
}
