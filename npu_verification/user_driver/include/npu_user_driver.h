#ifndef NPU_USER_DRIVER_H
#define NPU_USER_DRIVER_H

/* Public interface of the NPU user driver. */

#include <stdint.h>

#include "npu_export.h"
#include "npu_records.h"
#include "npu_status.h"
#include "npu_img_cvt.h"
#include "npu_conversion_utils.h"
#include "npu_softmax.h"
#include "npu_parse_stats.h"
#include "npu_network.h"
#include "npu_vector_pairs.h"
#include "npu_layer_descriptor.h"
#include "npu_metadata_parser.h"
#include "npu_storage_utils.h"
#include "npu_execute_v1.h"
#include "npu_execute.h"

NPU_EXTERN_C_BEGIN

/* Property ids of npu_set_property / npu_get_property. */
#define NPU_PROP_ID_FW_POWER 0u /* 4-byte value: 1 switches the firmware on, 0 off */
#define NPU_PROP_ID_COMPILER_PROBE 7u
#define NPU_PROP_ID_HW_VERSION 8u
#define NPU_PROP_ID_HW_GENERATION 11u    /* read only: 1 or 2 */
#define NPU_PROP_ID_COMPILER_TYPE 12u    /* read only: 1, 2 or 3 */
#define NPU_PROP_ID_COMPILER_VERSION 13u /* read only */
#define NPU_PROP_ID_FW_CAPS 14u          /* 36-byte value */
#define NPU_PROP_ID_DRV_CAPS 15u

/* Hardware versions. */
#define NPU_HW_VERSION_1_1 0x10010000u
#define NPU_HW_VERSION_2_0 0x20000000u

#define NPU_DRIVER_VERSION 0x21300u
#define NPU_FW_CAPS_WORDS 9u

/* Switches the firmware on; the driver stays open until npu_deinit. */
NPU_EXPORT npu_sts_t npu_init(void);
/* Switches the firmware off and drops the reference npu_init took. */
NPU_EXPORT npu_sts_t npu_deinit(void);

/* info[0] receives the driver version, info[1] the firmware version. */
NPU_EXPORT npu_sts_t npu_read_info(uint32_t* info);

/* Properties by id. A 4-byte value is one parameter; an 8-byte value is a network handle
 * followed by one parameter. The reserved argument is not used. */
NPU_EXPORT npu_sts_t npu_set_property(uint32_t prop_id, uint32_t size, void* value, void* reserved);
NPU_EXPORT npu_sts_t npu_get_property(uint32_t prop_id, uint32_t size, void* value, void* reserved);

/* Cached versions and capabilities; they need an open driver. */
NPU_EXPORT uint32_t get_npu_hw_version(void);
NPU_EXPORT uint32_t get_npu_fw_version(void);
NPU_EXPORT uint32_t get_npu_drv_version(void);
/* out receives NPU_FW_CAPS_WORDS words. */
NPU_EXPORT npu_sts_t get_npu_fw_caps(uint32_t* out);
/* 1 when the kernel reports driver capabilities, else 0. */
NPU_EXPORT uint32_t get_drv_caps(void);
NPU_EXPORT uint32_t get_npu_compiler_type(void);

NPU_EXPORT npu_sts_t npu_set_log_mask(uint32_t mask);
NPU_EXPORT uint32_t npu_get_log_mask(void);

/* Stand-alone test mode. */
NPU_EXPORT void npu_backdoor_set_ddr_ubo_address(uint32_t address);
NPU_EXPORT void npu_backdoor_set_ddr_network_address(uint32_t address);
NPU_EXPORT void npu_backdoor_set_ddr_input_address(uint32_t address);
NPU_EXPORT void npu_backdoor_set_ddr_output_address(uint32_t address);
NPU_EXPORT void npu_backdoor_set_hw_standalone_mode(uint32_t mode);

/* The spin lock that guards opening and closing. */
NPU_EXPORT void atomic_lock(void);
NPU_EXPORT void atomic_unlock(void);

NPU_EXTERN_C_END

#endif
