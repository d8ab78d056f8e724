// Driver open and close, device information, properties, versions and capabilities, the log
// mask and the standalone addresses.

#include "npu_host.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "npu_ioctl.h"
#include "npu_ion.h"
#include "npu_sys.h"
#include "system_properties.h"

// Keeps one shared, reference-counted connection to the NPU kernel driver and answers version,
// capability and property queries through it. The first npu_host_open connects and fills the
// cached values in g_npu_host; the npu_host_close that drops the last reference tears the
// connection down. Property calls take a temporary reference, turn the API id and value into a
// kernel record with fill_property_param and pass that record to the ioctl layer. Bits in the
// valid field mark the cached values that can be reused without asking again. Where both locks are
// taken, the spin lock comes first and the mutex second.
npu_host_state g_npu_host;

namespace {

// Storage behind g_npu_host.ctx, which points here while the device is open and is null otherwise;
// that null is the test for "closed".
npu_driver_context g_context;

constexpr uint32_t kPropPower = 0x100u;
constexpr uint32_t kPropRespQueue = 0x105u;
constexpr uint32_t kPropFwCaps = 0x1005u;
constexpr uint32_t kFwCapsSize = NPU_FW_CAPS_WORDS * sizeof(uint32_t);
// Zero can stand for "no kernel id" because is_valid_kernel_id accepts nothing below 0x100.
constexpr uint32_t kNoKernelId = 0;
constexpr const char* kLogMaskProperty = "vendor.npu.usr_drv.log_mask";
constexpr const char* kSocIdPath = "/sys/devices/soc0/soc_id";
constexpr const char* kSocIdFallbackPath = "/sys/devices/system/soc/soc0/id";

// API property id -> kernel property id (kNoKernelId: answered locally or unknown).
constexpr uint32_t kKernelPropIds[] = {
    0x100, 0x101,  0x101, 0x1000,      0x1000,      0x1002,      0x102,  0x1001,
    0x104, 0x1004, 0x103, kNoKernelId, kNoKernelId, kNoKernelId, 0x1005, 0x106,
};

struct soc_entry {
  uint32_t soc_id;
  uint32_t hw_version;
};

// SoC ids of the parts this driver supports.
constexpr soc_entry kSocIds[] = {
    {7101, NPU_HW_VERSION_1_1}, {7102, NPU_HW_VERSION_1_1}, {7103, NPU_HW_VERSION_1_1},
    {7104, NPU_HW_VERSION_1_1}, {7105, NPU_HW_VERSION_1_1}, {7201, NPU_HW_VERSION_2_0},
};

// Vets a kernel id that a caller placed in the record itself. 0x105 is refused although it lies
// inside the first range, and the capabilities id passes only with the exact array size.
bool is_valid_kernel_id(uint32_t id, uint32_t size) {
  if (id >= 0x100 && id <= 0x106) return id != kPropRespQueue;
  if (id >= 0x1000 && id <= 0x1002) return true;
  if (id == 0x1004) return true;
  return id == kPropFwCaps && size == kFwCapsSize;
}

// Busy-waits until the previous value was 0. The lock is not recursive: a thread that takes it
// twice spins forever.
void spin_acquire() {
  while (__atomic_exchange_n(&g_npu_host.spin_lock, 1, __ATOMIC_ACQUIRE) != 0) {
  }
}

void spin_release() { __atomic_store_n(&g_npu_host.spin_lock, 0, __ATOMIC_RELEASE); }

// Switches the firmware for the whole device, as the zeroed record leaves network_handle at 0.
// fw_on changes only after the kernel accepts the request, so a failed call keeps the last known
// state.
npu_sts_t set_fw_power(uint32_t on) {
  npu_prop_record_t r;
  memset(&r, 0, sizeof r);
  r.prop_id = kPropPower;
  r.num_params = 1;
  r.prop_param[0] = on;
  npu_sts_t sts = ioctl_set_property(&r);
  if (sts == NPU_STS_SUCCESS) {
    g_npu_host.fw_on = on != 0;
  }
  return sts;
}

void cache_resp_queue_size() {
  npu_prop_record_t r;
  memset(&r, 0, sizeof r);
  r.prop_id = kPropRespQueue;
  // Two parameters: the first goes in with the request, and the answer is read from prop_param[1].
  r.num_params = 2;
  r.prop_param[0] = 4;
  npu_sts_t sts = ioctl_get_property(&r);
  OS_LOG(OS_LOG_DEBUG, "prop_id:0x%x prop_param[1]: %d", r.prop_id,
         static_cast<int>(r.prop_param[1]));
  if (sts != NPU_STS_SUCCESS) {
    OS_LOG(OS_LOG_INFO, "get_resp_queue_size(): warning kernel does not support this property");
    // The default is stored without setting the valid bit, so it can be told apart from a size the
    // kernel reported.
    g_npu_host.resp_queue_size = NPU_DEFAULT_RESP_QUEUE_SIZE;
    return;
  }
  g_npu_host.resp_queue_size = r.prop_param[1];
  g_npu_host.valid |= NPU_VALID_RESP_QUEUE;
}

void read_log_mask_property() {
  char text[SYSTEM_PROPERTY_VALUE_MAX];
  memset(text, 0, sizeof text);
  // An unset property yields an empty string, which leaves the current mask alone.
  __system_property_get(kLogMaskProperty, text);
  if (text[0] == '\0') {
    return;
  }
  uint32_t mask = 0;
  if (os_str_xtoi(text, &mask) != OS_STS_SUCCESS) {
    OS_LOG(OS_LOG_ERROR, "Invalid log mask in android property npu.log_mask");
    return;
  }
  OS_LOG(OS_LOG_ERROR, "Driver log mask to 0x%x", mask);
  os_log_set_mask(mask);
  g_context.log_mask = mask;
}

// Steps of the first opening after the device is open: every value the driver caches.
void cache_device_values() {
  // Results of the queries below are not checked, so a kernel that lacks one of them does not make
  // the open fail. The getters run here with both locks held and therefore must not take either
  // one.
  g_npu_host.tick_frequency = NPU_TICK_FREQUENCY;
  get_npu_hw_version();
  get_npu_fw_version();
  g_npu_host.drv_version = NPU_DRIVER_VERSION;
  g_npu_host.valid |= NPU_VALID_DRV_VERSION;
  cache_resp_queue_size();
  uint32_t caps[NPU_FW_CAPS_WORDS];
  get_npu_fw_caps(caps);
  get_drv_caps();
  read_log_mask_property();
}

// Picks the type from whether the kernel answers the probe and from the hardware version: no
// answer gives 2, an answer on version 1.1 gives 3, an answer on other hardware gives 1. The valid
// bit is set only when the probe was answered, so a 2 is stored but probed for again on the next
// call.
uint32_t derive_compiler_type() {
  uint32_t probe = 0;
  bool answered = npu_get_property_ll(NPU_PROP_ID_COMPILER_PROBE, sizeof probe, &probe, nullptr) ==
                  NPU_STS_SUCCESS;
  if (answered) {
    g_npu_host.valid |= NPU_VALID_COMPILER_TYPE;
  }
  uint32_t hw = get_npu_hw_version();
  uint32_t type = !answered ? 2u : (hw == NPU_HW_VERSION_1_1 ? 3u : 1u);
  g_npu_host.compiler_type = type;
  return type;
}

// The compiler type for property 12. Deriving it needs the firmware on; the firmware is left
// as it was found.
uint32_t compiler_type_for_property() {
  // Generation 2 needs no probe, so this path never touches the firmware power.
  if (npu_hw_generation(get_npu_hw_version()) == 2) return 1;
  if (g_npu_host.valid & NPU_VALID_COMPILER_TYPE) return g_npu_host.compiler_type;
  if (g_npu_host.fw_on) return derive_compiler_type();
  set_fw_power(1);
  uint32_t type = derive_compiler_type();
  set_fw_power(0);
  return type;
}

// Answers the properties that have no kernel id of their own. Expects a non-null value and the
// mutex held, both of which npu_get_property ensures; the mutex matters because the compiler type
// may switch the firmware on and off.
npu_sts_t get_local_property(uint32_t prop_id, uint32_t size, uint32_t* value) {
  if (prop_id == NPU_PROP_ID_HW_GENERATION) {
    if (size != sizeof(uint32_t)) return NPU_STS_INVALID_PARAM;
    uint32_t generation = npu_hw_generation(get_npu_hw_version());
    if (generation == 0) return NPU_STS_NOT_SUPPORTED;
    *value = generation;
    return NPU_STS_SUCCESS;
  }
  // The caller's buffer must hold the word written.
  if (size < sizeof(uint32_t)) return NPU_STS_INVALID_PARAM;
  *value = prop_id == NPU_PROP_ID_COMPILER_VERSION ? get_nnc_compiler_version()
                                                   : compiler_type_for_property();
  return NPU_STS_SUCCESS;
}

}  // namespace

