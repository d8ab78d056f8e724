/*
 * Loads networks from client-made objects and checks what reaches the simulated kernel, what the
 * driver's table holds, and that a refused or failed load gives everything back. A load patches
 * buffer addresses into the object, hands it to the kernel and keeps the context in a table entry
 * until unload. LoadTest covers one copy of the object, DualLoadTest the two copies used on
 * hardware 2.0, and LoadFailureTest makes chosen mapping, allocation and kernel requests fail.
 * Counters and the open count are read before a load and compared after it.
 */
#include <errno.h>

#include <ostream>
#include <string>

#include "network_fixture.h"

using namespace net_test;
using ubo_test::get32;

namespace {

// EXPECT is used because gtest's fatal ASSERT macros cannot stand in a function that returns a
// value. The record starts zeroed, so after a failed lookup the caller does not compare
// indeterminate data.
npu_sim_network kernel_view(uint32_t handle) {
  npu_sim_network n{};
  EXPECT_TRUE(npu_sim_loaded_network(handle, &n));
  return n;
}

class LoadTest : public network_test {};

TEST_F(LoadTest, SingleObjectIsPatchedMappedAndLoaded) {
  client_objects c(2);
  const int32_t opened = open_count();
  const uint32_t handle = load(c);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(open_count(), opened + 1);

  npu_network_context_t* ctx = npu_get_network_entry(handle);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->dual, 0u);
  EXPECT_EQ(c.objects.load_flags & NPU_LOAD_FLAG_DUAL_UBO, 0u);
  const npu_sim_network k = kernel_view(handle);
  EXPECT_EQ(k.record.npu_address, ctx->ubo.npu_address);
  EXPECT_EQ(k.record.fd, c.objects.ubo.fd);
  EXPECT_EQ(k.record.size, c.object_size);
  EXPECT_EQ(k.record.leading_block_size, 64u + 128u);  // header word 1 plus the first chunk
  EXPECT_EQ(k.record.num_layers, 3u);
  ASSERT_EQ(k.object.size(), c.object_size);
  EXPECT_EQ(get32(k.object, kNetworkPatchAt), ctx->network.mem.npu_address + kNetworkAddend);
  EXPECT_EQ(get32(k.object, kIntermediatePatchAt), ctx->intermediate.mem.npu_address);
  // Two locations per input, one for the output, inputs first.
  ASSERT_EQ(k.patch_info.size(), 5u);
  // With two inputs that is 2 * 2 + 1 = 5 entries: 0 and 1 for input 3, 2 and 3 for input 4, and 4
  // for the output.
  EXPECT_EQ(k.patch_info[0].buffer_id, 3u);
  EXPECT_EQ(k.patch_info[2].buffer_id, 4u);
  EXPECT_EQ(k.patch_info[4].buffer_id, kOutputId);
}

TEST_F(LoadTest, UnloadReleasesEverythingAndASecondUnloadIsRefused) {
  client_objects c;
  const counters before;
  const int32_t opened = open_count();
  const uint32_t handle = load(c);
  EXPECT_GT(npu_sim_mapped_buffers(), before.mapped);

  EXPECT_EQ(npu_unload_network(handle), NPU_STS_SUCCESS);
  before.expect_same_now();
  EXPECT_TRUE(table_empty());
  EXPECT_EQ(open_count(), opened);

  npu_sim_clear_log();
  EXPECT_EQ(npu_unload_network(handle), NPU_STS_INVALID_PARAM);
  EXPECT_TRUE(sim_logged("Invalid network"));
  EXPECT_EQ(open_count(), opened);
  // One unload request in total means the second call was turned away in the driver, without
  // asking the kernel.
  EXPECT_TRUE(npu_sim_requests(npu_sim_kind::unload_network).size() == 1);
}

TEST_F(LoadTest, RefusedObjectsTakeNothing) {
  client_objects c;
  // These copies are shallow: they share the client's buffers and records and differ from it in
  // one broken field each.
  npu_network_objects_t no_inputs = c.objects;
  no_inputs.num_inputs = 0;
  npu_network_objects_t null_outputs = c.objects;
  null_outputs.outputs = nullptr;
  npu_network_objects_t no_object = c.objects;
  no_object.ubo.cpu_address = nullptr;
  const int32_t opened = open_count();
  const counters before;
  uint32_t handle = 0;
  for (npu_network_objects_t* o : {&no_inputs, &null_outputs, &no_object}) {
    EXPECT_EQ(npu_load_network_v2(o, &handle), NPU_STS_INVALID_PARAM);
  }
  EXPECT_EQ(npu_load_network_v2(nullptr, &handle), NPU_STS_INVALID_PARAM);
  before.expect_same_now();
  EXPECT_EQ(open_count(), opened);
  EXPECT_TRUE(table_empty());
}

