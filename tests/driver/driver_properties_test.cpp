/*
 * Checks how property calls travel from a public id to a kernel request and back.
 * fill_property_param translates the id and packs the value into a record; npu_set_property and
 * npu_get_property send such records, while some ids are answered inside the driver. The tests
 * script the simulated kernel's answers, make the call, and then look at the returned value, the
 * recorded requests, the firmware state and the open count. Scripting comes before opening where a
 * value is read during the opening, such as the hardware version.
 */
#include "driver_fixture.h"
#include "npu_user_driver.h"

namespace {

using driver_properties = driver_test;

// Takes the newest recorded request of the kind. It returns 0 when there is none, which cannot be
// mistaken for one of the kernel ids expected here.
uint32_t last_sent_prop_id(npu_sim_kind kind) {
  auto reqs = npu_sim_requests(kind);
  return reqs.empty() ? 0 : reqs.back().as<npu_prop_record_t>().prop_id;
}

TEST_F(driver_properties, ApiIdsMapToKernelIds) {
  // Indexed by public id; 0 marks an id that has no kernel id and must be refused. The mapping is
  // not one to one: ids 1 and 2 both become 0x101, and 3 and 4 both become 0x1000.
  const uint32_t expected[] = {0x100, 0x101,  0x101, 0x1000, 0x1000, 0x1002, 0x102,  0x1001,
                               0x104, 0x1004, 0x103, 0,      0,      0,      0x1005, 0x106};
  for (uint32_t id = 0; id < 16; ++id) {
    npu_prop_record_t r;
    std::memset(&r, 0, sizeof r);
    uint32_t value[9] = {1, 2};
    uint32_t size = id == NPU_PROP_ID_FW_CAPS ? 36 : 4;
    npu_sts_t sts = fill_property_param(&r, id, size, value, nullptr);
    if (expected[id] == 0) {
      EXPECT_EQ(NPU_STS_INVALID_PARAM, sts) << id;
      continue;
    }
    EXPECT_EQ(NPU_STS_SUCCESS, sts) << id;
    EXPECT_EQ(expected[id], r.prop_id) << id;
    EXPECT_EQ(1u, r.num_params) << id;
    // A four-byte value is copied into the first parameter, here 1. The 36-byte capability query
    // has no input, so its parameter stays 0.
    EXPECT_EQ(id == NPU_PROP_ID_FW_CAPS ? 0u : 1u, r.prop_param[0]) << id;
  }
  // Through the public call the record reaches the kernel as filled.
  uint32_t one = 1;
  ASSERT_EQ(NPU_STS_SUCCESS, npu_set_property(3, sizeof one, &one, nullptr));
  EXPECT_EQ(0x1000u, last_sent_prop_id(npu_sim_kind::set_prop));
}

TEST_F(driver_properties, FillRecordSizesAndHandles) {
  npu_prop_record_t r;
  std::memset(&r, 0, sizeof r);
  // Eight bytes are read as a network handle followed by one parameter, so {5, 9} means value 9
  // for network 5. A zero handle is refused.
  uint32_t pair[2] = {5, 9};
  EXPECT_EQ(NPU_STS_SUCCESS, fill_property_param(&r, 1, 8, pair, nullptr));
  EXPECT_EQ(5u, r.network_handle);
  EXPECT_EQ(9u, r.prop_param[0]);
  pair[0] = 0;
  EXPECT_EQ(NPU_STS_INVALID_PARAM, fill_property_param(&r, 1, 8, pair, nullptr));
  EXPECT_TRUE(sim_logged("Network handle invalid"));
  // Public id 14 wants exactly 36 bytes. The message names the translated id 0x1005, whereas an id
  // outside the table is logged as given, 40 being 0x28.
  EXPECT_EQ(NPU_STS_INVALID_PARAM, fill_property_param(&r, 14, 32, pair, nullptr));
  EXPECT_TRUE(sim_logged("Property ID (0x1005) invalid Size 32"));

  // An id outside the table keeps a valid kernel id already in the record.
  std::memset(&r, 0, sizeof r);
  r.prop_id = 0x1004;
  EXPECT_EQ(NPU_STS_SUCCESS, fill_property_param(&r, 40, 4, pair, nullptr));
  EXPECT_EQ(0x1004u, r.prop_id);
  r.prop_id = 0x105;
  EXPECT_EQ(NPU_STS_INVALID_PARAM, fill_property_param(&r, 40, 4, pair, nullptr));
  EXPECT_TRUE(sim_logged("Property ID (0x28) invalid"));
}

TEST_F(driver_properties, OddValueSizeIsRefusedNotSentAsZero) {
  ASSERT_EQ(NPU_STS_SUCCESS, npu_init());
  // Opening the driver sends property requests of its own; they must not count in the checks
  // below.
  npu_sim_clear_requests();
  uint32_t one[3] = {1, 1, 1};
  EXPECT_EQ(NPU_STS_INVALID_PARAM, npu_set_property(NPU_PROP_ID_FW_POWER, 12, one, nullptr));
  EXPECT_TRUE(npu_sim_requests(npu_sim_kind::set_prop).empty());
  // For this property a parameter of 0 switches the firmware off, so a record sent with an
  // unfilled value would show here.
  EXPECT_TRUE(npu_sim_firmware_on());
  EXPECT_EQ(NPU_STS_INVALID_PARAM, npu_get_property(2, 3, one, nullptr));
  EXPECT_TRUE(npu_sim_requests(npu_sim_kind::get_prop).empty());
}

TEST_F(driver_properties, BadArgumentsKeepTheOpenCount) {
  ASSERT_EQ(NPU_STS_SUCCESS, npu_init());
  uint32_t v = 1;
  EXPECT_EQ(NPU_STS_INVALID_PARAM, npu_set_property(1, 4, nullptr, nullptr));
  EXPECT_EQ(NPU_STS_INVALID_PARAM, npu_set_property(1, 0, &v, nullptr));
  EXPECT_EQ(NPU_STS_INVALID_PARAM, npu_get_property(1, 4, nullptr, nullptr));
  EXPECT_EQ(NPU_STS_INVALID_PARAM, npu_get_property(1, 0, &v, nullptr));
  EXPECT_EQ(NPU_STS_INVALID_PARAM, npu_set_property(40, 4, &v, nullptr));
  // The count is still the one from npu_init: the refused calls neither kept a reference nor
  // dropped one too many. A single npu_deinit therefore closes the driver.
  EXPECT_EQ(1, open_count());
  EXPECT_EQ(NPU_STS_SUCCESS, npu_deinit());
  EXPECT_EQ(nullptr, g_npu_host.ctx);
}

TEST_F(driver_properties, SetAndGetThroughTheKernel) {
  uint32_t value = 0;
  // Public id 9 is kernel id 0x1004. The caller's four bytes take the first word, 0x44, and the
  // second is dropped.
  npu_sim_set_property_answer(0x1004, {0x44, 0x55});
  ASSERT_EQ(NPU_STS_SUCCESS, npu_get_property(9, 4, &value, nullptr));
  EXPECT_EQ(0x44u, value);
  EXPECT_EQ(nullptr, g_npu_host.ctx);  // the call's reference is dropped again

  uint32_t off = 0;
  // Holds the driver open across the following calls, so that the firmware going off is the work
  // of npu_set_property and not of a closing.
  ASSERT_EQ(NPU_STS_SUCCESS, npu_init());
  ASSERT_EQ(NPU_STS_SUCCESS, npu_set_property(NPU_PROP_ID_FW_POWER, 4, &off, nullptr));
  EXPECT_FALSE(npu_sim_firmware_on());
  EXPECT_TRUE(sim_logged("npu_set_property status: 0"));

  npu_sim_fail(npu_sim_kind::set_prop, ETIMEDOUT);
  EXPECT_EQ(NPU_STS_TIMEOUT, npu_set_property(1, 4, &off, nullptr));
  npu_sim_set_property_unanswered(0x102);
  EXPECT_EQ(NPU_STS_FAILURE, npu_get_property(6, 4, &value, nullptr));
}

TEST_F(driver_properties, LocalIdsAreAnsweredWithoutTheKernel) {
  // 0xEE in the last column means that the call was refused and left the caller's value alone. Id
  // 12 appears only with hardware 0x20000000, since on 0x10010000 its answer needs a request to
  // the kernel.
  struct {
    uint32_t hw;
    uint32_t id;
    uint32_t size;
    npu_sts_t sts;
    uint32_t value;
  } cases[] = {
      {0x20000000u, 11, 4, NPU_STS_SUCCESS, 2},
      {0x10010000u, 11, 4, NPU_STS_SUCCESS, 1},
      {0x30000000u, 11, 4, NPU_STS_NOT_SUPPORTED, 0xEE},
      {0x20000000u, 11, 8, NPU_STS_INVALID_PARAM, 0xEE},
      {0x20000000u, 13, 4, NPU_STS_SUCCESS, 0x01060108u},
      {0x10010000u, 13, 4, NPU_STS_SUCCESS, 0x01060108u},
      {0x20000000u, 12, 4, NPU_STS_SUCCESS, 1},
      {0x20000000u, 13, 2, NPU_STS_INVALID_PARAM, 0xEE},
  };
  for (const auto& c : cases) {
    // Must precede the opening, which reads the hardware version; the requests it causes are then
    // cleared.
    npu_sim_set_hw_version(c.hw);
    ASSERT_EQ(NPU_STS_SUCCESS, npu_host_open());
    npu_sim_clear_requests();
    uint32_t value[2] = {0xEE, 0xEE};
    EXPECT_EQ(c.sts, npu_get_property(c.id, c.size, value, nullptr))
        << c.id << " " << std::hex << c.hw;
    EXPECT_EQ(c.value, value[0]) << c.id << " " << std::hex << c.hw;
    EXPECT_TRUE(npu_sim_requests().empty()) << c.id;
    npu_host_close();
  }
}

TEST_F(driver_properties, CompilerTypeProbeLeavesFirmwareAsFound) {
  npu_sim_set_hw_version(0x10010000u);
  ASSERT_EQ(NPU_STS_SUCCESS, npu_init());
  uint32_t type = 0;
  ASSERT_EQ(NPU_STS_SUCCESS, npu_get_property(12, 4, &type, nullptr));
  EXPECT_EQ(3u, type);
  EXPECT_TRUE(npu_sim_firmware_on());  // switched on by npu_init, still on
  EXPECT_EQ(NPU_STS_SUCCESS, npu_deinit());

  // Opened only for the call: switched on for the probe and off again.
  npu_sim_reset();
  npu_sim_set_hw_version(0x10010000u);
  // An unanswered probe still gives a successful call, with type 2 in place of the 3 above.
  npu_sim_set_property_unanswered(0x1001);
  ASSERT_EQ(NPU_STS_SUCCESS, npu_get_property(12, 4, &type, nullptr));
  EXPECT_EQ(2u, type);
  EXPECT_FALSE(npu_sim_firmware_on());
  // Two records prove the order: firmware on with 1 before the probe, off with 0 after it.
  auto sets = npu_sim_requests(npu_sim_kind::set_prop);
  ASSERT_EQ(2u, sets.size());
  EXPECT_EQ(1u, sets[0].as<npu_prop_record_t>().prop_param[0]);
  EXPECT_EQ(0u, sets[1].as<npu_prop_record_t>().prop_param[0]);
}

TEST_F(driver_properties, CompilerTypeGetter) {
  struct {
    uint32_t hw;
    bool probe_answered;
    uint32_t type;
  } cases[] = {{0x10010000u, true, 3},
               {0x20000000u, true, 1},
               {0x10020000u, true, 1},
               {0x10010000u, false, 2}};
  for (const auto& c : cases) {
    npu_sim_reset();
    npu_sim_set_hw_version(c.hw);
    if (!c.probe_answered) npu_sim_set_property_unanswered(0x1001);
    ASSERT_EQ(NPU_STS_SUCCESS, npu_host_open());
    EXPECT_EQ(c.type, get_npu_compiler_type()) << std::hex << c.hw;
    // Types 3 and 1 are marked valid in the cache, but the fallback 2 is not.
    EXPECT_EQ(c.probe_answered, (g_npu_host.valid & NPU_VALID_COMPILER_TYPE) != 0);
    npu_host_close();
  }
}

TEST_F(driver_properties, LowLevelGetFormsOfTheValue) {
  ASSERT_EQ(NPU_STS_SUCCESS, npu_host_open());
  npu_sim_set_property_answer(0x1005, {1, 2, 3, 4, 5, 6, 7, 8});
  // The ninth word keeps its 0xEE: the low-level call copies the eight words and, unlike
  // get_npu_fw_caps, does not clear the rest.
  uint32_t caps[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0xEE};
  ASSERT_EQ(NPU_STS_SUCCESS, npu_get_property_ll(14, 36, caps, nullptr));
  EXPECT_EQ(8u, caps[7]);
  EXPECT_EQ(0xEEu, caps[8]);

  // Eight bytes: network handle and parameter; the handle must be a loaded network.
  npu_sim_set_property_answer(0x101, {0x77});
  uint32_t pair[2] = {3, 0};
  EXPECT_EQ(NPU_STS_FAILURE, npu_get_property_ll(1, 8, pair, nullptr));  // no network 3
  EXPECT_EQ(3u, pair[0]);
}

}  // namespace