uint32_t npu_hw_generation(uint32_t hw_version) {
  // The generation is the top four bits: 0x20010000 >> 28 is 2, while 0x30000000 gives 3 and is
  // reported as 0, meaning unknown.
  uint32_t top = hw_version >> 28;
  return (top == 1 || top == 2) ? top : 0;
}

// Exposes the same spin lock that npu_host_open and npu_host_close use, so calling either of them,
// or a property call, between atomic_lock and atomic_unlock would hang.
extern "C" void atomic_lock(void) { spin_acquire(); }

extern "C" void atomic_unlock(void) { spin_release(); }

npu_sts_t npu_host_open(void) {
  spin_acquire();
  // The mutex is created on first use and destroyed by the last close; the spin lock keeps two
  // threads from creating it at once.
  if (g_npu_host.mutex == nullptr && os_mutex_create(&g_npu_host.mutex) != OS_STS_SUCCESS) {
    os_mutex_destroy(g_npu_host.mutex);
    g_npu_host.mutex = nullptr;
    spin_release();
    return NPU_STS_FAILURE;
  }
  os_mutex_lock(g_npu_host.mutex);
  npu_sts_t sts = NPU_STS_SUCCESS;
  if (g_npu_host.ctx != nullptr) {
    g_npu_host.ctx->open_count++;
  } else {
    memset(&g_context, 0, sizeof g_context);
    // If this fails, ctx stays null and no reference is counted, so the caller must not call
    // npu_host_close. The mutex is kept for the next attempt.
    sts = npu_ioctl_init(&g_context.fd);
    if (sts == NPU_STS_SUCCESS) {
      g_context.open_count = 1;
      g_npu_host.ctx = &g_context;
      memset(g_npu_host.fw_caps, 0, sizeof g_npu_host.fw_caps);
      g_npu_host.drv_caps = 0;
      // Clearing the bits before cache_device_values makes the getters query the device again
      // instead of returning values from an earlier session.
      g_npu_host.valid = 0;
      g_npu_host.fw_on = 0;
      cache_device_values();
    }
  }
  os_mutex_unlock(g_npu_host.mutex);
  spin_release();
  return sts;
}