TEST_F(LoadTest, InputWithoutLocationsFailsTheLoad) {
  client_objects c;
  // The object has no patch locations for id 77, so the load finds nowhere to write this input's
  // address.
  c.inputs[0].desc.BufferID = 77;
  const counters before;
  uint32_t handle = 0;
  EXPECT_EQ(npu_load_network_v2(&c.objects, &handle), NPU_STS_INVALID_PARAM);
  EXPECT_TRUE(sim_logged("npu_load_network_v2: Error: -1002"));
  before.expect_same_now();
  EXPECT_TRUE(table_empty());
}

// The statistics buffer (20 bytes and 4 per layer) must fit the kernel's response queue: a layer
// count beyond that is refused before anything is allocated.
TEST_F(LoadTest, LayerCountBeyondTheResponseQueueIsRefused) {
  client_objects c;
  // The division rounds down to the last count that fits. A queue of 1024 bytes would give (1024 -
  // 20) / 4 = 251, and 20 + 4 * 251 is 1024 again.
  const uint32_t most = (g_npu_host.resp_queue_size - 20) / 4;
  const counters before;
  const uint32_t allocs = g_os_mem_counters.allocs;
  uint32_t handle = 0;
  // 0x3FFFFFF0 layers would need 0xFFFFFFD4 bytes, close to the 32-bit limit, and most + 1 is the
  // first count over the queue.
  for (uint32_t layers : {0x3FFFFFF0u, most + 1}) {
    c.objects.num_layers = layers;
    EXPECT_EQ(npu_load_network_v2(&c.objects, &handle), NPU_STS_INVALID_PARAM) << layers;
  }
  EXPECT_EQ(g_os_mem_counters.allocs, allocs);
  before.expect_same_now();
  EXPECT_TRUE(table_empty());
  c.objects.num_layers = most;
  ASSERT_EQ(npu_load_network_v2(&c.objects, &handle), NPU_STS_SUCCESS);
  EXPECT_EQ(npu_get_network_entry(handle)->stats_size, 20 + 4 * most);
}

TEST_F(LoadTest, FullTableGivesTheNetworkBackToTheKernel) {
  client_objects c;
  // Placeholder entries fill every slot, so the load fails when it comes to add its own entry. The
  // snapshot is taken after the filling, so it shows what the load alone took and gave back.
  for (uint32_t i = 0; i < NPU_MAX_NETWORKS; ++i)
    ASSERT_EQ(npu_add_network_entry(1000 + i, nullptr), 1u);
  const counters before;
  uint32_t handle = 0;
  EXPECT_EQ(npu_load_network_v2(&c.objects, &handle), NPU_STS_FAILURE);
  EXPECT_TRUE(sim_logged("No more table entries"));
  before.expect_same_now();
  for (uint32_t i = 0; i < NPU_MAX_NETWORKS; ++i)
    EXPECT_EQ(npu_remove_network_entry(1000 + i), NPU_STS_SUCCESS);
}

TEST_F(LoadTest, ModelVersionWordChoosesTheRoad) {
  // 0x1FFFF is the last version that takes the older road and 0x20000 the first that takes the
  // newer one. Both end in the same status here, so the log line is what tells them apart.
  struct {
    uint32_t version;
    const char* logged;
    npu_sts_t status;
  } cases[] = {
      {0x1FFFF, "npu_load_network failed", NPU_STS_FAILURE},           // older road: no blob header
      {0x20000, "npu_handle_blob_v2: Error: -1000", NPU_STS_FAILURE},  // no layer descriptors
  };
  const int32_t opened = open_count();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.version);
    npu_sim_clear_log();
    uint32_t model[8] = {tc.version};
    npu_load_network_param_t request;
    std::memset(&request, 0, sizeof request);
    request.model = model;
    request.model_size = sizeof model;
    uint32_t handle = 0;
    EXPECT_EQ(npu_load_network(&request, &handle), tc.status);
    EXPECT_TRUE(sim_logged(tc.logged));
    EXPECT_EQ(open_count(), opened);
  }
  uint32_t word = 0x20000;
  npu_load_network_param_t shorter;
  std::memset(&shorter, 0, sizeof shorter);
  shorter.model = &word;
  // Three bytes cannot hold the four-byte version word, so no road can be chosen.
  shorter.model_size = 3;
  uint32_t handle = 0;
  EXPECT_EQ(npu_load_network(&shorter, &handle), NPU_STS_INVALID_PARAM);
}

