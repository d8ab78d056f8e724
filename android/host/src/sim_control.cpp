#include <stdlib.h>

#include "sim_state.h"

namespace {

constexpr uint32_t kDefaultHwVersion = 0x20000000u;
constexpr uint32_t kDefaultFwVersion = 0x00020001u;
constexpr uint32_t kDefaultRespQueueSize = 2048u;
constexpr uint32_t kNpuAddressBase = 0x40000000u;
constexpr uint64_t kDspAddressBase = 0x100000000ull;
constexpr uint64_t kDefaultIonHeapSize = 1ull << 30;

}  // namespace

sim_state::sim_state() { reset(); }

// Leaves npu_fds, ion_fds and dma_bufs alone: those descriptors are still open in the process and
// must keep reaching their simulators. Accelerator and DSP mappings do go, so a buffer that
// survives has to be mapped again before use.
void sim_state::reset() {
  fw_version = kDefaultFwVersion;
  ion_heap_size = kDefaultIonHeapSize;
  firmware_on = false;
  answers.clear();
  // These entries are fixed answers that get_prop returns before it looks at anything a client
  // stored. They must follow the clear, which also drops answers a test had set.
  answers[0x104] = {kDefaultHwVersion};
  answers[0x105] = {4, kDefaultRespQueueSize};
  answers[0x1001] = {1};
  answers[0x1005] = {0, 0, 0, 0, 0, 0, 0, 0};
  answers[0x106] = {0};
  unanswered.clear();
  stored.clear();
  mappings.clear();
  next_npu_address = kNpuAddressBase;
  networks.clear();
  // Handles start at 1 because property requests use 0 when they name no network.
  next_handle = 1;
  stats_hook = nullptr;
  stats_scripted = false;
  stats_script = npu_sim_stats_script();
  accelerator_hook = nullptr;
  for (auto& f : failures) f.clear();
  for (unsigned& c : calls) c = 0;
  requests.clear();
  ion_allocations.clear();
  syncs.clear();
  dsp_mappings.clear();
  next_dsp_address = kDspAddressBase;
  remote_calls.clear();
  properties.clear();
  sysfs_root_set = false;
  sysfs_root.clear();
}

namespace {
// A depth and not a flag, because scopes nest: __android_log_print opens one and then calls
// __android_log_vprint, which opens another. A flag would be cleared when the inner one ends.
// Being per thread, it says nothing about other threads.
thread_local unsigned t_stand_in_depth = 0;
}

sim_scope::sim_scope() { ++t_stand_in_depth; }
sim_scope::~sim_scope() { --t_stand_in_depth; }
bool npu_sim_inside() { return t_stand_in_depth != 0; }

sim_state& sim() {
  static sim_state* state = new sim_state;  // never destroyed: used from static destructors too
  return *state;
}

// Counts one call of the kind and tells whether it must fail; error_no and result are written only
// when it does. Every pending entry counts down on every call, so entries for calls 1 and 3 start
// at 0 and 2: the first fires now, the other two calls later. If two are due together, both are
// dropped and the first one added supplies the values.
bool sim_take_failure(npu_sim_kind kind, int* error_no, int* result) {
  ++sim().calls[static_cast<unsigned>(kind)];
  auto& list = sim().failures[static_cast<unsigned>(kind)];
  bool fail = false;
  for (auto it = list.begin(); it != list.end();) {
    if (it->remaining == 0) {
      if (!fail) {
        fail = true;
        *error_no = it->error_no;
        *result = it->result;
      }
      it = list.erase(it);
      continue;
    }
    --it->remaining;
    ++it;
  }
  return fail;
}

std::string sim_sysfs_path(const char* path) {
  sim_state& s = sim();
  std::string root = s.sysfs_root;
  // A root set by a test overrides the environment even when it is empty, which makes every "/sys"
  // path absent. Otherwise the variable is read afresh on each call.
  if (!s.sysfs_root_set) {
    const char* env = getenv("NPU_SIM_SYSFS_ROOT");
    root = env != nullptr ? env : "";
  }
  if (root.empty()) {
    return std::string();
  }
  // The path keeps its "/sys" part: root "/tmp/t" and "/sys/a" give "/tmp/t/sys/a".
  return root + path;
}

void npu_sim_reset() {
  std::lock_guard<std::recursive_mutex> g(sim().lock);
  sim().reset();
  npu_sim_clear_log();
}

void npu_sim_set_hw_version(uint32_t version) { npu_sim_set_property_answer(0x104, {version}); }

void npu_sim_set_fw_version(uint32_t version) {
  std::lock_guard<std::recursive_mutex> g(sim().lock);
  sim().fw_version = version;
}

void npu_sim_set_property_answer(uint32_t kernel_id, const std::vector<uint32_t>& params) {
  std::lock_guard<std::recursive_mutex> g(sim().lock);
  sim().answers[kernel_id] = params;
  // Giving an id an answer also ends an earlier npu_sim_set_property_unanswered for it.
  sim().unanswered.erase(kernel_id);
}

void npu_sim_set_property_unanswered(uint32_t kernel_id) {
  std::lock_guard<std::recursive_mutex> g(sim().lock);
  // The stored answer stays but is hidden, since set_prop and get_prop test this set first and
  // refuse the id with EINVAL.
  sim().unanswered.insert(kernel_id);
}