void npu_host_close(void) {
  spin_acquire();
  if (g_npu_host.mutex == nullptr || g_npu_host.ctx == nullptr) {
    spin_release();
    return;
  }
  os_mutex_lock(g_npu_host.mutex);
  int32_t count = g_npu_host.ctx->open_count;
  if (count > 1) {
    g_npu_host.ctx->open_count--;
  } else if (count < 0) {
    OS_LOG(OS_LOG_ERROR, "networkCount is incorrect %d", count);
  } else if (count == 1) {
    npu_ioctl_deinit();
    memset(&g_context, 0, sizeof g_context);
    g_npu_host.ctx = nullptr;
    npu_ion_print_profiler_stats();
    os_mem_print_profiler_stats();
    // The mutex has to be unlocked before it is destroyed. The spin lock is still held, so no open
    // can pick up the old pointer before it is nulled.
    os_mutex_unlock(g_npu_host.mutex);
    os_mutex_destroy(g_npu_host.mutex);
    g_npu_host.mutex = nullptr;
    spin_release();
    return;
  }
  os_mutex_unlock(g_npu_host.mutex);
  spin_release();
}

extern "C" npu_sts_t npu_init(void) {
  npu_sts_t sts = npu_host_open();
  if (sts == NPU_STS_SUCCESS) {
    // npu_host_open has released both locks by now, so the mutex is taken again for the power
    // change. The reference it took stays until npu_deinit drops it.
    os_mutex_lock(g_npu_host.mutex);
    sts = set_fw_power(1);
    os_mutex_unlock(g_npu_host.mutex);
  }
  OS_LOG(OS_LOG_INFO, "npu_fw_init status: %d", sts);
  return sts;
}