class DualLoadTest : public network_test {
 protected:
  // On this hardware version a load makes two copies of the object unless the client asks for a
  // single one.
  uint32_t hw_version() const override { return NPU_HW_VERSION_2_0; }
};

TEST_F(DualLoadTest, EachCopyIsPatchedAgainstItsOwnIntermediateBuffer) {
  client_objects c;
  const counters before;
  const uint32_t handle = load(c);
  npu_network_context_t* ctx = npu_get_network_entry(handle);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->dual, 1u);
  EXPECT_NE(c.objects.load_flags & NPU_LOAD_FLAG_DUAL_UBO, 0u);
  EXPECT_EQ(ctx->intermediate2.buffer_id, -2);
  EXPECT_EQ(ctx->intermediate2.mem.size, kIntermediateBytes);

  const npu_sim_network k = kernel_view(handle);
  EXPECT_EQ(k.record.npu_address, ctx->dual_ubo.npu_address);
  EXPECT_EQ(k.record.fd, ctx->dual_ubo.fd);
  EXPECT_EQ(k.record.size, c.object_size);
  EXPECT_NE(k.record.flags & 0x4u, 0u);
  ASSERT_EQ(k.object.size(), 2u * c.object_size);
  // The copies lie end to end in one buffer, so a patch location in the second is the same offset
  // plus object_size. The record's size still gives one copy, not both.
  const uint32_t second = c.object_size;
  EXPECT_EQ(get32(k.object, kNetworkPatchAt), ctx->network.mem.npu_address + kNetworkAddend);
  EXPECT_EQ(get32(k.object, second + kNetworkPatchAt),
            ctx->network.mem.npu_address + kNetworkAddend);
  EXPECT_EQ(get32(k.object, kIntermediatePatchAt), ctx->intermediate.mem.npu_address);
  EXPECT_EQ(get32(k.object, second + kIntermediatePatchAt), ctx->intermediate2.mem.npu_address);
  EXPECT_NE(ctx->intermediate.mem.npu_address, ctx->intermediate2.mem.npu_address);
  // The extra entry: the second copy's address, the copy size and the priority.
  ASSERT_EQ(k.patch_info.size(), 4u);
  EXPECT_EQ(k.patch_info[3].buffer_id, ctx->dual_ubo.npu_address + c.object_size);
  EXPECT_EQ(k.patch_info[3].chunk_id, c.object_size);

  EXPECT_EQ(npu_unload_network(handle), NPU_STS_SUCCESS);
  before.expect_same_now();
}

TEST_F(DualLoadTest, SingleObjectFlagLoadsOneCopy) {
  client_objects c(1, NPU_LOAD_FLAG_SINGLE_UBO);
  const uint32_t handle = load(c);
  npu_network_context_t* ctx = npu_get_network_entry(handle);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->dual, 0u);
  EXPECT_EQ(c.objects.load_flags & NPU_LOAD_FLAG_DUAL_UBO, 0u);
  const npu_sim_network k = kernel_view(handle);
  EXPECT_EQ(k.record.npu_address, ctx->ubo.npu_address);
  EXPECT_EQ(k.object.size(), c.object_size);
}

// Every mapping, allocation and the kernel load of both object forms can fail; each failure
// must give back what the load took and leave the client's objects as they were, the memory of
// its input and output records included.
struct injected {
  uint32_t hw;
  npu_sim_kind kind;
  // Counted from the moment the failure is armed, so the client's own allocations before that do
  // not count.
  unsigned nth;
  const char* logged;
};

const char* kind_name(npu_sim_kind kind) {
  switch (kind) {
    case npu_sim_kind::map_buf:
      return "map_buf";
    case npu_sim_kind::ion_alloc:
      return "ion_alloc";
    case npu_sim_kind::load_network_v2:
      return "load_network_v2";
    default:
      return "other_request";
  }
}

