#ifndef NPU_SIM_CONTROL_H
#define NPU_SIM_CONTROL_H

// Control interface of the host stand-ins for tests: the simulated kernel driver behind
// "/dev/kiv_npu", ION and dma-buf, the DSP remote calls, system properties, the log and sysfs.
//
// Environment (read when a value is looked up, after anything a test set):
//   NPU_SYSPROP_<name with '.' as '_'>  the value of system property <name>
//   NPU_SIM_SYSFS_ROOT                  directory that stands for "/sys" paths' root

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../../ioctl/npu_kiv_abi.h"

// The kinds of request a test can fail or read back.
enum class npu_sim_kind : uint32_t {
  get_info,
  map_buf,
  unmap_buf,
  load_network,
  unload_network,
  load_network_v2,
  exec_network_v2,
  set_prop,
  get_prop,
  ion_alloc,
  dma_buf_sync,
  open_npu,
  open_ion,
  mmap,
  remote_mmap,
  remote_munmap,
  count
};

// One kernel request as the driver sent it.
struct npu_sim_request {
  npu_sim_kind kind;
  unsigned long code;
  std::vector<uint8_t> record;                      // bytes as sent
  std::vector<uint8_t> reply;                       // bytes after the kernel answered
  std::vector<npu_kiv_patch_info_t> patch_info;     // copy of the load's array
  std::vector<npu_kiv_patch_value_t> patch_values;  // copy of the execution's array
  int result;                                       // what ioctl returned
  int error;                                        // errno when result is -1, else 0

  template <class T>
  T as() const {  // the record as sent
    T t;
    std::memset(&t, 0, sizeof t);
    std::memcpy(&t, record.data(), record.size() < sizeof t ? record.size() : sizeof t);
    return t;
  }
};

struct npu_sim_sync_record {
  int fd;
  uint64_t flags;
  int result;
};

struct npu_sim_remote_call {
  bool map;  // remote_mmap64 (true) or remote_munmap64
  int fd;
  uint32_t flags;
  uint64_t vaddr_in;
  int64_t size;
  uint64_t dsp_address;  // given out or released
  int result;
};

struct npu_sim_log_entry {
  int priority;
  std::string tag;
  std::string text;
};

// Back to the initial state: default versions and answers, no failures, no records, no mappings
// or networks, empty log, properties and sysfs root from the environment. Open descriptors stay.
void npu_sim_reset();

// Versions and property answers of the simulated kernel (kernel property ids).
void npu_sim_set_hw_version(uint32_t version);
void npu_sim_set_fw_version(uint32_t version);
void npu_sim_set_property_answer(uint32_t kernel_id, const std::vector<uint32_t>& params);
void npu_sim_set_property_unanswered(uint32_t kernel_id);

// The nth next request of a kind (1 = the next one) fails: with -1 and errno, or with a positive
// result. Kinds open_*, mmap and the remote calls fail with their own failure form.
void npu_sim_fail(npu_sim_kind kind, int error_no, unsigned nth = 1);
void npu_sim_fail_result(npu_sim_kind kind, int positive_result, unsigned nth = 1);
// True while the calling thread runs stand-in code (device requests, DSP calls, log, properties,
// test hooks): an allocation countdown leaves those alone, as a device's kernel and platform do
// not allocate from the process's heap.
bool npu_sim_inside();

// Requests of a kind since the last reset, counted as npu_sim_fail counts them (failed ones too):
// a clean run's counts enumerate every point at which a failure can be injected.
unsigned npu_sim_calls(npu_sim_kind kind);

// Every kernel request since the last reset or clear, in order (optionally of one kind).
std::vector<npu_sim_request> npu_sim_requests();
std::vector<npu_sim_request> npu_sim_requests(npu_sim_kind kind);
void npu_sim_clear_requests();
// Clears the requests and every other record (ION allocations, syncs, DSP calls), as a long fuzzing
// run must; the kernel's state stays.
void npu_sim_clear_records();

// Kernel state.
bool npu_sim_firmware_on();
unsigned npu_sim_open_devices();    // open "/dev/kiv_npu" descriptors
unsigned npu_sim_mapped_buffers();  // live accelerator mappings
std::vector<uint32_t> npu_sim_loaded_networks();
// A network the kernel holds from NPU_LOAD_NETWORK_V2: the record as sent, its patch information
// and the bytes of the object's mapped buffer read through its descriptor at load time.
struct npu_sim_network {
  uint32_t handle;
  npu_kiv_load_network_v2_t record;
  std::vector<npu_kiv_patch_info_t> patch_info;
  std::vector<uint8_t> object;
};
// False when the handle is not loaded through NPU_LOAD_NETWORK_V2.
bool npu_sim_loaded_network(uint32_t handle, npu_sim_network* out);
// Called on every EXEC_V2 that carries a statistics buffer, to fill it as the firmware would.
void npu_sim_set_stats_hook(std::function<void(uint32_t handle, void* stats, uint32_t size)> hook);

// Statistics the simulated firmware writes on every EXEC_V2 that carries a statistics buffer:
// the total, the layer count and (kernel flag 0x200) one tick count per layer, then (kernel flag
// 0x400) the three kernel timing words, cut off at the buffer size the request states. A stats
// hook, when set, runs afterwards.
struct npu_sim_stats_script {
  uint32_t total_ticks = 0;
  std::vector<uint32_t> layer_ticks;
  uint32_t timing[3] = {0, 0, 0};
};
void npu_sim_set_stats_script(const npu_sim_stats_script& script);

// Plays the accelerator: called on every accepted EXEC_V2, before the statistics are written,
// with the network handle and the patch values as sent.
void npu_sim_set_accelerator_hook(
    std::function<void(uint32_t handle, const std::vector<npu_kiv_patch_value_t>& values)> hook);

// The accelerator's view of memory: bytes at an accelerator address of a live mapping. False,
// and nothing copied, unless the whole range lies inside one mapping.
bool npu_sim_npu_read(uint32_t npu_address, void* dst, uint32_t size);
bool npu_sim_npu_write(uint32_t npu_address, const void* src, uint32_t size);

// ION and dma-buf.
std::vector<npu_ion_allocation_t> npu_sim_ion_allocations();
std::vector<npu_sim_sync_record> npu_sim_dma_buf_syncs();
unsigned npu_sim_live_dma_bufs();
// Bytes the simulated ION heap holds for all live buffers together (1 GiB after a reset);
// ION_IOC_ALLOC beyond what is free fails with ENOMEM.
void npu_sim_set_ion_heap_size(uint64_t bytes);
bool npu_sim_ion_device_open();

// DSP remote calls.
std::vector<npu_sim_remote_call> npu_sim_remote_calls();

// Log capture: every entry written to the platform log.
std::vector<npu_sim_log_entry> npu_sim_log();
void npu_sim_clear_log();

// System properties and sysfs.
void npu_sim_set_system_property(const std::string& name, const std::string& value);
void npu_sim_set_sysfs_root(const std::string& root);

#endif