extern "C" npu_sts_t npu_deinit(void) {
  // Closed: there is no device to switch off and no reference to drop.
  if (g_npu_host.ctx == nullptr) {
    return NPU_STS_INVALID_PARAM;
  }
  os_mutex_lock(g_npu_host.mutex);
  // Power goes off before the reference is dropped, because the last close ends the ioctl
  // connection and destroys the mutex. The reference is dropped even if this request fails, and
  // the caller receives the power status.
  npu_sts_t sts = set_fw_power(0);
  os_mutex_unlock(g_npu_host.mutex);
  OS_LOG(OS_LOG_INFO, "npu_fw_deinit status: %d", sts);
  npu_host_close();
  return sts;
}

// The array needs room for at least two words: info[0] gets the driver version even when the open
// fails, and info[1] is filled from the kernel only after a successful open.
extern "C" npu_sts_t npu_read_info(uint32_t* info) {
  if (info == nullptr) {
    return NPU_STS_INVALID_PARAM;
  }
  npu_sts_t sts = npu_host_open();
  bool opened = sts == NPU_STS_SUCCESS;
  OS_LOG(OS_LOG_INFO, "NPU User Driver: npu_read_info %d", sts);
  if (opened) {
    sts = ioctl_get_info(&info[1]);
  }
  info[0] = NPU_DRIVER_VERSION;
  if (opened) {
    npu_host_close();
  }
  return sts;
}

// Builds the kernel record from an API id and the caller's buffer. Four bytes are one device-wide
// parameter; eight bytes are a network handle followed by the parameter, so {5, 1} becomes handle
// 5 with parameter 1. The buffer is read for gets as well as sets, so callers must initialise it.
npu_sts_t fill_property_param(npu_prop_record_t* record, uint32_t prop_id, uint32_t size,
                              const void* value, void* reserved) {
  (void)reserved;  // never sent to the kernel
  uint32_t kernel_id = prop_id < sizeof kKernelPropIds / sizeof kKernelPropIds[0]
                           ? kKernelPropIds[prop_id]
                           : kNoKernelId;
  if (prop_id == NPU_PROP_ID_FW_CAPS) {
    if (size != kFwCapsSize) {
      OS_LOG(OS_LOG_ERROR, "Property ID (0x%x) invalid Size %d", kPropFwCaps,
             static_cast<int>(size));
      return NPU_STS_INVALID_PARAM;
    }
    record->prop_id = kPropFwCaps;
    record->num_params = 1;
    record->network_handle = 0;
    return NPU_STS_SUCCESS;
  }
  if (kernel_id == kNoKernelId) {
    // An id without a table entry can still pass if the caller put a kernel id in record->prop_id
    // beforehand. The property functions here zero the record first, so for them such an id is
    // rejected.
    if (!is_valid_kernel_id(record->prop_id, size)) {
      OS_LOG(OS_LOG_ERROR, "Property ID (0x%x) invalid", prop_id);
      return NPU_STS_INVALID_PARAM;
    }
    kernel_id = record->prop_id;
  }
  record->prop_id = kernel_id;
  record->num_params = 1;
  const uint32_t* words = static_cast<const uint32_t*>(value);
  if (size == sizeof(uint32_t)) {
    record->network_handle = 0;
    record->prop_param[0] = words[0];
    return NPU_STS_SUCCESS;
  }
  if (size == 2 * sizeof(uint32_t)) {
    record->network_handle = words[0];
    record->prop_param[0] = words[1];
    if (words[0] == 0) {
      OS_LOG(OS_LOG_ERROR, "Network handle invalid");
      return NPU_STS_INVALID_PARAM;
    }
    return NPU_STS_SUCCESS;
  }
  if (kernel_id == kPropFwCaps && size == kFwCapsSize) {
    return NPU_STS_SUCCESS;
  }
  // Sending parameter 0 for a value of another size would, for example, switch the firmware off.
  OS_LOG(OS_LOG_ERROR, "Property ID (0x%x) invalid Size %d", kernel_id, static_cast<int>(size));
  return NPU_STS_INVALID_PARAM;
}

