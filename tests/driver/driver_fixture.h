#ifndef DRIVER_FIXTURE_H
#define DRIVER_FIXTURE_H

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "npu_host.h"
#include "npu_img_cvt.h"
#include "npu_network.h"
#include "os_api.h"
#include "sim_fixture.h"

// The driver's process-wide values as a process that never used the driver has them. Taken
// before main, while the record still holds its static initial values.
inline const npu_host_state g_pristine_npu_host = g_npu_host;

// Gives back whatever a test left in the process: networks still loaded, an open driver (however
// often it was opened), stand-alone addresses and cached values, the log mask, the test image
// metadata and the stand-ins' state. Runs before and after every test, so a test finds the same
// process whether it runs alone, after others, or in any order.
inline void driver_release_all() {
  if (g_npu_host.ctx != nullptr) {
    for (npu_network_entry_t& e : g_npu_host.ctx->networks)
      if (e.in_use && e.context != nullptr) npu_unload_network(e.handle);
    // A count a test set by hand would keep the driver open or stop closing altogether.
    if (g_npu_host.ctx != nullptr) g_npu_host.ctx->open_count = 1;
    npu_host_close();
  }
  g_npu_host = g_pristine_npu_host;
  npu_img_cvt_meta_unload();
  os_log_set_mask(OS_LOG_DEFAULT_MASK);
  npu_sim_reset();
}

class driver_state_test : public ::testing::Test {
 protected:
  void SetUp() override { driver_release_all(); }
  void TearDown() override { driver_release_all(); }
};

// A closed driver over a fresh simulated device, with a sysfs root of its own.
class driver_test : public driver_state_test {
 protected:
  void SetUp() override {
    driver_state_test::SetUp();
    const char* tmp = getenv("NPU_TEST_TMP");
    // One root per test and process: ctest runs the tests of a binary side by side, and
    // binaries of several builds may run at once.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
      if (c == '/') c = '_';  // parameterised cases
    sysfs_root_ = std::string(tmp != nullptr ? tmp : "/tmp") + "/driver_sysfs_" +
                  std::to_string(getpid()) + "_" + name;
    ASSERT_EQ(0, system(("rm -rf '" + sysfs_root_ + "'").c_str()));
    npu_sim_set_sysfs_root(sysfs_root_);
  }
  void TearDown() override {
    driver_state_test::TearDown();
    if (!sysfs_root_.empty()) {
      EXPECT_EQ(0, system(("rm -rf '" + sysfs_root_ + "'").c_str()));
    }
  }
  // Writes a sysfs SoC-id file below the test's root.
  void write_soc_id(const std::string& path, const std::string& text) {
    std::string full = sysfs_root_ + path;
    ASSERT_EQ(0, system(("mkdir -p '" + full.substr(0, full.rfind('/')) + "'").c_str()));
    std::ofstream(full) << text;
  }
  int32_t open_count() const { return g_npu_host.ctx != nullptr ? g_npu_host.ctx->open_count : 0; }

  std::string sysfs_root_;
};

#endif
