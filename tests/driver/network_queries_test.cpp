/*
 * Checks what can be asked of loaded networks: buffer counts, ids and descriptions, plus the
 * extraction of layer data to disk and the parsing of metadata records. The query tests load one
 * network with one input and one with two, because an input wildcard resolves only when there is a
 * single input. Extraction works from a request alone, and the parser from a plain block of bytes,
 * so neither loads a network.
 */
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "network_fixture.h"

using namespace net_test;

namespace {

class QueryTest : public network_test {};

TEST_F(QueryTest, CountsAndIdsOfOneAndTwoInputNetworks) {
  client_objects one(1);
  client_objects two(2);
  const uint32_t h1 = load(one);
  const uint32_t h2 = load(two);
  uint32_t in = 0, out = 0;
  ASSERT_EQ(npu_get_num_buffers(h1, &in, &out), NPU_STS_SUCCESS);
  EXPECT_EQ(in, 1u);
  EXPECT_EQ(out, 1u);
  ASSERT_EQ(npu_get_num_buffers(h2, &in, &out), NPU_STS_SUCCESS);
  EXPECT_EQ(in, 2u);

  uint32_t in_ids[2] = {0, 0}, out_ids[1] = {0};
  ASSERT_EQ(npu_get_buffer_ids(h2, in_ids, 1, out_ids, 1), NPU_STS_SUCCESS);
  EXPECT_EQ(in_ids[0], 3u);
  EXPECT_EQ(in_ids[1], 0u);  // only as many as asked for
  EXPECT_EQ(out_ids[0], kOutputId);

  npu_sim_clear_log();
  EXPECT_EQ(npu_get_num_buffers(h2 + 100, &in, &out), NPU_STS_INVALID_PARAM);
  EXPECT_TRUE(sim_logged("Invalid network"));
  EXPECT_EQ(npu_get_num_buffers(h1, nullptr, &out), NPU_STS_INVALID_PARAM);
  EXPECT_EQ(npu_get_buffer_ids(h1, nullptr, 1, out_ids, 1), NPU_STS_INVALID_PARAM);
  EXPECT_EQ(npu_unload_network(h1), NPU_STS_SUCCESS);
  EXPECT_EQ(npu_unload_network(h2), NPU_STS_SUCCESS);
}

TEST_F(QueryTest, DescriptionsByIdAndWildcard) {
  client_objects one(1);
  client_objects two(2);
  const uint32_t h1 = load(one);
  const uint32_t h2 = load(two);
  struct {
    uint32_t handle;
    uint32_t id;
    npu_sts_t sts;
    // The descriptions carry their buffer id as the first dimension's length, so this value tells
    // which buffer was found; 0 means nothing was filled in.
    uint32_t length;  // of the description found
  } cases[] = {
      {h2, 4, NPU_STS_SUCCESS, 4},
      {h1, NPU_BUFFER_ID_ONLY_INPUT, NPU_STS_SUCCESS, 3},
      {h1, NPU_BUFFER_ID_ONLY_OUTPUT, NPU_STS_SUCCESS, kOutputId},
      {h2, NPU_BUFFER_ID_ONLY_INPUT, NPU_STS_FAILURE, 0},
      {h1, 55, NPU_STS_FAILURE, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    _npu_buffer_desc_v2_t d;
    std::memset(&d, 0, sizeof d);
    uint32_t size = 0;
    EXPECT_EQ(npu_get_buffer_desc(tc.handle, tc.id, &d, &size), tc.sts);
    // The format is set even when the search fails, while the length and size stay zero.
    EXPECT_EQ(d.format, NPU_BUFFER_FORMAT_QUERIED);
    EXPECT_EQ(d.dims[0].length, tc.length);
    EXPECT_EQ(size, tc.sts == 0 ? kIoBytes : 0u);
  }
  uint32_t size = 0;
  EXPECT_EQ(npu_get_buffer_desc(h1, 3, nullptr, &size), NPU_STS_INVALID_PARAM);
  npu_network_meta_data_t meta;
  EXPECT_EQ(npu_get_network_meta_data(h1, &meta), NPU_STS_FAILURE);  // not an older network
  EXPECT_EQ(npu_unload_network(h1), NPU_STS_SUCCESS);
  EXPECT_EQ(npu_unload_network(h2), NPU_STS_SUCCESS);
}

std::vector<uint8_t> file_bytes(const char* path) {
  // A file that cannot be opened yields an empty vector, so the caller's size checks catch it.
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST_F(QueryTest, ExtractionWritesDescriptorsWithDataOffsets) {
  // The extraction writes under fixed names in the current directory, so the test moves to a
  // scratch directory and goes back at the end.
  const char* tmp = getenv("NPU_TEST_TMP");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(tmp != nullptr ? tmp : "/tmp"), 0);

  std::vector<uint8_t> weights(100, 0xAA), bias(16, 0xBB), slope(8, 0xCC);
  _npu_layer_descriptor_t d[3];
  std::memset(d, 0, sizeof d);
  // Each of these two layers carries 100 + 16 = 116 bytes, so the data file has 232, with the
  // second layer's weights at 116 and its bias at 216.
  for (int i = 0; i < 2; ++i) {
    d[i].layer_type = 3;
    std::snprintf(d[i].name, sizeof d[i].name, "conv%d", i);
    d[i].u.a.weights.size = 100;
    d[i].u.a.weights.data = weights.data();
    d[i].u.a.bias.size = 16;
    d[i].u.a.bias.data = bias.data();
  }
  d[2].layer_type = 4;  // carries no data
  npu_load_network_param_t request;
  std::memset(&request, 0, sizeof request);
  request.num_layer_descriptors = 3;
  request.layer_descriptors = d;
  EXPECT_EQ(npu_extract_layers_and_coeff(&request), NPU_STS_SUCCESS);

  const std::vector<uint8_t> data = file_bytes("./weights_and_biases_extract.bin");
  const std::vector<uint8_t> layers = file_bytes("./layer_descriptor_extract.bin");
  ASSERT_EQ(data.size(), 232u);
  EXPECT_EQ(data[99], 0xAA);
  EXPECT_EQ(data[100], 0xBB);
  ASSERT_EQ(layers.size(), 4 + 3 * sizeof(_npu_layer_descriptor_t));
  EXPECT_EQ(ubo_test::get32(layers, 0), 3u);
  _npu_layer_descriptor_t second;
  // The file starts with a four-byte count, so the second descriptor lies at 4 plus the size of
  // one. Its data pointers hold byte offsets into the data file.
  std::memcpy(&second, layers.data() + 4 + sizeof second, sizeof second);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(second.u.a.weights.data), 116u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(second.u.a.bias.data), 216u);
  EXPECT_EQ(d[1].u.a.weights.data, weights.data());  // the client's array is left alone
  EXPECT_TRUE(sim_logged("1 Weights: conv1 Size: 100"));

  // A block whose data is missing ends the walk.
  d[1].u.a.bias.data = nullptr;
  EXPECT_EQ(npu_extract_layers_and_coeff(&request), NPU_STS_FAILURE);
  EXPECT_TRUE(sim_logged("Write of FC layer weights to file failed"));
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(MetaDataRecords, RecordsTakeTheirKindsBytesWithinTheBlock) {
  // A 20-byte header comes before the records. The kind word at 128 within a record sets its
  // length, so the second record starts at 20 + 692 = 712 and the block ends at 1124.
  std::vector<uint8_t> block(20 + 692 + 412, 0);
  ubo_test::put32(block, 12, 2);  // record count
  ubo_test::put32(block, 16, 7);
  ubo_test::put32(block, 20 + 128, 0);        // kind 0: 692 bytes
  ubo_test::put32(block, 20 + 692 + 128, 2);  // kind 2: 412 bytes
  block[20 + 692 + 411] = 0x5A;
  npu_meta_records_t r;
  ASSERT_EQ(parse_meta_data(block.data(), static_cast<uint32_t>(block.size()), &r),
            NPU_STS_SUCCESS);
  EXPECT_EQ(r.count, 2u);
  EXPECT_EQ(r.second_word, 7u);
  EXPECT_EQ(r.records[692 + 411], 0x5A);
  // The records come back without the 20-byte header, in memory that the caller has to free.
  os_mem_free(r.records);
  // One byte short of the second record, and a count the block cannot hold.
  EXPECT_EQ(parse_meta_data(block.data(), static_cast<uint32_t>(block.size() - 1), &r),
            NPU_STS_FAILURE);
  // 0x40000000 * 412 wraps to 0 in 32 bits, so a size check made that way would let this count
  // through.
  ubo_test::put32(block, 12, 0x40000000);
  EXPECT_EQ(parse_meta_data(block.data(), static_cast<uint32_t>(block.size()), &r),
            NPU_STS_FAILURE);
}

}  // namespace