// Does the query without taking a reference or a lock, which lets the getters use it while the
// device is being opened. The answer replaces the input in the same buffer, in the layout
// fill_property_param read it from.
npu_sts_t npu_get_property_ll(uint32_t prop_id, uint32_t size, void* value, void* reserved) {
  if (value == nullptr) {
    return NPU_STS_INVALID_PARAM;
  }
  npu_prop_record_t r;
  memset(&r, 0, sizeof r);
  npu_sts_t sts = fill_property_param(&r, prop_id, size, value, reserved);
  if (sts == NPU_STS_SUCCESS) {
    sts = ioctl_get_property(&r);
  }
  uint32_t* words = static_cast<uint32_t*>(value);
  if (sts == NPU_STS_SUCCESS) {
    OS_LOG(OS_LOG_INFO, "npu_get_property status: %d", sts);
    OS_LOG(OS_LOG_DEBUG, "propId: 0x%x", r.prop_id);
    OS_LOG(OS_LOG_DEBUG, "num of params: %d", static_cast<int>(r.num_params));
    OS_LOG(OS_LOG_DEBUG, "network handle: %d", static_cast<int>(r.network_handle));
    if (prop_id == NPU_PROP_ID_FW_CAPS) {
      memcpy(value, r.prop_param, sizeof r.prop_param);
      return sts;
    }
    OS_LOG(OS_LOG_DEBUG, "prop_param[0]: 0x%x", r.prop_param[0]);
    if (size == sizeof(uint32_t)) {
      words[0] = r.prop_param[0];
    } else if (size == 2 * sizeof(uint32_t)) {
      words[0] = r.network_handle;
      words[1] = r.prop_param[0];
    }
    return sts;
  }
  // When the kernel gives no hardware version, the SoC id decides. An unknown SoC writes 0 to the
  // buffer and returns the original error.
  if (prop_id == NPU_PROP_ID_HW_VERSION && size >= sizeof(uint32_t)) {
    uint32_t hw = get_hw_ver_from_sfs();
    words[0] = hw;
    OS_LOG(OS_LOG_DEBUG, "NPU_SYS_HW_VERSION falling back to sfs lookup: 0x%x", hw);
    return hw != 0 ? NPU_STS_SUCCESS : sts;
  }
  return sts;
}

