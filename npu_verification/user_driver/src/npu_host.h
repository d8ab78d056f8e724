#ifndef NPU_HOST_H
#define NPU_HOST_H

// The driver's process-wide state and its reference-counted opening, for the driver's sources.

#include <stdint.h>

#include "npu_kiv_abi.h"
#include "npu_user_driver.h"
#include "os_api.h"

struct npu_network_context;

#define NPU_MAX_NETWORKS 256u
#define NPU_TICK_FREQUENCY 19200000u
#define NPU_DEFAULT_RESP_QUEUE_SIZE 1024u

typedef struct npu_network_entry {
  uint8_t in_use;
  uint32_t handle;  // the kernel's network handle
  struct npu_network_context* context;
} npu_network_entry_t;

typedef struct npu_driver_context {
  int32_t* fd;  // the device descriptor, set by npu_ioctl_init
  uint32_t reserved[4];
  int32_t open_count;
  npu_network_entry_t networks[NPU_MAX_NETWORKS];
  uint32_t log_mask;
} npu_driver_context;

// Which cached values are valid.
#define NPU_VALID_FW_VERSION 1u
#define NPU_VALID_HW_VERSION 2u
#define NPU_VALID_DRV_VERSION 4u
#define NPU_VALID_COMPILER_TYPE 8u
#define NPU_VALID_FW_CAPS 16u
#define NPU_VALID_DRV_CAPS 32u
#define NPU_VALID_RESP_QUEUE 64u

struct npu_host_state {
  npu_driver_context* ctx;  // set while the driver is open
  uint32_t standalone_ubo_address;
  uint32_t standalone_network_address;
  uint32_t standalone_input_address;
  uint32_t standalone_output_address;
  uint8_t spin_lock;
  os_mutex_t mutex;
  uint32_t tick_frequency;
  uint32_t standalone_mode;
  uint32_t hw_version;
  uint32_t fw_version;
  uint32_t drv_version;
  uint32_t compiler_type;
  uint32_t resp_queue_size;
  uint32_t fw_caps[NPU_FW_CAPS_WORDS];
  uint32_t drv_caps;
  uint32_t valid;
  uint8_t fw_on;  // the firmware power this driver last set
};

extern npu_host_state g_npu_host;

// Reference-counted opening and closing of the driver; every successful open needs one close.
npu_sts_t npu_host_open(void);
void npu_host_close(void);

// Property helpers: API id to kernel record, and the unlocked kernel query.
npu_sts_t fill_property_param(npu_prop_record_t* record, uint32_t prop_id, uint32_t size,
                              const void* value, void* reserved);
npu_sts_t npu_get_property_ll(uint32_t prop_id, uint32_t size, void* value, void* reserved);

// Hardware version from the SoC id in sysfs; 0 when unknown.
uint32_t get_hw_ver_from_sfs(void);
uint32_t soc_id_to_hw_ver(uint32_t soc_id);

// Hardware generation of a version: 1, 2, or 0 for neither.
uint32_t npu_hw_generation(uint32_t hw_version);

#endif
