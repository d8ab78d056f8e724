#ifndef DRIVER_FIXTURE_H
#define DRIVER_FIXTURE_H

#include <stdlib.h>

#include <fstream>
#include <string>

#include "npu_host.h"
#include "os_api.h"
#include "sim_fixture.h"

// A closed driver over a fresh simulated device, with a sysfs root of its own.
class driver_test : public sim_test {
protected:
    void SetUp() override {
        sim_test::SetUp();
        os_log_set_mask(OS_LOG_DEFAULT_MASK);
        const char* tmp = getenv("NPU_TEST_TMP");
        // One root per test: ctest runs the tests of a binary side by side.
        sysfs_root_ = std::string(tmp != nullptr ? tmp : "/tmp") + "/driver_sysfs_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(0, system(("rm -rf " + sysfs_root_).c_str()));
        npu_sim_set_sysfs_root(sysfs_root_);
    }
    void TearDown() override {
        while (g_npu_host.ctx != nullptr) npu_host_close();
        os_log_set_mask(OS_LOG_DEFAULT_MASK);
        sim_test::TearDown();
    }
    // Writes a sysfs SoC-id file below the test's root.
    void write_soc_id(const std::string& path, const std::string& text) {
        std::string full = sysfs_root_ + path;
        ASSERT_EQ(0, system(("mkdir -p " + full.substr(0, full.rfind('/'))).c_str()));
        std::ofstream(full) << text;
    }
    int32_t open_count() const { return g_npu_host.ctx != nullptr ? g_npu_host.ctx->open_count : 0; }

    std::string sysfs_root_;
};

#endif