extern "C" npu_sts_t npu_set_property(uint32_t prop_id, uint32_t size, void* value,
                                      void* reserved) {
  npu_sts_t sts = npu_host_open();
  if (sts != NPU_STS_SUCCESS) {
    return sts;
  }
  os_mutex_lock(g_npu_host.mutex);
  if (size == 0 || value == nullptr) {
    sts = NPU_STS_INVALID_PARAM;
  } else {
    npu_prop_record_t r;
    memset(&r, 0, sizeof r);
    sts = fill_property_param(&r, prop_id, size, value, reserved);
    if (sts == NPU_STS_SUCCESS) {
      sts = ioctl_set_property(&r);
    }
    // Keeps fw_on in step with power changes made through this call. A request for a single
    // network has a nonzero handle and does not alter the device-wide flag.
    if (sts == NPU_STS_SUCCESS && r.prop_id == kPropPower && r.network_handle == 0) {
      g_npu_host.fw_on = r.prop_param[0] == 1;
    }
  }
  os_mutex_unlock(g_npu_host.mutex);
  OS_LOG(OS_LOG_INFO, "npu_set_property status: %d", sts);
  npu_host_close();
  return sts;
}

extern "C" npu_sts_t npu_get_property(uint32_t prop_id, uint32_t size, void* value,
                                      void* reserved) {
  npu_sts_t sts = npu_host_open();
  if (sts != NPU_STS_SUCCESS) {
    return sts;
  }
  if (size == 0 || value == nullptr) {
    npu_host_close();
    return NPU_STS_INVALID_PARAM;
  }
  os_mutex_lock(g_npu_host.mutex);
  // This id range is answered by the driver itself; other ids go to the kernel.
  if (prop_id >= NPU_PROP_ID_HW_GENERATION && prop_id <= NPU_PROP_ID_COMPILER_VERSION) {
    sts = get_local_property(prop_id, size, static_cast<uint32_t*>(value));
  } else {
    sts = npu_get_property_ll(prop_id, size, value, reserved);
  }
  os_mutex_unlock(g_npu_host.mutex);
  npu_host_close();
  return sts;
}

// Returns 0 for an id not in the table, which npu_get_property_ll treats as no answer.
uint32_t soc_id_to_hw_ver(uint32_t soc_id) {
  for (const auto& e : kSocIds) {
    if (e.soc_id == soc_id) return e.hw_version;
  }
  return 0;
}

uint32_t get_hw_ver_from_sfs(void) {
  const char* path = npu_sys_access(kSocIdPath, F_OK) == 0 ? kSocIdPath : kSocIdFallbackPath;
  int fd = npu_sys_open(path, O_RDONLY);
  if (fd < 0) {
    return 0;
  }
  char text[5] = {0};
  // Reads at most four characters into five zeroed bytes, so the text stays terminated for atoi.
  // "7201" gives 7201 and maps to version 2.0; text that is not a number gives 0, which matches no
  // entry.
  ssize_t n = npu_sys_read(fd, text, 4);
  npu_sys_close(fd);
  if (n <= 0) {
    return 0;
  }
  return soc_id_to_hw_ver(static_cast<uint32_t>(atoi(text)));
}

extern "C" uint32_t get_npu_hw_version(void) {
  if (g_npu_host.valid & NPU_VALID_HW_VERSION) {
    return g_npu_host.hw_version;
  }
  uint32_t hw = 0;
  if (npu_get_property_ll(NPU_PROP_ID_HW_VERSION, sizeof hw, &hw, nullptr) == NPU_STS_SUCCESS) {
    g_npu_host.hw_version = hw;
    g_npu_host.valid |= NPU_VALID_HW_VERSION;
    return hw;
  }
  // Version 1.1 is assumed when neither the kernel nor the SoC id gives an answer. The valid bit
  // stays clear, so the next call asks again.
  g_npu_host.hw_version = NPU_HW_VERSION_1_1;
  return NPU_HW_VERSION_1_1;
}

extern "C" uint32_t get_npu_fw_version(void) {
  if (g_npu_host.valid & NPU_VALID_FW_VERSION) {
    return g_npu_host.fw_version;
  }
  uint32_t fw = 0;
  if (ioctl_get_info(&fw) == NPU_STS_SUCCESS) {
    g_npu_host.fw_version = fw;
    g_npu_host.valid |= NPU_VALID_FW_VERSION;
    return fw;
  }
  // Zero means the version is unknown; without the valid bit the query is repeated next time.
  g_npu_host.fw_version = 0;
  return 0;
}

