#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "npu_user_driver.h"

extern "C" {
extern void (*const npu_public_functions[])(void);
extern const unsigned npu_public_function_count;
npu_sts_t npu_c_client_read_info(uint32_t* info);
}

namespace {

TEST(library, ExportsTheDriverInterfaceWithCLinkage) {
    EXPECT_EQ(20u, npu_public_function_count);
    for (unsigned i = 0; i < npu_public_function_count; ++i) EXPECT_NE(nullptr, npu_public_functions[i]);
    const char* names[] = {"npu_init", "npu_get_property", "os_log", "os_str_xtoi", "ioctl_get_info",
                           "npu_ioctl_init", "get_npu_fw_caps"};
    for (const char* name : names) EXPECT_NE(nullptr, dlsym(RTLD_DEFAULT, name)) << name;
    // Internals and the stand-ins stay hidden.
    EXPECT_EQ(nullptr, dlsym(RTLD_DEFAULT, "_Z13npu_sim_resetv"));
    EXPECT_EQ(nullptr, dlsym(RTLD_DEFAULT, "npu_sys_open"));
}

TEST(library, OpensAndAnswersFromC) {
    uint32_t info[2] = {0, 0};
    EXPECT_EQ(0, npu_c_client_read_info(info));
    EXPECT_EQ(NPU_DRIVER_VERSION, info[0]);
    ASSERT_EQ(0, npu_init());
    uint32_t generation = 0;
    EXPECT_EQ(0, npu_get_property(NPU_PROP_ID_HW_GENERATION, sizeof generation, &generation, nullptr));
    EXPECT_TRUE(generation == 1 || generation == 2);
    EXPECT_EQ(0, npu_deinit());
}

}  // namespace