// Names from the values alone: the default printer shows the text pointer's bytes, which differ
// from run to run, so ctest would look for a case the binary no longer has.
std::string case_name(const injected& c) {
  // The shift leaves the top hex digit of the version, so 0x20000000 becomes hw2. gtest needs
  // names that are unique and made of letters, digits and underscores, which a new row has to
  // respect.
  return "hw" + std::to_string(c.hw >> 28) + "_" + kind_name(c.kind) + "_" + std::to_string(c.nth);
}

void PrintTo(const injected& c, std::ostream* os) { *os << case_name(c) << ": " << c.logged; }

// Based on driver_test because each row brings its own hardware version, which the test body sets
// before it calls npu_init.
class LoadFailureTest : public driver_test, public ::testing::WithParamInterface<injected> {};

TEST_P(LoadFailureTest, FailedLoadLeavesNoTraces) {
  const injected& p = GetParam();
  npu_sim_set_hw_version(p.hw);
  ASSERT_EQ(npu_init(), NPU_STS_SUCCESS);
  {
    // The client's objects live in this inner block so that they are gone before npu_deinit and
    // the count of live buffers at the end.
    client_objects c;
    for (_npu_buffer_v2_t* r : {&c.inputs[0], &c.outputs[0]})
      ASSERT_EQ(npu_alloc_memory(&r->mem), NPU_STS_SUCCESS);
    // A successful load can write flags into the client's objects, as the dual test shows, so a
    // copy is kept to prove that a failed one leaves no change.
    const npu_network_objects_t objects = c.objects;
    const std::vector<_npu_buffer_v2_t> inputs = c.inputs, outputs = c.outputs;
    const counters before;
    const int32_t opened = open_count();
    npu_sim_fail(p.kind, EIO, p.nth);
    uint32_t handle = 0;
    EXPECT_NE(npu_load_network_v2(&c.objects, &handle), NPU_STS_SUCCESS);
    EXPECT_TRUE(sim_logged(p.logged)) << p.logged;
    EXPECT_TRUE(sim_logged("npu_load_network_v2: Error:"));
    before.expect_same_now();
    EXPECT_EQ(std::memcmp(&objects, &c.objects, sizeof objects), 0);
    EXPECT_EQ(std::memcmp(inputs.data(), c.inputs.data(), sizeof(_npu_buffer_v2_t)), 0);
    EXPECT_EQ(std::memcmp(outputs.data(), c.outputs.data(), sizeof(_npu_buffer_v2_t)), 0);
    expect_client_memory_intact(c.inputs[0].mem);
    expect_client_memory_intact(c.outputs[0].mem);
    EXPECT_EQ(open_count(), opened);
    EXPECT_TRUE(table_empty());
  }
  EXPECT_EQ(npu_deinit(), NPU_STS_SUCCESS);
  EXPECT_EQ(npu_sim_live_dma_bufs(), 0u);
}

// The numbers follow the order of the load's steps. On 1.1 the mappings are network, intermediate,
// object; on 2.0 the third is the dual object and the fourth the second intermediate buffer.
// Reordering those steps in the load means renumbering these rows, or the expected log line no
// longer matches.
INSTANTIATE_TEST_SUITE_P(
    EachStep, LoadFailureTest,
    ::testing::Values(
        injected{NPU_HW_VERSION_1_1, npu_sim_kind::map_buf, 1, "network buffer mapping failure"},
        injected{NPU_HW_VERSION_1_1, npu_sim_kind::map_buf, 2,
                 "intermediate 1 buffer mapping failure"},
        injected{NPU_HW_VERSION_1_1, npu_sim_kind::map_buf, 3, "UBO buffer mapping failure"},
        injected{NPU_HW_VERSION_1_1, npu_sim_kind::load_network_v2, 1, "NPU + kernel"},
        injected{NPU_HW_VERSION_2_0, npu_sim_kind::ion_alloc, 1, "dual ubo allocation failure"},
        injected{NPU_HW_VERSION_2_0, npu_sim_kind::ion_alloc, 2,
                 "secondary intermediate buffer allocation failure"},
        injected{NPU_HW_VERSION_2_0, npu_sim_kind::map_buf, 3, "dual ubo buffer mapping failure"},
        injected{NPU_HW_VERSION_2_0, npu_sim_kind::map_buf, 4,
                 "intermediate 2 buffer mapping failure"},
        injected{NPU_HW_VERSION_2_0, npu_sim_kind::load_network_v2, 1, "NPU + kernel"}),
    [](const ::testing::TestParamInfo<injected>& info) { return case_name(info.param); });

}  // namespace