extern "C" uint32_t get_npu_drv_version(void) { return NPU_DRIVER_VERSION; }

// Fills the cache on the first successful query and copies from it afterwards. out may be null to
// fill the cache only; otherwise it must hold NPU_FW_CAPS_WORDS words, and it is left untouched if
// the query fails.
extern "C" npu_sts_t get_npu_fw_caps(uint32_t* out) {
  if (!(g_npu_host.valid & NPU_VALID_FW_CAPS)) {
    uint32_t caps[NPU_FW_CAPS_WORDS] = {0};
    npu_sts_t sts = npu_get_property_ll(NPU_PROP_ID_FW_CAPS, kFwCapsSize, caps, nullptr);
    if (sts != NPU_STS_SUCCESS) {
      return sts;
    }
    memcpy(g_npu_host.fw_caps, caps, sizeof(uint32_t) * NPU_PROP_MAX_PARAMS);
    g_npu_host.fw_caps[NPU_FW_CAPS_WORDS - 1] = 0;
    g_npu_host.valid |= NPU_VALID_FW_CAPS;
  }
  if (out != nullptr) {
    memcpy(out, g_npu_host.fw_caps, kFwCapsSize);
  }
  for (uint32_t i = 0; i < NPU_PROP_MAX_PARAMS; ++i) {
    OS_LOG(OS_LOG_INFO, "FW CAPS [%d] = 0x%x", static_cast<int>(i), g_npu_host.fw_caps[i]);
  }
  return NPU_STS_SUCCESS;
}

// Returns whether the capabilities are known, 1 or 0, not the capabilities themselves; those are
// left in g_npu_host.drv_caps.
extern "C" uint32_t get_drv_caps(void) {
  if (!(g_npu_host.valid & NPU_VALID_DRV_CAPS)) {
    uint32_t caps = 0;
    if (npu_get_property_ll(NPU_PROP_ID_DRV_CAPS, sizeof caps, &caps, nullptr) == NPU_STS_SUCCESS) {
      g_npu_host.drv_caps = caps;
      g_npu_host.valid |= NPU_VALID_DRV_CAPS;
    }
  }
  return (g_npu_host.valid & NPU_VALID_DRV_CAPS) ? 1u : 0u;
}

// Unlike the property path, this does not switch the firmware on for the probe and has no shortcut
// for generation 2.
extern "C" uint32_t get_npu_compiler_type(void) {
  if (g_npu_host.valid & NPU_VALID_COMPILER_TYPE) {
    return g_npu_host.compiler_type;
  }
  return derive_compiler_type();
}

extern "C" npu_sts_t npu_set_log_mask(uint32_t mask) {
  os_log_set_mask(mask);
  // The copy read by npu_get_log_mask lives in g_context, so the first open and the last close
  // reset it to 0.
  g_context.log_mask = mask;
  return NPU_STS_SUCCESS;
}

extern "C" uint32_t npu_get_log_mask(void) { return g_context.log_mask; }

// The standalone values are only stored here, and neither opening nor closing the device resets
// them.
extern "C" void npu_backdoor_set_ddr_ubo_address(uint32_t address) {
  g_npu_host.standalone_ubo_address = address;
}
extern "C" void npu_backdoor_set_ddr_network_address(uint32_t address) {
  g_npu_host.standalone_network_address = address;
}
extern "C" void npu_backdoor_set_ddr_input_address(uint32_t address) {
  g_npu_host.standalone_input_address = address;
}
extern "C" void npu_backdoor_set_ddr_output_address(uint32_t address) {
  g_npu_host.standalone_output_address = address;
}
extern "C" void npu_backdoor_set_hw_standalone_mode(uint32_t mode) {
  g_npu_host.standalone_mode = mode;
}
