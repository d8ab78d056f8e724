/*
 * Checks how raw NPU timing words become start/stop records in microseconds, and how those records
 * are sized, remapped, summed and logged. The first tests call the functions on plain arrays. The
 * later ones run on an opened driver whose network table holds a hand-made context, so a handle
 * lookup finds the layer count, layer map and stats buffer chosen by the test. In per-layer
 * results record 0 spans the whole run and record n + 1 belongs to layer n.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver_fixture.h"
#include "driver_log_match.h"
#include "npu_host.h"
#include "npu_parse_stats.h"

namespace {

// The templates behind EXPECT_EQ would not find this operator in an unnamed namespace, so the
// tests compare inside EXPECT_TRUE. The extra parentheses there keep the commas of a braced record
// from splitting the macro argument.
bool operator==(const npu_layer_profile_t& a, const npu_layer_profile_t& b) {
  return a.start == b.start && a.stop == b.stop;
}

std::vector<npu_layer_profile_t> parse(uint32_t flags, std::vector<uint32_t> raw, uint32_t layers,
                                       npu_sts_t* sts, size_t records = 8) {
  // The {7, 7} marker lets a test tell a record the parser left alone from one it wrote.
  std::vector<npu_layer_profile_t> out(records, npu_layer_profile_t{7, 7});
  *sts =
      npu_parse_stats(flags, raw.data(), static_cast<uint32_t>(raw.size() * 4), layers, out.data());
  return out;
}

TEST(ExecutionStats, ParsesTicksIntoMicroseconds) {
  npu_sts_t sts;
  // 19.2 ticks make one microsecond, so 1920 gives 100. Basic mode writes record 0 alone, although
  // word 1 reports 3 layers.
  auto basic = parse(NPU_STATS_BASIC, {1920, 3}, 3, &sts);
  ASSERT_EQ(sts, NPU_STS_SUCCESS);
  EXPECT_TRUE((basic[0] == npu_layer_profile_t{0, 100}));
  EXPECT_TRUE((basic[1] == npu_layer_profile_t{7, 7}));

  // The layer words are durations, laid end to end: 192, 384 and 96 ticks are 10, 20 and 5 us,
  // giving 0-10, 10-30 and 30-35.
  auto layers = parse(NPU_STATS_PER_LAYER, {672, 3, 192, 384, 96}, 3, &sts);
  ASSERT_EQ(sts, NPU_STS_SUCCESS);
  EXPECT_TRUE((layers[0] == npu_layer_profile_t{0, 35}));
  EXPECT_TRUE((layers[1] == npu_layer_profile_t{0, 10}));
  EXPECT_TRUE((layers[2] == npu_layer_profile_t{10, 30}));
  EXPECT_TRUE((layers[3] == npu_layer_profile_t{30, 35}));
  EXPECT_TRUE((layers[4] == npu_layer_profile_t{7, 7}));
}

TEST(ExecutionStats, KernelTimingWordsFollowTheRecords) {
  npu_sts_t sts;
  auto out =
      parse(NPU_STATS_PER_LAYER | NPU_STATS_KERNEL_TIMING, {1920, 1, 1920, 11, 22, 33}, 1, &sts);
  ASSERT_EQ(sts, NPU_STS_SUCCESS);
  // One layer makes two records, so the timing words land, unscaled, where record 2 would begin.
  uint32_t words[3];
  std::memcpy(words, &out[2], sizeof(words));
  EXPECT_EQ(words[0], 11u);
  EXPECT_EQ(words[1], 22u);
  EXPECT_EQ(words[2], 33u);
  // With kernel timing alone the raw buffer has no tick total or layer count in front.
  auto alone = parse(NPU_STATS_KERNEL_TIMING, {5, 6, 7}, 0, &sts);
  ASSERT_EQ(sts, NPU_STS_SUCCESS);
  std::memcpy(words, &alone[0], sizeof(words));
  EXPECT_EQ(words[0], 5u);
  // Short raw buffers.
  parse(NPU_STATS_PER_LAYER | NPU_STATS_KERNEL_TIMING, {1920, 1, 1920, 11, 22}, 1, &sts);
  EXPECT_EQ(sts, NPU_STS_FAILURE);
  parse(NPU_STATS_PER_LAYER, {1920, 3, 1, 2}, 3, &sts);
  EXPECT_EQ(sts, NPU_STS_FAILURE);
}

TEST(ExecutionStats, LayerCountIsBoundedByTheNetwork) {
  // The raw buffer claims 200 layers; the network has 2, so 3 records are written.
  std::vector<uint32_t> raw(210, 1920);
  raw[1] = 200;
  npu_sts_t sts;
  // Record 3 must keep its marker; going by the 200 would write far past these 4 records.
  auto out = parse(NPU_STATS_PER_LAYER, raw, 2, &sts, 4);
  ASSERT_EQ(sts, NPU_STS_SUCCESS);
  EXPECT_TRUE((out[2] == npu_layer_profile_t{100, 200}));
  EXPECT_TRUE((out[3] == npu_layer_profile_t{7, 7}));
}

TEST(ExecutionStats, ParsedBufferSize) {
  // A record takes 16 bytes and the timing words 12: ten layers with 0x1000002 need 11 x 16 + 12 =
  // 188. Flags 0x3 give the same 176 as 0x2, so the basic bit adds nothing to per-layer.
  struct Case {
    uint32_t layers, flags, want;
  } cases[] = {
      {10, 0x1000002, 188}, {10, 0x2, 176},      {10, 0x3, 176}, {10, 0x1, 16},
      {10, 0x1000001, 28},  {10, 0x1000000, 12}, {10, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(npu_get_raw_stats_buf_size(c.layers, c.flags), c.want) << std::hex << c.flags;
}

TEST(ExecutionStats, TransferFollowsTheLayerMap) {
  const npu_layer_profile_t raw[4] = {{0, 50}, {0, 10}, {10, 30}, {30, 50}};
  // Entry i names the client layer for raw layer i, and UINT32_MAX drops it. Raw layer 0 goes to
  // client layer 1, which is out[2]; raw layer 2 goes to client layer 0, which is out[1].
  const uint32_t map[3] = {1, UINT32_MAX, 0};
  npu_layer_profile_t out[3] = {};
  ASSERT_EQ(npu_transfer_stats(raw, 3, out, 3, map, NPU_STATS_PER_LAYER), NPU_STS_SUCCESS);
  EXPECT_TRUE((out[0] == raw[0]));
  EXPECT_TRUE((out[1] == raw[3]));
  EXPECT_TRUE((out[2] == raw[1]));
  const uint32_t beyond[3] = {0, 1, 2};
  EXPECT_EQ(npu_transfer_stats(raw, 3, out, 3, beyond, NPU_STATS_PER_LAYER), NPU_STS_FAILURE);
}

TEST(ExecutionStats, SumLaysLayersEndToEnd) {
  // The timing words must directly follow the records, because npu_sum_stats gets just the record
  // pointers.
  struct {
    npu_layer_profile_t r[3];
    uint32_t timing[3];
  } one = {{{0, 30}, {0, 10}, {10, 30}}, {1, 2, 3}}, acc = {};
  const uint32_t flags = NPU_STATS_PER_LAYER | NPU_STATS_KERNEL_TIMING;
  npu_sum_stats(one.r, acc.r, 2, flags);
  npu_sum_stats(one.r, acc.r, 2, flags);
  // Durations are added and the starts rebuilt: the second layer lasts 20 + 20 = 40 and follows
  // the first, so it runs from 20 to 60.
  EXPECT_TRUE((acc.r[0] == npu_layer_profile_t{0, 60}));
  EXPECT_TRUE((acc.r[1] == npu_layer_profile_t{0, 20}));
  EXPECT_TRUE((acc.r[2] == npu_layer_profile_t{20, 60}));
  EXPECT_EQ(acc.timing[2], 6u);
}

// An open driver with one network in its table.
class StatsOnOpenDriver : public driver_state_test {
 protected:
  void SetUp() override {
    driver_state_test::SetUp();
    npu_sim_set_property_unanswered(0x105);  // the response queue stays at 1024 bytes
    ASSERT_EQ(npu_host_open(), NPU_STS_SUCCESS);
    std::memset(&net_, 0, sizeof(net_));
    slot_ = &g_npu_host.ctx->networks[3];
    slot_->in_use = 1;
    slot_->handle = kHandle;
    slot_->context = &net_;
    npu_sim_clear_log();
  }
  void TearDown() override {
    // Done before the base teardown, so that the table no longer lists net_. slot_ is still null
    // if the open failed and SetUp returned early.
    if (slot_ != nullptr) slot_->in_use = 0;  // the context is the fixture's own
    driver_state_test::TearDown();
  }
  static constexpr uint32_t kHandle = 77;
  npu_network_context_t net_;
  npu_network_entry_t* slot_ = nullptr;
};

TEST_F(StatsOnOpenDriver, PerLayerStatisticsMustFitTheResponseQueue) {
  ASSERT_EQ(g_npu_host.resp_queue_size, 1024u);
  uint32_t size = 0, count = 0;
  // At one 4-byte word per layer, 245 layers take 980 of the 1024 bytes and leave 44 for the rest
  // of the packet. One more would leave 40, which is too little, so the call reports the basic
  // size instead: 16 + 12 = 28 bytes.
  net_.num_layers = 245;
  EXPECT_EQ(npu_get_stats_buffer_info(kHandle, &size, &count), NPU_STS_SUCCESS);
  EXPECT_EQ(count, 246u);
  EXPECT_EQ(size, 16u * 246 + 12);
  net_.num_layers = 246;
  EXPECT_EQ(npu_get_stats_buffer_info(kHandle, &size, &count), NPU_STS_STATS_TOO_LARGE);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(size, 28u);
  EXPECT_TRUE(driver_logged("per layer stats not supported switching to BASIC profiling"));
  // A queue smaller than the packet overhead leaves no room for layers.
  g_npu_host.resp_queue_size = 40;
  net_.num_layers = 1;
  EXPECT_EQ(npu_get_stats_buffer_info(kHandle, &size, &count), NPU_STS_STATS_TOO_LARGE);
  net_.num_layers = 0;
  EXPECT_EQ(npu_get_stats_buffer_info(kHandle, &size, &count), NPU_STS_SUCCESS);
  g_npu_host.resp_queue_size = 1024;

  EXPECT_EQ(npu_get_stats_buffer_info(kHandle + 1, &size, &count), NPU_STS_INVALID_PARAM);
  EXPECT_TRUE(driver_logged("Invalid network"));
  EXPECT_EQ(npu_get_stats_buffer_info(kHandle, nullptr, &count), NPU_STS_INVALID_PARAM);
}

TEST_F(StatsOnOpenDriver, TranslateMapsOntoClientLayers) {
  // Client layer 1 has no source here, so its record must come back as zeros, not as the 0xFF
  // filled in below.
  uint32_t map[2] = {2, 0};
  net_.num_layers = 2;
  net_.layer_map = map;
  net_.layer_map_size = sizeof(map);
  const npu_layer_profile_t raw[3] = {{0, 40}, {0, 15}, {15, 40}};
  npu_layer_profile_t out[4];
  std::memset(out, 0xFF, sizeof(out));
  npu_translate_stats_param_t req{kHandle, 4, out, raw, NPU_STATS_PER_LAYER};
  ASSERT_EQ(npu_translate_stats(&req), NPU_STS_SUCCESS);
  EXPECT_TRUE((out[0] == raw[0]));
  EXPECT_TRUE((out[1] == raw[2]));
  EXPECT_TRUE((out[2] == npu_layer_profile_t{0, 0}));
  EXPECT_TRUE((out[3] == raw[1]));
  req.handle = kHandle + 1;
  EXPECT_EQ(npu_translate_stats(&req), NPU_STS_FAILURE);
  // The handle is still the unknown one, so this status shows that the flags are checked first.
  req.flags = NPU_STATS_KERNEL_TIMING;
  EXPECT_EQ(npu_translate_stats(&req), NPU_STS_INVALID_PARAM);
}

TEST_F(StatsOnOpenDriver, ProcessLogsAndParsesTheContextBuffer) {
  os_log_set_mask(0xFF);
  // 3840 ticks are 200 us, logged as 0.20 ms, and each layer takes 100 us.
  std::vector<uint32_t> stats = {3840, 2, 1920, 1920, 0, 0, 0};
  net_.stats = stats.data();
  net_.stats_size = static_cast<uint32_t>(stats.size() * 4);
  net_.num_layers = 2;
  npu_layer_profile_t out[3] = {};
  ASSERT_EQ(npu_process_stats(&net_, NPU_STATS_PER_LAYER, out, 2), NPU_STS_SUCCESS);
  EXPECT_TRUE((out[2] == npu_layer_profile_t{100, 200}));
  EXPECT_TRUE(driver_logged("* NPU_Stats: npu_execute_network(): NPU only : 0.20 ms"));
  EXPECT_TRUE(driver_logged("NPU only Effective Inference Time: 0.10 ms"));
  // Without records the times are still logged.
  npu_sim_clear_log();
  ASSERT_EQ(npu_process_stats(&net_, NPU_STATS_PER_LAYER, nullptr, 1), NPU_STS_SUCCESS);
  EXPECT_TRUE(driver_logged("* NPU_Stats: npu_execute_network(): NPU only : 0.20 ms"));
  npu_layer_profile_t untouched[1] = {{9, 9}};
  ASSERT_EQ(npu_process_stats(&net_, 0, untouched, 1), NPU_STS_SUCCESS);
  EXPECT_TRUE((untouched[0] == npu_layer_profile_t{9, 9}));
  os_log_set_mask(0x0F);
}

}  // namespace
