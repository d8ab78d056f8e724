/* A small client of the public driver interface: opens the driver, switches the firmware on,
 * prints what the driver knows about the accelerator and shuts down. */
#include <stdio.h>

#include "npu_user_driver.h"

int main(void) {
    npu_sts_t sts = npu_init();
    if (sts != NPU_STS_SUCCESS) {
        fprintf(stderr, "npu_init failed: %d\n", (int)sts);
        return 1;
    }
    uint32_t compiler_type = 0;
    uint32_t compiler_version = 0;
    uint32_t caps[NPU_FW_CAPS_WORDS] = {0};
    npu_get_property(NPU_PROP_ID_COMPILER_TYPE, sizeof compiler_type, &compiler_type, NULL);
    npu_get_property(NPU_PROP_ID_COMPILER_VERSION, sizeof compiler_version, &compiler_version, NULL);
    sts = npu_get_property(NPU_PROP_ID_FW_CAPS, sizeof caps, caps, NULL);

    printf("hardware version: 0x%08x\n", (unsigned)get_npu_hw_version());
    printf("firmware version: 0x%08x\n", (unsigned)get_npu_fw_version());
    printf("driver version:   0x%08x\n", (unsigned)get_npu_drv_version());
    printf("compiler type:    %u\n", (unsigned)compiler_type);
    printf("compiler version: 0x%08x\n", (unsigned)compiler_version);
    if (sts == NPU_STS_SUCCESS) {
        printf("firmware capabilities:");
        for (unsigned i = 0; i < NPU_FW_CAPS_WORDS; ++i) printf(" 0x%x", (unsigned)caps[i]);
        printf("\n");
    } else {
        printf("firmware capabilities: not reported (%d)\n", (int)sts);
    }
    sts = npu_deinit();
    return sts == NPU_STS_SUCCESS ? 0 : 1;
}
