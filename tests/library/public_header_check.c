/* Compiled as C: the public header must be plain C, and every function it declares must be
 * exported by the shared library (the link fails otherwise). */
#include "npu_user_driver.h"

typedef void (*any_fn)(void);

const any_fn npu_public_functions[] = {
    (any_fn)npu_init,
    (any_fn)npu_deinit,
    (any_fn)npu_read_info,
    (any_fn)npu_set_property,
    (any_fn)npu_get_property,
    (any_fn)get_npu_hw_version,
    (any_fn)get_npu_fw_version,
    (any_fn)get_npu_drv_version,
    (any_fn)get_npu_fw_caps,
    (any_fn)get_drv_caps,
    (any_fn)get_npu_compiler_type,
    (any_fn)npu_set_log_mask,
    (any_fn)npu_get_log_mask,
    (any_fn)npu_backdoor_set_ddr_ubo_address,
    (any_fn)npu_backdoor_set_ddr_network_address,
    (any_fn)npu_backdoor_set_ddr_input_address,
    (any_fn)npu_backdoor_set_ddr_output_address,
    (any_fn)npu_backdoor_set_hw_standalone_mode,
    (any_fn)atomic_lock,
    (any_fn)atomic_unlock,
};
const unsigned npu_public_function_count =
    sizeof npu_public_functions / sizeof npu_public_functions[0];

/* One call made from C. */
npu_sts_t npu_c_client_read_info(uint32_t* info) { return npu_read_info(info); }
