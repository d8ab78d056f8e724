#ifndef SIM_STATE_H
#define SIM_STATE_H

// Shared state of the host stand-ins. One recursive lock guards it all, so a test hook may call
// back into the control interface.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "npu_sim_control.h"

struct sim_failure {
  unsigned remaining;  // requests of the kind still to pass before this one fails
  int error_no;
  int result;
};

struct sim_mapping {
  int fd;
  uint32_t size;
};

struct sim_network {
  int fd;
  uint64_t npu_address;
  bool v2;
  npu_kiv_load_network_v2_t record;  // version-2 loads only
  std::vector<npu_kiv_patch_info_t> patch_info;
  std::vector<uint8_t> object;
};

struct sim_state {
  std::recursive_mutex lock;

  // descriptors handed out for device nodes and buffers
  std::set<int> npu_fds;
  std::set<int> ion_fds;
  std::map<int, uint64_t> dma_bufs;  // dma-buf fd -> length
  uint64_t ion_heap_size;            // bytes all live dma-bufs may hold together

  // simulated kernel
  uint32_t fw_version;
  bool firmware_on;
  std::map<uint32_t, std::vector<uint32_t>> answers;  // kernel property id -> parameters
  std::set<uint32_t> unanswered;
  std::map<uint64_t, std::vector<uint32_t>> stored;  // (handle << 32 | id) -> parameters set
  std::map<uint32_t, sim_mapping> mappings;          // accelerator address -> mapping
  uint32_t next_npu_address;
  std::map<uint32_t, sim_network> networks;
  uint32_t next_handle;
  std::function<void(uint32_t, void*, uint32_t)> stats_hook;
  bool stats_scripted;
  npu_sim_stats_script stats_script;
  std::function<void(uint32_t, const std::vector<npu_kiv_patch_value_t>&)> accelerator_hook;

  std::vector<sim_failure> failures[static_cast<unsigned>(npu_sim_kind::count)];
  unsigned calls[static_cast<unsigned>(npu_sim_kind::count)];  // requests of each kind seen
  std::vector<npu_sim_request> requests;

  std::vector<npu_ion_allocation_t> ion_allocations;
  std::vector<npu_sim_sync_record> syncs;

  std::map<uint64_t, int64_t> dsp_mappings;  // DSP address -> size
  uint64_t next_dsp_address;
  std::vector<npu_sim_remote_call> remote_calls;

  std::map<std::string, std::string> properties;
  bool sysfs_root_set;
  std::string sysfs_root;

  sim_state();
  void reset();
};

sim_state& sim();

// Marks the calling thread as inside a stand-in for as long as it lives (npu_sim_inside).
struct sim_scope {
  sim_scope();
  ~sim_scope();
  sim_scope(const sim_scope&) = delete;
  sim_scope& operator=(const sim_scope&) = delete;
};

// Consumes one request of the kind; true when it is to fail, with error_no (or 0) and result.
bool sim_take_failure(npu_sim_kind kind, int* error_no, int* result);

// Runs the accelerator hook and writes the scripted statistics of one accepted EXEC_V2.
void sim_play_execution(const npu_kiv_exec_network_v2_t* r,
                        const std::vector<npu_kiv_patch_value_t>& values);

// The simulated devices' request handlers, called with the state locked; results as ioctl.
int sim_npu_ioctl(unsigned long request, void* arg);
int sim_ion_ioctl(unsigned long request, void* arg);
int sim_dma_buf_ioctl(int fd, unsigned long request, void* arg);

// Path of a "/sys" file below the root tests set; empty when none is set.
std::string sim_sysfs_path(const char* path);

#endif