void npu_sim_fail(npu_sim_kind kind, int error_no, unsigned nth) {
  std::lock_guard<std::recursive_mutex> g(sim().lock);
  // Stores how many calls pass before the failure: nth 3 becomes 2, and nth 0 is treated as 1.
  sim().failures[static_cast<unsigned>(kind)].push_back({nth > 0 ? nth - 1 : 0, error_no, -1});
}

void npu_sim_fail_result(npu_sim_kind kind, int positive_result, unsigned nth) {
  std::lock_guard<std::recursive_mutex> g(sim().lock);
  // The zero errno is what makes the ioctl handlers return positive_result instead of -1. Opens
  // and mmap have no such result and use their default errno.
  sim().failures[static_cast<unsigned>(kind)].push_back(
      {nth > 0 ? nth - 1 : 0, 0, positive_result});
}

unsigned npu_sim_calls(npu_sim_kind kind) {
  std::lock_guard<std::recursive_mutex> g(sim().lock);
  // The kind indexes an array, so count itself and anything above it yields 0.
  return kind < npu_sim_kind::count ? sim().calls[static_cast<unsigned>(kind)] : 0;
}

std::vector<npu_sim_request> npu_sim_requests() {
  std::lock_guard<std::recursive_mutex> g(sim().lock);
  return sim().requests;
}

std::vector<npu_sim_request> npu_sim_requests(npu_sim_kind kind) {
  std::lock_guard<std::recursive_mutex> g(sim().lock);
  std::vector<npu_sim_request> out;
  for (const auto& r : sim().requests) {
    if (r.kind == kind) out.push_back(r);
  }
  return out;
}

void npu_sim_clear_requests() {
  std::lock_guard<std::recursive_mutex> g(sim().lock);
  sim().requests.clear();
}

// Call counters and pending failures are kept, so an nth failure set earlier still fires at the
// same call.
void npu_sim_clear_records() {
  std::lock_guard<std::recursive_mutex> g(sim().lock);
  sim().requests.clear();
  sim().ion_allocations.clear();
  sim().syncs.clear();
  sim().remote_calls.clear();
}

bool npu_sim_firmware_on() {
  std::lock_guard<std::recursive_mutex> g(sim().lock);
  return sim().firmware_on;
}

unsigned npu_sim_open_devices() {
  std::lock_guard<std::recursive_mutex> g(sim().lock);
  return static_cast<unsigned>(sim().npu_fds.size());
}

unsigned npu_sim_mapped_buffers() {
  std::lock_guard<std::recursive_mutex> g(sim().lock);
  return static_cast<unsigned>(sim().mappings.size());
}

std::vector<uint32_t> npu_sim_loaded_networks() {
  std::lock_guard<std::recursive_mutex> g(sim().lock);
  std::vector<uint32_t> out;
  for (const auto& n : sim().networks) out.push_back(n.first);
  return out;
}

bool npu_sim_loaded_network(uint32_t handle, npu_sim_network* out) {
  std::lock_guard<std::recursive_mutex> g(sim().lock);
  auto it = sim().networks.find(handle);
  // A network loaded through the older request has no saved record or object, so it is reported as
  // not found. The copies in out stay valid after the network is unloaded.
  if (it == sim().networks.end() || !it->second.v2 || out == nullptr) return false;
  out->handle = handle;
  out->record = it->second.record;
  out->patch_info = it->second.patch_info;
  out->object = it->second.object;
  return true;
}

void npu_sim_set_stats_hook(std::function<void(uint32_t, void*, uint32_t)> hook) {
  std::lock_guard<std::recursive_mutex> g(sim().lock);
  sim().stats_hook = std::move(hook);
}

std::vector<npu_ion_allocation_t> npu_sim_ion_allocations() {
  std::lock_guard<std::recursive_mutex> g(sim().lock);
  return sim().ion_allocations;
}

std::vector<npu_sim_sync_record> npu_sim_dma_buf_syncs() {
  std::lock_guard<std::recursive_mutex> g(sim().lock);
  return sim().syncs;
}

unsigned npu_sim_live_dma_bufs() {
  std::lock_guard<std::recursive_mutex> g(sim().lock);
  return static_cast<unsigned>(sim().dma_bufs.size());
}

void npu_sim_set_ion_heap_size(uint64_t bytes) {
  std::lock_guard<std::recursive_mutex> g(sim().lock);
  // Lowering the size below what is in use takes nothing away from live buffers; it only makes
  // further allocations fail.
  sim().ion_heap_size = bytes;
}

bool npu_sim_ion_device_open() {
  std::lock_guard<std::recursive_mutex> g(sim().lock);
  return !sim().ion_fds.empty();
}

std::vector<npu_sim_remote_call> npu_sim_remote_calls() {
  std::lock_guard<std::recursive_mutex> g(sim().lock);
  return sim().remote_calls;
}

void npu_sim_set_system_property(const std::string& name, const std::string& value) {
  std::lock_guard<std::recursive_mutex> g(sim().lock);
  sim().properties[name] = value;
}

void npu_sim_set_sysfs_root(const std::string& root) {
  std::lock_guard<std::recursive_mutex> g(sim().lock);
  sim().sysfs_root_set = true;
  sim().sysfs_root = root;
}
