/*
 * Tests the step between a parsed network and the load or execute request sent to the kernel. The
 * fixture builds an object with known patch locations, opens it in a context and copies the buffer
 * descriptors in; the tests then read back patch entries, flag words and patched object words.
 * Patch entries come from matching the context's buffer ids with the object's extern entries, so
 * changing either side changes the list or fails the load. Capability words live in the global
 * g_npu_host, which SetUp clears before each test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "npu_host.h"
#include "npu_ion.h"
#include "npu_load_info.h"
#include "npu_sim_control.h"
#include "os_api.h"
#include "ubo_builder.h"

using ubo_test::get32;
using ubo_test::layout;
using ubo_test::ubo_builder;
using ubo_test::word_at;

namespace {

constexpr uint32_t kNetworkId = 0xFFFFFFFFu;       // -1
constexpr uint32_t kIntermediateId = 0xFFFFFFFEu;  // -2

// Inputs 3 and 4 with three locations each, output 9 with one; network and intermediate buffers.
ubo_builder network_object() {
  // Each buffer gets its own words, so a patched offset identifies its buffer. The optional third
  // argument of word_at is added to the buffer's address: 0x20 on a network buffer at 0x10000
  // gives 0x10020.
  ubo_builder b;
  b.add_chunk(1, 128).add_chunk(2, 64);
  b.add_buffer(3, {word_at(1, 16), word_at(1, 20), word_at(2, 16)});
  b.add_buffer(4, {word_at(1, 24), word_at(2, 20), word_at(2, 24)});
  b.add_buffer(9, {word_at(2, 28)});
  b.add_buffer(kNetworkId, {word_at(1, 64, 0x20)});
  b.add_buffer(kIntermediateId, {word_at(1, 68), word_at(2, 32, 0x8)});
  return b;
}

_npu_buffer_v2_t buffer_record(uint32_t id) {
  _npu_buffer_v2_t r;
  std::memset(&r, 0, sizeof r);
  r.desc.BufferID = id;
  r.desc.num_dims = 1;
  return r;
}

// ctx_.ubo_container is opened on object_'s bytes, so object_ must not be resized or replaced
// while a test uses the context.
class LoadInfoTest : public driver_state_test {
 protected:
  void SetUp() override {
    driver_state_test::SetUp();
    // Both capability words influence whether an extra patch entry is added; at 0 the list holds
    // buffer locations only.
    g_npu_host.drv_caps = 0;
    std::memset(g_npu_host.fw_caps, 0, sizeof g_npu_host.fw_caps);
    object_ = network_object().build(&where_);
    ctx_ = npu_network_context_t{};
    ctx_.ubo.size = static_cast<uint32_t>(object_.size());
    ctx_.priority = 0x5;
    ASSERT_EQ(host_ubo_init_container(&ctx_.ubo_container, object_.data(), ctx_.ubo.size), 0);
    inputs_ = {buffer_record(3), buffer_record(4)};
    outputs_ = {buffer_record(9)};
    ASSERT_EQ(fill_buffer_descriptors(&ctx_, 2, inputs_.data(), 1, outputs_.data()),
              NPU_STS_SUCCESS);
  }
  void TearDown() override {
    // fill_buffer_descriptors allocates these arrays for the context, and the fixture is their
    // owner here. The null checks cover a SetUp that stopped early.
    if (ctx_.inputs) os_mem_free(ctx_.inputs);
    if (ctx_.outputs) os_mem_free(ctx_.outputs);
    driver_state_test::TearDown();
  }

  // Copies the entries into a vector and frees the request's array, so callers have nothing to
  // release. After a failed fill the count is expected to be 0, which gives an empty vector.
  std::vector<npu_kiv_patch_info_t> patch_info(npu_sts_t expected = NPU_STS_SUCCESS) {
    npu_ioctl_load_v2_req_t req;
    std::memset(&req, 0, sizeof req);
    EXPECT_EQ(fill_load_patch_info(&req, &ctx_), expected);
    const auto* e = static_cast<const npu_kiv_patch_info_t*>(req.patch_info);
    std::vector<npu_kiv_patch_info_t> v(e, e + req.num_patch_info);
    if (req.patch_info) os_mem_free(req.patch_info);
    return v;
  }

  std::vector<uint8_t> object_;
  layout where_;
  npu_network_context_t ctx_;
  std::vector<_npu_buffer_v2_t> inputs_, outputs_;
};

TEST_F(LoadInfoTest, BufferDescriptorsAreOwnedCopiesCountedTwice) {
  ASSERT_NE(ctx_.inputs, inputs_.data());
  EXPECT_EQ(ctx_.inputs[1].desc.BufferID, 4u);
  EXPECT_EQ(ctx_.outputs[0].desc.BufferID, 9u);
  EXPECT_EQ(ctx_.num_inputs, 2u);
  EXPECT_EQ(ctx_.patch_num_inputs, 2u);
  EXPECT_EQ(ctx_.num_outputs, 1u);
  EXPECT_EQ(ctx_.patch_num_outputs, 1u);
  EXPECT_EQ(ctx_.descriptors_present, 1u);

  // An array too large to allocate keeps nothing.
  npu_network_context_t other{};
  // inputs_ holds two records, so the refusal must come before anything is copied from it. The
  // single output would have fitted, but it is not kept either.
  EXPECT_EQ(fill_buffer_descriptors(&other, 6000000, inputs_.data(), 1, outputs_.data()),
            NPU_STS_NO_MEMORY);
  EXPECT_EQ(other.inputs, nullptr);
  EXPECT_EQ(other.outputs, nullptr);
  EXPECT_EQ(other.descriptors_present, 0u);
  EXPECT_EQ(fill_buffer_descriptors(&other, 1, nullptr, 1, outputs_.data()), NPU_STS_INVALID_PARAM);
}

TEST_F(LoadInfoTest, PatchInformationListsInputsThenOutputs) {
  uint32_t total = 0;
  ASSERT_EQ(get_total_patch_loc(&ctx_, &total), NPU_STS_SUCCESS);
  // Three locations each for inputs 3 and 4 plus one for output 9. The three locations of the
  // network and intermediate buffers are not counted, as those are patched on the host by
  // patch_ubo_v2.
  EXPECT_EQ(total, 7u);

  const std::vector<npu_kiv_patch_info_t> e = patch_info();
  ASSERT_EQ(e.size(), 7u);
  const uint32_t ids[] = {3, 3, 3, 4, 4, 4, 9};
  const uint32_t chunks[] = {1, 1, 2, 1, 2, 2, 2};
  const uint32_t offsets[] = {16, 20, 16, 24, 20, 24, 28};
  for (size_t i = 0; i < e.size(); ++i) {
    EXPECT_EQ(e[i].buffer_id, ids[i]) << i;
    EXPECT_EQ(e[i].chunk_id, chunks[i]) << i;
    EXPECT_EQ(e[i].byte_offset, offsets[i]) << i;
    EXPECT_EQ(e[i].field_size, 4u);
    EXPECT_EQ(e[i].width, 32u);
    EXPECT_EQ(e[i].bit_position, 0u);
  }
}

TEST_F(LoadInfoTest, ExtraEntryCarriesSecondCopyAddressSizeAndPriority) {
  ctx_.dual = 1;
  ctx_.dual_ubo.npu_address = 0x80000000u;
  std::vector<npu_kiv_patch_info_t> e = patch_info();
  ASSERT_EQ(e.size(), 8u);
  EXPECT_EQ(e[6].buffer_id, 9u);
  // The extra entry reuses ordinary fields: buffer_id holds the second copy's address plus the
  // object size, chunk_id the size, and field_size the priority 5 set in SetUp.
  EXPECT_EQ(e[7].buffer_id, 0x80000000u + ctx_.ubo.size);
  EXPECT_EQ(e[7].chunk_id, ctx_.ubo.size);
  EXPECT_EQ(e[7].field_size, 5u);
  EXPECT_EQ(e[7].width, 0u);
  EXPECT_EQ(e[7].bit_position, 0u);
  EXPECT_EQ(e[7].byte_offset, 0u);

  // Asked for by the firmware without a dual object: one object size.
  ctx_.dual = 0;
  // dual_ubo still holds its address, but with dual at 0 it is left out, so buffer_id is the bare
  // object size.
  g_npu_host.fw_caps[0] = 0x4;
  e = patch_info();
  ASSERT_EQ(e.size(), 8u);
  EXPECT_EQ(e[7].buffer_id, ctx_.ubo.size);
}

TEST_F(LoadInfoTest, MissingLocationsFailTheLoad) {
  ctx_.inputs[1].desc.BufferID = 5;  // no extern entry
  EXPECT_TRUE(patch_info(NPU_STS_INVALID_PARAM).empty());
  uint32_t total = 0;
  EXPECT_EQ(get_total_patch_loc(&ctx_, &total), -1);
  // Input 3 contributed its three locations before id 5 was looked up, so the total is partial
  // whenever the call returns -1.
  EXPECT_EQ(total, 3u);  // counting stopped at the missing buffer
}

TEST_F(LoadInfoTest, OlderNetworksSendTheirFixedSymbols) {
  ctx_.fixed_symbols = 1;
  // The names resolve to buffers 4 and 9 of the object. Buffer 4 has three locations but yields
  // one entry, its first, at chunk 1 offset 24.
  ctx_.v1_input_var_name = "$_4";
  ctx_.v1_output_var_name = "$_9";
  std::vector<npu_kiv_patch_info_t> e = patch_info();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].buffer_id, 0x80000000u);
  EXPECT_EQ(e[0].chunk_id, 1u);
  EXPECT_EQ(e[0].byte_offset, 24u);
  EXPECT_EQ(e[1].buffer_id, 0x40000000u);
  EXPECT_EQ(e[1].byte_offset, 28u);
  ctx_.v1_output_var_name = "out";
  EXPECT_TRUE(patch_info(NPU_STS_INVALID_PARAM).empty());
}

TEST_F(LoadInfoTest, ExtraParameterAndFlagTables) {
  // The extra entry is needed for a dual object, for firmware bit 0x4, or for firmware bit 0x2
  // together with driver bit 0x8; either of the last two alone is not enough.
  struct {
    uint32_t dual, fw0, drv, expected;
  } extra[] = {{1, 0, 0, 1}, {0, 4, 0, 1}, {0, 2, 8, 1}, {0, 2, 0, 0}, {0, 0, 8, 0}, {0, 0, 0, 0}};
  for (const auto& tc : extra) {
    ctx_.dual = tc.dual;
    g_npu_host.fw_caps[0] = tc.fw0;
    g_npu_host.drv_caps = tc.drv;
    EXPECT_EQ(requires_extra_load_param(&ctx_), tc.expected) << tc.dual << tc.fw0 << tc.drv;
  }

  // Contributions add up independently. In the last row 0x0C000000 gives 0x3, 0x02000000 gives
  // 0x4, 0x2 gives 0x18 and driver bit 0x8 adds 0x20, which makes 0x3F. Firmware bit 0x4 adds 0x40
  // even when no request flag is set.
  struct {
    uint32_t api, fw0, drv, expected;
  } load[] = {{0x0C000000, 0, 0, 0x3}, {0x02000000, 0, 0, 0x4}, {0x2, 4, 8, 0x78},
              {0x2, 0, 0, 0x18},       {0x2, 0, 8, 0x38},       {0x0, 4, 0, 0x40},
              {0x0E000002, 0, 8, 0x3F}};
  for (const auto& tc : load) {
    g_npu_host.fw_caps[0] = tc.fw0;
    g_npu_host.drv_caps = tc.drv;
    EXPECT_EQ(npu_get_load_ipc_flags(tc.api), tc.expected) << std::hex << tc.api;
  }

  // The row 0x0F080003 combines the others: 0x10 + 0x400 + 0x300 + 0x70000 = 0x70710. The last row
  // sets the remaining low 28 bits, none of which may produce a flag.
  struct {
    uint32_t api, expected;
  } exe[] = {{0x80000, 0x10},       {0x01000000, 0x400},   {0x3, 0x300},
             {0x02000000, 0x10000}, {0x04000000, 0x20000}, {0x08000000, 0x40000},
             {0x0F080003, 0x70710}, {0x00F7FFFC, 0x0}};
  for (const auto& tc : exe)
    EXPECT_EQ(npu_get_exe_ipc_flags(tc.api), tc.expected) << std::hex << tc.api;
}

TEST_F(LoadInfoTest, ObjectCopiesArePatchedUnderSync) {
  void* cpu = nullptr;
  int32_t fd = -1;
  const uint32_t size = static_cast<uint32_t>(object_.size());
  // The object has to be in ION memory here, because patching brackets its writes with dma-buf
  // syncs on the descriptor.
  ASSERT_EQ(npu_ion_malloc(size, &cpu, &fd, 0), NPU_STS_SUCCESS);
  std::memcpy(cpu, object_.data(), size);
  ctx_.network = {static_cast<int32_t>(kNetworkId), 0, {}};
  ctx_.network.mem.size = 4096;
  ctx_.network.mem.npu_address = 0x10000;
  ctx_.intermediate = {static_cast<int32_t>(kIntermediateId), 0, {}};
  ctx_.intermediate.mem.size = 4096;
  ctx_.intermediate.mem.npu_address = 0x20000;
  // Same id as the first intermediate buffer but another address, so the last argument of
  // patch_ubo_v2 alone decides which address lands in the object.
  ctx_.intermediate2 = ctx_.intermediate;
  ctx_.intermediate2.mem.npu_address = 0x30000;

  const uint8_t* obj = static_cast<const uint8_t*>(cpu);
  auto word = [&](size_t at) {
    return static_cast<uint32_t>(obj[at] | obj[at + 1] << 8 | obj[at + 2] << 16 |
                                 obj[at + 3] << 24);
  };
  const uint32_t c1 = where_.chunk_offsets[0], c2 = where_.chunk_offsets[1];
  ASSERT_EQ(patch_ubo_v2(&ctx_, cpu, fd, 1), NPU_STS_SUCCESS);
  EXPECT_EQ(word(c1 + 64), 0x10020u);
  EXPECT_EQ(word(c1 + 68), 0x30000u);  // the second intermediate buffer
  EXPECT_EQ(word(c2 + 32), 0x30008u);
  EXPECT_EQ(ctx_.ubo_container.words, cpu);  // the copy opened last
  ASSERT_EQ(patch_ubo_v2(&ctx_, cpu, fd, 0), NPU_STS_SUCCESS);
  // Patching the same copy again replaces the word rather than adding to it: 0x30000 becomes
  // 0x20000.
  EXPECT_EQ(word(c1 + 68), 0x20000u);
  std::vector<uint64_t> flags;
  for (const npu_sim_sync_record& r : npu_sim_dma_buf_syncs()) flags.push_back(r.flags);
  // Two patches, each with a start (3, read and write) and an end (7, the same with the end bit).
  EXPECT_EQ(flags, (std::vector<uint64_t>{3, 7, 3, 7}));

  // A buffer the object does not name fails the patch; the sync is still ended.
  npu_sim_reset();
  // 17 appears as 11 in the expected message because the id is printed in hexadecimal.
  ctx_.network.buffer_id = 17;
  EXPECT_EQ(patch_ubo_v2(&ctx_, cpu, fd, 0), NPU_STS_FAILURE);
  EXPECT_EQ(npu_sim_dma_buf_syncs().size(), 2u);
  bool logged = false;
  for (const npu_sim_log_entry& e : npu_sim_log())
    logged |= e.text == "npu_load_network_v2(): Patching Failure - network buffer 11";
  EXPECT_TRUE(logged);

  // Without a size the buffer is not patched at all.
  ctx_.network.mem.size = 0;
  EXPECT_EQ(patch_ubo_v2(&ctx_, cpu, fd, 0), NPU_STS_SUCCESS);

  // Clears the first word, where the object's magic is, so the copy can no longer be opened.
  std::memset(cpu, 0, 4);  // no longer an object
  EXPECT_EQ(patch_ubo_v2(&ctx_, cpu, fd, 0), NPU_STS_FAILURE);
  npu_ion_free(cpu, size, fd);
}

TEST_F(LoadInfoTest, ExecutePatchValuesAndObjectMagic) {
  npu_ioctl_exec_v2_req_t req;
  std::memset(&req, 0, sizeof req);
  ASSERT_EQ(fill_exe_patch_info(&req, 0x123456789ull), NPU_STS_SUCCESS);
  // Two entries are always allotted: the first carries the full 64-bit value under the fixed
  // output id, the second stays zero. The array belongs to the caller, who frees it.
  ASSERT_EQ(req.num_patch_values, 2u);
  const auto* v = static_cast<const npu_kiv_patch_value_t*>(req.patch_values);
  EXPECT_EQ(v[0].value, 0x123456789ull);
  EXPECT_EQ(v[0].id, 0x40000000u);
  EXPECT_EQ(v[1].value, 0u);
  EXPECT_EQ(v[1].id, 0u);
  os_mem_free(req.patch_values);

  EXPECT_EQ(is_blob_an_ubo(object_.data()), 1u);
  const uint8_t other[4] = {'S', 'b', 'U', 'f'};
  EXPECT_EQ(is_blob_an_ubo(other), 0u);
}

}  // namespace
