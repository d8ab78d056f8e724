/*
 * Takes one small model through the driver's whole path on two hardware versions: compile on load,
 * execute, translate the statistics, serialise, reload the image, resize and unload. The first
 * compiled handle stays loaded through all of this, because its context supplies the layer map and
 * sizes the later steps are compared with. The image made from it is then offered to a driver with
 * another firmware version and must be refused. A second test makes single simulated calls fail
 * during a load and requires the resource counters and the network table to end as they began.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "compile_fixture.h"
#include "network_fixture.h"

namespace {

using net_test::counters;

// The hardware and the middle layer of the road's network (NOP: none).
struct road {
  uint32_t hw;
  zor_nn_op_type middle;
};

// Makes the gtest name suffix, so it must differ for each instantiated road and hold only letters,
// digits and underscores. Version 2.0 with a max pool gives "hw2_pool".
std::string road_name(const road& r) {
  return std::string(r.hw == NPU_HW_VERSION_1_1 ? "hw1" : "hw2") +
         (r.middle == ZOR_NN_OP_MAXPOOL ? "_pool" : "_conv_conv");
}

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of `road`;
// without it a failure would print the parameter as raw bytes.
void PrintTo(const road& r, std::ostream* os) { *os << road_name(r); }

class CompileRoad : public net_test::network_test, public testing::WithParamInterface<road> {
 protected:
  uint32_t hw_version() const override { return GetParam().hw; }
  zor_nn_op_type middle_layer() const { return GetParam().middle; }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The handle
  // starts at 0, so callers check for 0 before going on.
  uint32_t load(npu_load_network_param_t& r) {
    uint32_t handle = 0;
    EXPECT_EQ(npu_load_network(&r, &handle), NPU_STS_SUCCESS);
    return handle;
  }

  // One inference on driver buffers; the parsed accelerator-layer records.
  std::vector<npu_layer_profile_t> execute(uint32_t handle) {
    uint32_t in = 0, out = 0;
    EXPECT_EQ(npu_get_num_buffers(handle, &in, &out), NPU_STS_SUCCESS);
    std::vector<uint32_t> in_ids(in), out_ids(out);
    EXPECT_EQ(npu_get_buffer_ids(handle, in_ids.data(), in, out_ids.data(), out), NPU_STS_SUCCESS);
    std::vector<_npu_buffer_v2_t> ins(in), outs(out);
    auto alloc = [&](std::vector<_npu_buffer_v2_t>& records, const std::vector<uint32_t>& ids) {
      for (size_t i = 0; i < records.size(); ++i) {
        std::memset(&records[i], 0, sizeof records[i]);
        // The id ties the zeroed record to one input or output of the network and must be set
        // before the allocation.
        records[i].desc.BufferID = ids[i];
        npu_alloc_buffer_v2_req_t a = {handle, &records[i], NPU_ALLOC_FLAG_NO_DSP};
        EXPECT_EQ(npu_alloc_buffer_v2(&a), NPU_STS_SUCCESS);
      }
    };
    alloc(ins, in_ids);
    alloc(outs, out_ids);
    uint32_t size = 0, count = 0;
    EXPECT_EQ(npu_get_stats_buffer_info(handle, &size, &count), NPU_STS_SUCCESS);
    // The division rounds down; the extra record covers a remainder and keeps the vector from
    // being empty.
    std::vector<npu_layer_profile_t> raw(size / sizeof(npu_layer_profile_t) + 1);
    npu_execute_network_v2_param_t e;
    std::memset(&e, 0, sizeof e);
    e.handle = handle;
    e.layer_profile = raw.data();
    e.num_inputs = static_cast<int32_t>(in);
    e.inputs = ins.data();
    e.num_outputs = static_cast<int32_t>(out);
    e.outputs = outs.data();
    e.flags = NPU_STATS_BASIC | NPU_STATS_PER_LAYER | NPU_EXEC_FLAG_DIRECT_INPUT |
              NPU_EXEC_FLAG_RAW_OUTPUT;
    EXPECT_EQ(npu_execute_network_v2(&e), NPU_STS_SUCCESS);
    // Freeing needs the same handle, so the network must still be loaded here. The profile records
    // live in `raw` and outlast the buffers.
    for (std::vector<_npu_buffer_v2_t>* records : {&ins, &outs}) {
      for (_npu_buffer_v2_t& r : *records) {
        npu_free_buffer_v2_req_t f = {handle, &r};
        EXPECT_EQ(npu_free_buffer_v2(&f), NPU_STS_SUCCESS);
      }
    }
    return raw;
  }
};

TEST_P(CompileRoad, BlobCompilesExecutesSerialisesReloadsAndResizes) {
  compile_test::model m = compile_test::small_network(8, 8, 8, middle_layer());
  ASSERT_FALSE(m.blob.empty());
  // Taken before the first load and compared only after all three handles are unloaded and the
  // resize is closed.
  const counters before;
  npu_load_network_param_t r = m.request();
  // Empties the log so that the two checks below see messages of this load alone.
  npu_sim_clear_log();
  const uint32_t compiled = load(r);
  ASSERT_NE(compiled, 0u);
  EXPECT_TRUE(sim_logged("* NPU_Stats: npu_compile_get_objs(): "));
  EXPECT_FALSE(sim_logged("npu_deserialize_network(): "));
  const npu_network_context_t* c = npu_get_network_entry(compiled);
  ASSERT_NE(c, nullptr);
  const uint32_t layers = c->num_layers;
  ASSERT_GE(layers, 2u);
  // The size is in bytes, four for each entry: two layers give 8.
  ASSERT_EQ(c->layer_map_size, 4 * layers);
  // A copy, compared with the reloaded network's map further down.
  std::vector<uint32_t> map(c->layer_map, c->layer_map + layers);
  for (uint32_t k : map) EXPECT_LT(k, m.descriptors.size());
  EXPECT_EQ(map.front(), 0u);                       // conv1
  EXPECT_EQ(map.back(), m.descriptors.size() - 1);  // conv2
  EXPECT_EQ(c->dual, GetParam().hw == NPU_HW_VERSION_2_0 ? 1u : 0u);

  // Each accelerator layer's time lands at its client layer.
  npu_sim_stats_script script;
  // 19200 ticks come out as 1000 units in the profile, so layer 1 with 38400 ticks must show 2000.
  // Each layer gets a different time, which exposes one credited to the wrong place.
  script.total_ticks = 19200 * 10;
  for (uint32_t k = 0; k < layers; ++k) script.layer_ticks.push_back(19200 * (k + 1));
  npu_sim_set_stats_script(script);
  const std::vector<npu_layer_profile_t> raw = execute(compiled);
  // Layer records start at index 1, hence one more entry than there are descriptors.
  std::vector<npu_layer_profile_t> client(m.descriptors.size() + 1);
  npu_translate_stats_param_t s = {compiled, static_cast<uint32_t>(client.size()), client.data(),
                                   raw.data(), NPU_STATS_BASIC | NPU_STATS_PER_LAYER};
  ASSERT_EQ(npu_translate_stats(&s), NPU_STS_SUCCESS);
  for (uint32_t k = 0; k < layers; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(raw[k + 1].stop - raw[k + 1].start, 1000u * (k + 1));
    // The map turns an accelerator layer into a descriptor index. With three descriptors the last
    // layer maps to 2, so its time is expected in client[3].
    EXPECT_EQ(client[map[k] + 1].stop - client[map[k] + 1].start, 1000u * (k + 1));
  }

  // The image: the formula's size, loaded again without compiling, and executed.
  uint32_t size = 0;
  ASSERT_EQ(npu_get_serialize_network_size(compiled, &size), NPU_STS_SUCCESS);
  // Summed in 64 bits, so a wrapped 32-bit size cannot match. One input, one output and two layers
  // add 136 + 1400 + 8 = 1544 bytes to the object and network sizes.
  const uint64_t formula = 136ull + c->ubo.size + c->network.mem.size +
                           700ull * (c->num_inputs + c->num_outputs) + 4ull * layers;
  EXPECT_EQ(size, formula);
  std::vector<uint8_t> image(size);
  ASSERT_EQ(npu_serialize_network(&r, compiled, image.data(), size), NPU_STS_SUCCESS);
  // Only the model pointer and size change; the descriptors and load flags are those of the
  // compiled load.
  npu_load_network_param_t ri = r;
  ri.model = image.data();
  ri.model_size = size;
  npu_sim_clear_log();
  const uint32_t reloaded = load(ri);
  ASSERT_NE(reloaded, 0u);
  EXPECT_TRUE(sim_logged("* NPU_Stats: npu_deserialize_network(): "));
  EXPECT_FALSE(sim_logged("npu_compile_get_objs"));
  EXPECT_EQ(execute(reloaded).size(), raw.size());
  const npu_network_context_t* rc = npu_get_network_entry(reloaded);
  ASSERT_NE(rc, nullptr);
  EXPECT_EQ(std::vector<uint32_t>(rc->layer_map, rc->layer_map + layers), map);

  // A resized copy of the model loads with the new extents.
  npu_resize_network_param_t rs;
  std::memset(&rs, 0, sizeof rs);
  // Ordered batch, height, width, channels. Height and width differ so that swapping them would
  // show in the checks below.
  const int32_t dims[4] = {1, 16, 12, 8};
  std::memcpy(rs.dims, dims, sizeof dims);
  rs.model = m.blob.data();
  ASSERT_EQ(npu_resize_network_init(&rs), NPU_STS_SUCCESS);
  npu_load_network_param_t rr = r;
  rr.model = rs.new_model;
  rr.model_size = rs.new_model_size;
  const uint32_t resized = load(rr);
  ASSERT_NE(resized, 0u);
  _npu_buffer_desc_v2_t d;
  uint32_t bytes = 0;
  ASSERT_EQ(npu_get_buffer_desc(resized, NPU_BUFFER_ID_ONLY_INPUT, &d, &bytes), NPU_STS_SUCCESS);
  uint32_t w = 0, h = 0;
  // Looks the extents up by dimension type, not by position. A missing dimension leaves its 0 and
  // fails the check.
  for (uint32_t k = 0; k < d.num_dims; ++k) {
    if (d.dims[k].dimtype == NPU_DIM_X) w = d.dims[k].num_elements;
    if (d.dims[k].dimtype == NPU_DIM_Y) h = d.dims[k].num_elements;
  }
  EXPECT_EQ(w, 12u);
  EXPECT_EQ(h, 16u);
  // Comes after the load, since the request's model pointer refers to the resized copy held by
  // `rs`.
  EXPECT_EQ(npu_resize_network_deinit(&rs), NPU_STS_SUCCESS);

  for (uint32_t handle : {compiled, reloaded, resized})
    EXPECT_EQ(npu_unload_network(handle), NPU_STS_SUCCESS);
  before.expect_same_now();

  // After a firmware change the image is refused and nothing stays behind.
  ASSERT_EQ(npu_deinit(), NPU_STS_SUCCESS);
  // Changed between deinit and init, so the restarted driver meets an image written under the
  // previous version.
  npu_sim_set_fw_version(get_npu_fw_version() + 1);
  ASSERT_EQ(npu_init(), NPU_STS_SUCCESS);
  EXPECT_EQ(npu_validate_serialized_network_hdr(image.data(), m.blob.data()), NPU_STS_FAILURE);
  // A new snapshot after the restart, so the comparison covers only the refused load.
  const counters later;
  npu_load_network_param_t stale = r;
  stale.model = image.data();
  stale.model_size = size;
  uint32_t none = 0;
  EXPECT_NE(npu_load_network(&stale, &none), NPU_STS_SUCCESS);
  later.expect_same_now();
  EXPECT_TRUE(net_test::table_empty());
}

// Each case makes one call fail during an otherwise normal load, then checks that nothing is left
// over whether the load failed or got through.
TEST_P(CompileRoad, FailuresOfTheCompileRoadLeaveNothing) {
  compile_test::model m = compile_test::small_network(8, 8, 8, middle_layer());
  // `nth` counts from 1 within a kind, so the five ion_alloc cases move the failure from the first
  // allocation to the fifth.
  const struct {
    npu_sim_kind kind;
    unsigned nth;
  } cases[] = {
      {npu_sim_kind::ion_alloc, 1},       {npu_sim_kind::ion_alloc, 2},
      {npu_sim_kind::ion_alloc, 3},       {npu_sim_kind::ion_alloc, 4},
      {npu_sim_kind::ion_alloc, 5},       {npu_sim_kind::map_buf, 1},
      {npu_sim_kind::map_buf, 2},         {npu_sim_kind::map_buf, 3},
      {npu_sim_kind::map_buf, 4},         {npu_sim_kind::dma_buf_sync, 1},
      {npu_sim_kind::load_network_v2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.kind) << " " << c.nth);
    const counters before;
    npu_sim_fail(c.kind, ENOMEM, c.nth);
    npu_load_network_param_t r = m.request();
    uint32_t handle = 0;
    const npu_sts_t sts = npu_load_network(&r, &handle);
    // The load may succeed, for instance when it makes fewer than `nth` calls of that kind. It
    // must then be unloaded, or its own resources would upset the counters.
    if (sts == 0) {
      EXPECT_EQ(npu_unload_network(handle), NPU_STS_SUCCESS);  // a failure the road survives
    }
    before.expect_same_now();
    EXPECT_TRUE(net_test::table_empty());
    // Drops a failure that never fired so it cannot leak into the next case. The hardware version
    // is set again after the reset to keep the following load on this road's hardware.
    npu_sim_reset();
    npu_sim_set_hw_version(hw_version());
  }
}

// Runs both tests once for each road, with names ending in hw1_pool and hw2_pool.
INSTANTIATE_TEST_SUITE_P(Networks, CompileRoad,
                         testing::Values(road{NPU_HW_VERSION_1_1, ZOR_NN_OP_MAXPOOL},
                                         road{NPU_HW_VERSION_2_0, ZOR_NN_OP_MAXPOOL}),
                         [](const testing::TestParamInfo<road>& i) { return road_name(i.param); });

}  // namespace
