// The simulated accelerator behind EXEC_V2: a test hook plays the inference on the mapped buffers,
// and the firmware's statistics are written from scripted tick counts.
#include <unistd.h>

#include <cstring>

#include "sim_state.h"

namespace {

constexpr uint32_t kExecBasicStats = 0x100;
constexpr uint32_t kExecLayerStats = 0x200;
constexpr uint32_t kExecKernelTiming = 0x400;

// The mapping holding [address, address + size) whole; null when there is none.
const std::pair<const uint32_t, sim_mapping>* mapping_of(uint32_t address, uint32_t size) {
  auto& maps = sim().mappings;
  // upper_bound finds the first mapping that starts beyond the address, so the one before it is
  // the only candidate. If there is none before it, the address lies below every mapping.
  auto it = maps.upper_bound(address);
  if (it == maps.begin()) return nullptr;
  --it;
  // Worked in 64 bits so offset + size cannot wrap. For a mapping of 0x1800 bytes at 0x40000000,
  // address 0x40001000 with size 0x1000 ends at offset 0x2000 and is refused.
  const uint64_t offset = static_cast<uint64_t>(address) - it->first;
  if (offset + size > it->second.size) return nullptr;
  return &*it;
}

// The statistics words as the firmware lays them out for the request's flags.
std::vector<uint32_t> stats_words(const npu_sim_stats_script& s, uint32_t flags) {
  std::vector<uint32_t> w;
  // Either flag produces the two leading words, so layer counts are always preceded by them. With
  // total 12, layers {5, 7} and flags 0x600 the result is 12, 2, 5, 7 and the three timing words:
  // 28 bytes.
  if (flags & (kExecBasicStats | kExecLayerStats)) {
    w.push_back(s.total_ticks);
    w.push_back(static_cast<uint32_t>(s.layer_ticks.size()));
    if (flags & kExecLayerStats) w.insert(w.end(), s.layer_ticks.begin(), s.layer_ticks.end());
  }
  if (flags & kExecKernelTiming) w.insert(w.end(), s.timing, s.timing + 3);
  return w;
}

}  // namespace

void sim_play_execution(const npu_kiv_exec_network_v2_t* r,
                        const std::vector<npu_kiv_patch_value_t>& values) {
  sim_state& s = sim();
  // Runs with the simulator's lock held by the ioctl. The lock is recursive, so the hook can call
  // npu_sim_npu_read and npu_sim_npu_write on the same thread to fetch inputs and store outputs.
  if (s.accelerator_hook) s.accelerator_hook(r->network_handle, values);
  if (!s.stats_scripted || r->stats_buf == 0 || r->stats_size == 0) return;
  const std::vector<uint32_t> words = stats_words(s.stats_script, r->flags);
  const uint64_t bytes = static_cast<uint64_t>(words.size()) * 4;
  // The stated buffer size is the limit: 28 bytes of statistics into a 16-byte buffer copy only
  // the first four words.
  const size_t n = static_cast<size_t>(bytes < r->stats_size ? bytes : r->stats_size);
  std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(r->stats_buf)), words.data(), n);
}

void npu_sim_set_stats_script(const npu_sim_stats_script& script) {
  std::lock_guard<std::recursive_mutex> g(sim().lock);
  sim().stats_scripted = true;
  sim().stats_script = script;
}

void npu_sim_set_accelerator_hook(
    std::function<void(uint32_t, const std::vector<npu_kiv_patch_value_t>&)> hook) {
  std::lock_guard<std::recursive_mutex> g(sim().lock);
  sim().accelerator_hook = std::move(hook);
}

bool npu_sim_npu_read(uint32_t npu_address, void* dst, uint32_t size) {
  std::lock_guard<std::recursive_mutex> g(sim().lock);
  const auto* m = mapping_of(npu_address, size);
  if (m == nullptr || dst == nullptr) return false;
  // A mapping starts at byte 0 of its buffer, so the distance from the mapping's start is also the
  // file offset. pread leaves the descriptor's own position alone, and a short read counts as
  // failure.
  const off_t at = static_cast<off_t>(npu_address - m->first);
  return pread(m->second.fd, dst, size, at) == static_cast<ssize_t>(size);
}

bool npu_sim_npu_write(uint32_t npu_address, const void* src, uint32_t size) {
  std::lock_guard<std::recursive_mutex> g(sim().lock);
  const auto* m = mapping_of(npu_address, size);
  if (m == nullptr || src == nullptr) return false;
  const off_t at = static_cast<off_t>(npu_address - m->first);
  return pwrite(m->second.fd, src, size, at) == static_cast<ssize_t>(size);
}
