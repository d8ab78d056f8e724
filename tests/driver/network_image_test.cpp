/*
 * Builds a serialised network image by hand and checks that the driver loads it without compiling,
 * writes it out again, and refuses it when a field, the length or a version does not match. The
 * image struct lays out the bytes and keeps the offsets of the parts that move with the object and
 * network sizes, so a test can overwrite one word. Full loads go through request() and
 * npu_load_network, while the corruption test calls npu_deserialize_network directly. Counter
 * snapshots have to be taken after any setup that itself uses resources.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "network_fixture.h"
#include "npu_load_roads.h"
#include "ubo_builder.h"

namespace {

using net_test::counters;

void put(std::vector<uint8_t>& b, size_t at, uint32_t v) { ubo_test::put32(b, at, v); }

// A serialised image written byte by byte: 10 layers, inputs 3 and 4, output 9, a 4096-byte
// object that patches all five buffers and 8192 bytes of network data, stamped with the running
// versions. Offsets of the variable parts are kept for targeted corruption.
struct image {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> model;  // the blob the image claims to come from
  size_t network_header = 0, intermediate_header = 0, records = 0, map = 0;

  // The fixed part is 136 bytes: 28 from the model, 40 of header, 32 of sizes and 12 for each of
  // three section headers. With the defaults the object starts at 112, the network header at 4208,
  // the intermediate header at 12412, the records at 12424 and the layer map at 14524.
  explicit image(uint32_t layers = 10, uint32_t object_size = 4096, uint32_t network_size = 8192) {
    model.assign(64, 0);
    put(model, 0, 0x20000);
    put(model, 8, 0x1234);
    ubo_test::ubo_builder b;
    b.add_chunk(1, 128).add_chunk(2, 64);
    b.add_buffer(3, {ubo_test::word_at(1, 16)});
    b.add_buffer(4, {ubo_test::word_at(1, 20)});
    b.add_buffer(net_test::kOutputId, {ubo_test::word_at(2, 28)});
    b.add_buffer(net_test::kNetworkId, {ubo_test::word_at(1, 64)});
    b.add_buffer(net_test::kIntermediateId, {ubo_test::word_at(1, 68)});
    std::vector<uint8_t> object = b.build();
    // Growing the vector fills the rest with zeros; an object_size smaller than the built object
    // would cut it short.
    object.resize(object_size);

    bytes.assign(model.begin(), model.begin() + 28);
    auto word = [this](uint32_t v) {
      bytes.resize(bytes.size() + 4);
      put(bytes, bytes.size() - 4, v);
    };
    // This has to agree with what is appended below, because total - 40 goes into the header as
    // the size field; for the default image that is 14524.
    const uint32_t total = 136 + object_size + network_size + 700 * 3 + 4 * layers;
    for (uint32_t v :
         {40u, 0x66556253u, get_npu_hw_version(), get_npu_fw_version(), get_nnc_compiler_version(),
          get_npu_drv_version(), 0x10000u, 0u, total - 40, 0u})
      word(v);
    for (uint32_t v : {32u, 2u, 1u, layers, 4 * layers, 1u, 0u, 0u}) word(v);  // perf mode 1
    for (uint32_t v : {12u, object_size, 0u}) word(v);
    bytes.insert(bytes.end(), object.begin(), object.end());
    network_header = bytes.size();
    for (uint32_t v : {12u, network_size, net_test::kNetworkId}) word(v);
    // The cast keeps the low byte, so the pattern repeats after 256 bytes: byte 85 is 255 and byte
    // 86 is 258 - 256 = 2.
    for (uint32_t i = 0; i < network_size; ++i) bytes.push_back(static_cast<uint8_t>(i * 3));
    intermediate_header = bytes.size();
    // The intermediate buffer has a header with its size but no contents, so the records start
    // right after these 12 bytes.
    for (uint32_t v : {12u, 8192u, net_test::kIntermediateId}) word(v);
    records = bytes.size();
    for (uint32_t id : {3u, 4u, net_test::kOutputId}) {
      const _npu_buffer_v2_t r = net_test::io_record(id);
      // Four words and the raw descriptor make up a record, so the 700 holds only while the
      // descriptor takes 684 bytes.
      for (uint32_t v : {700u, r.mem.size, 0u, 0u}) word(v);
      const uint8_t* d = reinterpret_cast<const uint8_t*>(&r.desc);
      bytes.insert(bytes.end(), d, d + sizeof r.desc);
    }
    map = bytes.size();
    // The map counts down, 10 to 1 for ten layers, so a reader that made up a plain rising
    // sequence would be noticed.
    for (uint32_t i = 0; i < layers; ++i) word(layers - i);
  }

  // The request points into bytes without copying them, so the image has to outlive it, and
  // resizing bytes calls for a new request.
  npu_load_network_param_t request() {
    npu_load_network_param_t r;
    std::memset(&r, 0, sizeof r);
    r.model = bytes.data();
    r.model_size = static_cast<uint32_t>(bytes.size());
    r.perf_mode = 1;
    return r;
  }
};

class ImageTest : public net_test::network_test, public testing::WithParamInterface<uint32_t> {
 protected:
  uint32_t hw_version() const override { return GetParam(); }
};

TEST_P(ImageTest, ImageLoadsWithoutCompilingAndWritesItselfAgain) {
  image im;
  ASSERT_EQ(im.bytes.size(), 14564u);  // 4096 + 8192 + 2100 + 40 + 136
  const counters before;
  npu_load_network_param_t r = im.request();
  uint32_t handle = 0;
  npu_sim_clear_log();
  ASSERT_EQ(npu_load_network(&r, &handle), NPU_STS_SUCCESS);
  EXPECT_TRUE(sim_logged("* NPU_Stats: npu_deserialize_network(): "));
  EXPECT_FALSE(sim_logged("npu_compile_get_objs"));
  npu_sim_network loaded;
  ASSERT_TRUE(npu_sim_loaded_network(handle, &loaded));
  EXPECT_EQ(loaded.record.num_layers, 10u);
  EXPECT_EQ(loaded.record.perf_mode, 1u);
  EXPECT_EQ(npu_validate_serialized_network_hdr(im.bytes.data(), im.model.data()), NPU_STS_SUCCESS);

  uint32_t size = 0;
  ASSERT_EQ(npu_get_serialize_network_size(handle, &size), NPU_STS_SUCCESS);
  EXPECT_EQ(size, 14564u);
  // Sixteen spare bytes of 0xEE show whether the writer goes past the size it reported.
  std::vector<uint8_t> again(size + 16, 0xEE);
  ASSERT_EQ(npu_serialize_network(&r, handle, again.data(), static_cast<uint32_t>(again.size())),
            NPU_STS_SUCCESS);
  EXPECT_TRUE(sim_logged("* NPU_Stats: npu_serialize_network(): "));
  EXPECT_EQ(std::vector<uint8_t>(again.begin() + size, again.end()),
            std::vector<uint8_t>(16, 0xEE));
  again.resize(size);
  if (GetParam() == NPU_HW_VERSION_2_0) {
    // The object copies were patched, not the object itself: the image comes back byte for byte.
    EXPECT_EQ(again, im.bytes);
  } else {
    // Here the loaded object is the one that was patched, so the bytes from 112 up to the network
    // header are left out. The part before it is 28 + 40 + 32 + 12 = 112.
    EXPECT_EQ(std::vector<uint8_t>(again.begin(), again.begin() + 112),
              std::vector<uint8_t>(im.bytes.begin(), im.bytes.begin() + 112));
    EXPECT_EQ(std::vector<uint8_t>(again.begin() + im.network_header, again.end()),
              std::vector<uint8_t>(im.bytes.begin() + im.network_header, im.bytes.end()));
  }
  // The written image loads as well.
  npu_load_network_param_t r2 = r;
  r2.model = again.data();
  uint32_t second = 0;
  ASSERT_EQ(npu_load_network(&r2, &second), NPU_STS_SUCCESS);
  EXPECT_EQ(npu_unload_network(second), NPU_STS_SUCCESS);
  EXPECT_EQ(npu_unload_network(handle), NPU_STS_SUCCESS);
  before.expect_same_now();
}

INSTANTIATE_TEST_SUITE_P(BothHardware, ImageTest,
                         testing::Values(NPU_HW_VERSION_1_1, NPU_HW_VERSION_2_0),
                         [](const testing::TestParamInfo<uint32_t>& i) {
                           return i.param == NPU_HW_VERSION_1_1 ? "hw1" : "hw2";
                         });

class ImageReaderTest : public net_test::network_test {};

TEST_F(ImageReaderTest, CorruptedImagesAreRefusedWithNothingAllocated) {
  image good;
  // Images built with the same arguments have the same layout, so offsets read from this one hold
  // for the fresh image of each row.
  const size_t rec = good.records;
  {
    // The unchanged image reads, so each refusal below is its corruption's.
    const counters before;
    npu_network_objects_t o;
    std::memset(&o, 0, sizeof o);
    uint32_t* map = nullptr;
    ASSERT_EQ(npu_deserialize_network(&o, good.bytes.data(),
                                      static_cast<uint32_t>(good.bytes.size()), &map),
              NPU_STS_SUCCESS);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map[0], 10u);
    EXPECT_EQ(o.num_inputs, 2u);
    EXPECT_EQ(o.ubo.size, 4096u);
    EXPECT_EQ(o.intermediate.mem.size, 8192u);
    EXPECT_EQ(o.network.buffer_id, -1);
    EXPECT_EQ(o.outputs[0].desc.BufferID, net_test::kOutputId);
    EXPECT_NE(o.outputs[0].mem.npu_address, 0u);
    // A successful read passes ownership to the caller: six memory buffers, two record arrays and
    // the map have to be released before the counters match again.
    for (npu_memory_t* m : {&o.ubo, &o.network.mem, &o.intermediate.mem, &o.inputs[0].mem,
                            &o.inputs[1].mem, &o.outputs[0].mem})
      npu_free_memory(m);
    os_mem_free(o.inputs);
    os_mem_free(o.outputs);
    os_mem_free(map);
    before.expect_same_now();
  }
  // Each row spoils one word or the length. Offsets up to 104 are fixed: the header starts at 28,
  // the sizes at 68 and the object's section header at 100, so 72 is the input count and 104 the
  // object size. The 0xFFFFFFF0 sizes probe for overflow, as adding 136 to them in 32 bits gives
  // just 120.
  const struct {
    const char* what;
    size_t at;  // word to change; SIZE_MAX: cut or grow instead
    uint32_t value;
    // The row with -14564 + 135 leaves 135 bytes, one fewer than the fixed part.
    int resize;  // bytes added to the length
  } cases[] = {
      {"one byte short", SIZE_MAX, 0, -1},
      {"one byte more", SIZE_MAX, 0, 1},
      {"below the fixed part", SIZE_MAX, 0, -14564 + 135},
      {"size field", 60, 14564 - 41, 0},
      {"header size", 28, 41, 0},
      {"magic", 32, 0x66556254, 0},
      {"format", 52, 0x10001, 0},
      {"hardware version", 36, 0x10020000, 0},
      {"firmware version", 40, 0x12345, 0},
      {"compiler version", 44, 0x01060109, 0},
      {"driver version", 48, 0x21301, 0},
      {"sizes section size", 68, 36, 0},
      {"no inputs", 72, 0, 0},
      {"no outputs", 76, 0, 0},
      {"input count", 72, 3, 0},
      {"layer count", 80, 11, 0},
      {"map size", 84, 44, 0},
      {"object section size", 100, 16, 0},
      {"object size", 104, 4100, 0},
      {"object size past the end", 104, 0xFFFFFFF0u, 0},
      {"network section size", good.network_header, 8, 0},
      {"network size", good.network_header + 4, 8196, 0},
      {"network size past the end", good.network_header + 4, 0xFFFFFFF0u, 0},
      {"intermediate section size", good.intermediate_header, 0, 0},
      {"first record size", rec, 699, 0},
      {"last record size", rec + 1400, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    image im;
    if (c.at != SIZE_MAX) put(im.bytes, c.at, c.value);
    im.bytes.resize(static_cast<size_t>(static_cast<long>(im.bytes.size()) + c.resize));
    const counters before;
    const size_t ion = npu_sim_ion_allocations().size();
    npu_network_objects_t o;
    std::memset(&o, 0, sizeof o);
    // The map pointer starts out non-null, so the null check afterwards proves that a refusal
    // clears it.
    uint32_t* map = reinterpret_cast<uint32_t*>(&o);
    EXPECT_EQ(
        npu_deserialize_network(&o, im.bytes.data(), static_cast<uint32_t>(im.bytes.size()), &map),
        NPU_STS_NOT_SUPPORTED);
    EXPECT_EQ(map, nullptr);
    EXPECT_EQ(npu_sim_ion_allocations().size(), ion);
    before.expect_same_now();
  }
}

TEST_F(ImageReaderTest, HeaderCheckAndAFirmwareChange) {
  image im;
  EXPECT_EQ(npu_validate_serialized_network_hdr(im.bytes.data(), im.model.data()), NPU_STS_SUCCESS);
  // Each copy differs from the image's model in one word: the version drops from 0x20000 to
  // 0x1FFFF, or the word at 8 goes from 0x1234 to 0x1235.
  std::vector<uint8_t> older = im.model;
  put(older, 0, 0x1FFFF);
  std::vector<uint8_t> other = im.model;
  put(other, 8, 0x1235);
  EXPECT_EQ(npu_validate_serialized_network_hdr(nullptr, im.model.data()), NPU_STS_FAILURE);
  EXPECT_EQ(npu_validate_serialized_network_hdr(im.bytes.data(), nullptr), NPU_STS_FAILURE);
  EXPECT_EQ(npu_validate_serialized_network_hdr(im.bytes.data(), older.data()), NPU_STS_FAILURE);
  EXPECT_EQ(npu_validate_serialized_network_hdr(im.bytes.data(), other.data()), NPU_STS_FAILURE);

  // The firmware changes under the image: the header check and the load refuse it.
  ASSERT_EQ(npu_deinit(), NPU_STS_SUCCESS);
  // The image already holds the earlier firmware version, so raising it by one between deinit and
  // init makes just that stamp stale.
  npu_sim_set_fw_version(get_npu_fw_version() + 1);
  ASSERT_EQ(npu_init(), NPU_STS_SUCCESS);
  const counters before;
  EXPECT_EQ(npu_validate_serialized_network_hdr(im.bytes.data(), im.model.data()), NPU_STS_FAILURE);
  npu_load_network_param_t r = im.request();
  uint32_t handle = 0;
  npu_sim_clear_log();
  EXPECT_EQ(npu_load_network(&r, &handle), NPU_STS_FAILURE);  // then taken for a blob
  EXPECT_TRUE(sim_logged("npu_deserialize_network: image refused (versions)"));
  before.expect_same_now();
  EXPECT_TRUE(net_test::table_empty());
}

TEST_F(ImageReaderTest, WritingRefusesShortBuffersShortModelsAndClientObjects) {
  image im;
  npu_load_network_param_t r = im.request();
  uint32_t handle = 0;
  ASSERT_EQ(npu_load_network(&r, &handle), NPU_STS_SUCCESS);
  std::vector<uint8_t> out(im.bytes.size());
  const uint32_t n = static_cast<uint32_t>(out.size());
  EXPECT_EQ(npu_serialize_network(&r, handle, out.data(), n - 1), NPU_STS_INVALID_PARAM);
  EXPECT_EQ(npu_serialize_network(&r, handle, out.data(), 0), NPU_STS_INVALID_PARAM);
  EXPECT_EQ(npu_serialize_network(&r, handle, nullptr, n), NPU_STS_INVALID_PARAM);
  EXPECT_EQ(npu_serialize_network(nullptr, handle, out.data(), n), NPU_STS_INVALID_PARAM);
  npu_load_network_param_t short_model = r;
  // An image begins with 28 bytes of the model, and 27 is one too few to copy from.
  short_model.model_size = 27;
  EXPECT_EQ(npu_serialize_network(&short_model, handle, out.data(), n), NPU_STS_INVALID_PARAM);
  EXPECT_EQ(npu_get_serialize_network_size(handle, nullptr), NPU_STS_INVALID_PARAM);
  EXPECT_EQ(npu_serialize_network(&r, handle + 1, out.data(), n), NPU_STS_NOT_SUPPORTED);

  net_test::client_objects c;
  const uint32_t client = load(c);
  uint32_t size = 0;
  EXPECT_EQ(npu_get_serialize_network_size(client, &size), NPU_STS_NOT_SUPPORTED);
  EXPECT_EQ(npu_serialize_network(&r, client, out.data(), n), NPU_STS_NOT_SUPPORTED);
}

TEST_F(ImageReaderTest, InjectedFailuresLeaveEveryCounterAsBefore) {
  // nth picks which request of that kind fails, so the rows stop the load at different depths.
  const struct {
    npu_sim_kind kind;
    unsigned nth;
  } cases[] = {
      {npu_sim_kind::ion_alloc, 1}, {npu_sim_kind::ion_alloc, 2},
      {npu_sim_kind::ion_alloc, 3}, {npu_sim_kind::ion_alloc, 4},
      {npu_sim_kind::ion_alloc, 6}, {npu_sim_kind::map_buf, 1},
      {npu_sim_kind::map_buf, 3},   {npu_sim_kind::map_buf, 4},
      {npu_sim_kind::map_buf, 6},   {npu_sim_kind::load_network_v2, 1},
  };
  image im;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.kind) << " " << c.nth);
    const counters before;
    npu_sim_fail(c.kind, ENOMEM, c.nth);
    npu_load_network_param_t r = im.request();
    uint32_t handle = 0;
    EXPECT_NE(npu_load_network(&r, &handle), NPU_STS_SUCCESS);
    before.expect_same_now();
    EXPECT_TRUE(net_test::table_empty());
    // The reset waits until the comparisons are done, and the hardware version is set again after
    // it so that the next round starts from the fixture's setting.
    npu_sim_reset();
    npu_sim_set_hw_version(hw_version());
  }
}

}  // namespace
