/*
 * Checks how the driver opens, counts its openings and closes again on a simulated device. A test
 * first scripts the simulated kernel with npu_sim calls, because the first opening already reads
 * versions, capabilities and the log mask; then it opens the driver with npu_host_open or
 * npu_init. Results are read from the process-wide g_npu_host, from the getters, and from the
 * requests and log entries that the simulation recorded. An opening that succeeds needs a closing
 * of its own, and the fixture closes what a test leaves open.
 */
#include "driver_fixture.h"
#include "npu_user_driver.h"

namespace {

using driver_open = driver_test;

// Both openings share one context, one mutex and one open device, which go away with the last
// closing: the count runs 1, 2, 1 and then the context is null.
TEST_F(driver_open, ReferenceCounting) {
  ASSERT_EQ(NPU_STS_SUCCESS, npu_host_open());
  ASSERT_EQ(NPU_STS_SUCCESS, npu_host_open());
  EXPECT_EQ(1u, npu_sim_open_devices());
  EXPECT_EQ(1u, npu_sim_requests(npu_sim_kind::get_info).size());  // only the first opening asks
  npu_host_close();
  EXPECT_EQ(1, open_count());
  EXPECT_EQ(1u, npu_sim_open_devices());
  npu_host_close();
  EXPECT_EQ(nullptr, g_npu_host.ctx);
  EXPECT_EQ(nullptr, g_npu_host.mutex);
  EXPECT_EQ(0u, npu_sim_open_devices());
  npu_host_close();  // a third closing does nothing
  EXPECT_EQ(nullptr, g_npu_host.ctx);
  EXPECT_EQ(0u, npu_sim_open_devices());
}

TEST_F(driver_open, DeviceOpenFailureLeavesTheDriverClosed) {
  // The injected error hits one open, so the second npu_init succeeds. Its count of 1 shows that
  // the failed attempt kept no reference.
  npu_sim_fail(npu_sim_kind::open_npu, ENOENT);
  EXPECT_EQ(NPU_STS_FAILURE, npu_init());
  EXPECT_EQ(nullptr, g_npu_host.ctx);
  EXPECT_TRUE(sim_logged("open /dev/kiv_npu failed"));
  EXPECT_EQ(NPU_STS_SUCCESS, npu_init());
  EXPECT_EQ(1, open_count());
}

TEST_F(driver_open, FirstOpeningCachesVersionsAndCapabilities) {
  npu_sim_set_hw_version(0x20000000u);
  npu_sim_set_fw_version(0x00030002u);
  // The second word of this answer, 4096, becomes resp_queue_size.
  npu_sim_set_property_answer(0x105, {4, 4096});
  npu_sim_set_property_answer(0x1005, {6, 1, 2, 3, 4, 5, 6, 7});
  npu_sim_set_property_answer(0x106, {8});
  ASSERT_EQ(NPU_STS_SUCCESS, npu_host_open());
  EXPECT_EQ(NPU_TICK_FREQUENCY, g_npu_host.tick_frequency);
  EXPECT_EQ(0x20000000u, get_npu_hw_version());
  EXPECT_EQ(0x00030002u, get_npu_fw_version());
  EXPECT_EQ(0x21300u, get_npu_drv_version());
  EXPECT_EQ(4096u, g_npu_host.resp_queue_size);
  EXPECT_EQ(1u, get_drv_caps());
  // The cache keeps the kernel's word 8 as it came, while get_drv_caps reports 1 for it.
  EXPECT_EQ(8u, g_npu_host.drv_caps);
  uint32_t caps[NPU_FW_CAPS_WORDS];
  // The fill makes the zero expected in caps[8] meaningful: the kernel answers eight words, so the
  // call itself must have cleared the ninth.
  std::memset(caps, 0xFF, sizeof caps);
  ASSERT_EQ(NPU_STS_SUCCESS, get_npu_fw_caps(caps));
  EXPECT_EQ(6u, caps[0]);
  EXPECT_EQ(7u, caps[7]);
  EXPECT_EQ(0u, caps[8]);
  EXPECT_TRUE(sim_logged("FW CAPS [7] = 0x7"));
  EXPECT_EQ(0x77u, g_npu_host.valid);  // everything but the compiler type

  // The response-queue query asks with two parameters, the first 4.
  for (const auto& r : npu_sim_requests(npu_sim_kind::get_prop)) {
    auto p = r.as<npu_prop_record_t>();
    if (p.prop_id != 0x105) continue;
    EXPECT_EQ(2u, p.num_params);
    EXPECT_EQ(4u, p.prop_param[0]);
  }
  // Cached values do not ask the kernel again.
  npu_sim_clear_requests();
  get_npu_hw_version();
  get_npu_fw_version();
  get_npu_fw_caps(caps);
  get_drv_caps();
  EXPECT_TRUE(npu_sim_requests().empty());
}

TEST_F(driver_open, DefaultsWhenTheKernelDoesNotAnswer) {
  npu_sim_set_property_unanswered(0x104);
  npu_sim_set_property_unanswered(0x105);
  npu_sim_set_property_unanswered(0x1005);
  npu_sim_set_property_unanswered(0x106);
  npu_sim_fail(npu_sim_kind::get_info, EIO);
  ASSERT_EQ(NPU_STS_SUCCESS, npu_host_open());
  EXPECT_EQ(1024u, g_npu_host.resp_queue_size);
  EXPECT_TRUE(sim_logged("get_resp_queue_size(): warning kernel does not support this property"));
  // The opening succeeds without these answers, but their valid bits stay clear, so a default can
  // be told from a value the kernel gave.
  EXPECT_EQ(0u, g_npu_host.valid & (NPU_VALID_HW_VERSION | NPU_VALID_FW_VERSION |
                                    NPU_VALID_FW_CAPS | NPU_VALID_DRV_CAPS | NPU_VALID_RESP_QUEUE));
  EXPECT_EQ(0x10010000u, get_npu_hw_version());
  EXPECT_EQ(0u, get_drv_caps());
  // 0xAB marks the buffer; a failing get_npu_fw_caps must leave it as it was.
  uint32_t caps[NPU_FW_CAPS_WORDS] = {0xAB};
  EXPECT_EQ(NPU_STS_FAILURE, get_npu_fw_caps(caps));
  EXPECT_EQ(0xABu, caps[0]);
}

TEST_F(driver_open, HardwareVersionFallsBackToSysfs) {
  struct {
    const char* path;
    const char* text;
    uint32_t hw;
  } cases[] = {
      {"/sys/devices/soc0/soc_id", "7201\n", 0x20000000u},
      {"/sys/devices/soc0/soc_id", "7103", 0x10010000u},
      {"/sys/devices/system/soc/soc0/id", "7201", 0x20000000u},
      {"/sys/devices/soc0/soc_id", "9999", 0u},  // not in the table: default, not cached
      {nullptr, nullptr, 0u},                    // no file at all
  };
  os_log_set_mask(0x1f);
  for (const auto& c : cases) {
    npu_sim_reset();
    npu_sim_set_sysfs_root(sysfs_root_);
    // Removes the file of the previous case, which could otherwise answer for this one. The root
    // was set again just before, as the fixture also does after a reset.
    ASSERT_EQ(0, system(("rm -rf " + sysfs_root_).c_str()));
    if (c.path != nullptr) write_soc_id(c.path, c.text);
    npu_sim_set_property_unanswered(0x104);
    EXPECT_EQ(c.hw, get_hw_ver_from_sfs()) << (c.path ? c.path : "none");
    ASSERT_EQ(NPU_STS_SUCCESS, npu_host_open());
    EXPECT_EQ(c.hw != 0 ? c.hw : 0x10010000u, get_npu_hw_version());
    // The valid bit is what separates a hit from the default: soc id 7103 yields 0x10010000, the
    // same number that get_npu_hw_version returns when nothing was found.
    EXPECT_EQ(c.hw != 0, (g_npu_host.valid & NPU_VALID_HW_VERSION) != 0);
    if (c.hw != 0) {
      EXPECT_TRUE(sim_logged("NPU_SYS_HW_VERSION falling back to sfs lookup")) << c.text;
    }
    npu_host_close();
  }
}

TEST_F(driver_open, LogMaskFromSystemProperty) {
  npu_sim_set_system_property("vendor.npu.usr_drv.log_mask", "0x1f");
  ASSERT_EQ(NPU_STS_SUCCESS, npu_host_open());
  EXPECT_TRUE(sim_logged("Driver log mask to 0x1f"));
  EXPECT_EQ(0x1fu, npu_get_log_mask());
  npu_sim_clear_log();
  get_npu_compiler_type();  // its queries log at level 16
  EXPECT_TRUE(sim_logged("propId: 0x1001"));
  npu_host_close();

  // Back to the default mask, so that the 0 expected below must come from the next property value.
  os_log_set_mask(OS_LOG_DEFAULT_MASK);
  // Two characters are skipped as the prefix, which uses up the whole of "1f" and leaves a mask of
  // 0. With that mask even an error is not logged.
  npu_sim_set_system_property("vendor.npu.usr_drv.log_mask", "1f");  // the prefix is skipped
  ASSERT_EQ(NPU_STS_SUCCESS, npu_host_open());
  EXPECT_EQ(0u, npu_get_log_mask());
  npu_sim_clear_log();
  os_log(0, OS_LOG_ERROR, __FILE__, __LINE__, "silenced");
  EXPECT_TRUE(npu_sim_log().empty());
  npu_host_close();

  os_log_set_mask(OS_LOG_DEFAULT_MASK);
  npu_sim_set_system_property("vendor.npu.usr_drv.log_mask", "0xzz");
  ASSERT_EQ(NPU_STS_SUCCESS, npu_host_open());
  EXPECT_TRUE(sim_logged("Invalid log mask in android property npu.log_mask"));
  EXPECT_EQ(0u, npu_get_log_mask());
  EXPECT_EQ(NPU_STS_SUCCESS, npu_set_log_mask(0x3f));
  EXPECT_EQ(0x3fu, npu_get_log_mask());
}

TEST_F(driver_open, InitSwitchesFirmwareOnAndDeinitOff) {
  ASSERT_EQ(NPU_STS_SUCCESS, npu_init());
  EXPECT_TRUE(npu_sim_firmware_on());
  EXPECT_TRUE(sim_logged("npu_fw_init status: 0"));
  uint32_t info[2] = {0, 0};
  // Changed after npu_init, so the 0x777 expected in info[1] must come from a query made later
  // than the opening.
  npu_sim_set_fw_version(0x777);
  ASSERT_EQ(NPU_STS_SUCCESS, npu_read_info(info));
  EXPECT_EQ(0x21300u, info[0]);
  EXPECT_EQ(0x777u, info[1]);
  EXPECT_EQ(1, open_count());
  EXPECT_EQ(NPU_STS_SUCCESS, npu_deinit());
  EXPECT_FALSE(npu_sim_firmware_on());
  EXPECT_TRUE(sim_logged("npu_fw_deinit status: 0"));
  EXPECT_EQ(nullptr, g_npu_host.ctx);
  EXPECT_EQ(0u, npu_sim_open_devices());
  EXPECT_EQ(NPU_STS_INVALID_PARAM, npu_deinit());  // closed: nothing to switch off
}

// The driver stays closed here: the setters write to g_npu_host itself and need no context. Five
// different values reveal a setter that writes to another one's field.
TEST_F(driver_open, StandaloneSetters) {
  npu_backdoor_set_ddr_ubo_address(1);
  npu_backdoor_set_ddr_network_address(2);
  npu_backdoor_set_ddr_input_address(3);
  npu_backdoor_set_ddr_output_address(4);
  npu_backdoor_set_hw_standalone_mode(5);
  EXPECT_EQ(1u, g_npu_host.standalone_ubo_address);
  EXPECT_EQ(2u, g_npu_host.standalone_network_address);
  EXPECT_EQ(3u, g_npu_host.standalone_input_address);
  EXPECT_EQ(4u, g_npu_host.standalone_output_address);
  EXPECT_EQ(5u, g_npu_host.standalone_mode);
}

}  // namespace
