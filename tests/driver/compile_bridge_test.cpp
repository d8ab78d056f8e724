/*
 * Tests the layer between the compiler's tensors and the driver's buffer records, and the network
 * load that runs through the compiler. The bridge tests build tensors with hand-set layouts and
 * compare the resulting records, statuses and remapped node indexes. The road tests load small
 * networks through npu_load_network and follow progress by status and log text. Resource counters
 * taken before a call are compared afterwards, so a refused call must give back whatever it took.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "compile_fixture.h"
#include "network_fixture.h"
#include "npu_compiler.h"
#include "npu_load_roads.h"
#include "zor_nn_factory.h"
#include "zor_nn_tensor.h"

namespace {

using net_test::counters;

// Layout and size are set by hand after creation, so a test can combine a shape with a layout or
// storage size that does not fit it. The data type stays UINT8 for every quantisation kind.
std::unique_ptr<zor_nn_tensor> tensor(const zor_nn_tensor_shape& shape,
                                      const zor_nn_data_layout& layout, uint32_t size,
                                      zor_nn_quant_type kind = ZOR_NN_QUANT_TF8) {
  zor_nn_quant q;
  q.type = kind;
  q.min = -1.0f;
  q.max = 2.0f;
  q.tf.offset = -128;
  q.tf.scale = 0.5f;
  std::unique_ptr<zor_nn_tensor> t(
      zor_nn_factory::get()->create_tensor("t", ZOR_NN_DATA_UINT8, shape, q));
  t->storage().layout = layout;
  t->storage().size = size;
  return t;
}

// The channel-blocked layout of [1, 7, 9, 40]: blocks of 32 channels, two of them.
const zor_nn_data_layout kBlocked = {{3, 0, 32, 32}, {2, 0, 9, 9}, {3, 0, 2, 2}, {1, 0, 7, 7}};

class BridgeTest : public net_test::network_test {
 protected:
  _npu_buffer_v2_t record_{};
  // A test that fills record_ leaves its memory to be released here; a null address means nothing
  // was taken. Records local to a test are freed by that test.
  void TearDown() override {
    if (record_.mem.cpu_address != nullptr) npu_free_memory(&record_.mem);
    net_test::network_test::TearDown();
  }
};

// The two channel levels of the layout merge into one record, so four levels become three. Each
// stride is the product of the levels inside it: 32 for W, 32 * 9 = 288 for C and 288 * 2 = 576
// for H. All levels together give 576 * 7 = 4032 bytes.
TEST_F(BridgeTest, ChannelBlockedTensorBecomesThreeDimensionRecords) {
  auto t = tensor({1, 7, 9, 40}, kBlocked, 4032);
  record_.mem.size = 4032;
  ASSERT_EQ(translate_tensor_to_buffer(t.get(), &record_), 0);
  const _npu_buffer_desc_v2_t& d = record_.desc;
  EXPECT_EQ(d.num_dims, 3u);
  EXPECT_EQ(d.format, 7u);
  const struct {
    // dimtype is numbered differently from the layout: W is 2 there and 0 here, C is 3 there and 2
    // here, H is 1 in both. C has 2 * 32 = 64 slots for 40 channels, hence a padding of 24.
    uint32_t dimtype, length, block, elements, stride, padding;
  } expect[3] = {{0, 9, 32, 9, 32, 0}, {2, 64, 1, 40, 288, 24}, {1, 7, 1, 7, 576, 0}};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(d.dims[k].dimtype, expect[k].dimtype);
    EXPECT_EQ(d.dims[k].length, expect[k].length);
    EXPECT_EQ(d.dims[k].blockSize, expect[k].block);
    EXPECT_EQ(d.dims[k].num_elements, expect[k].elements);
    EXPECT_EQ(d.dims[k].stride, expect[k].stride);
    EXPECT_EQ(d.dims[k].padding, expect[k].padding);
    EXPECT_EQ(d.dims[k].element_size, 1u);
  }
  EXPECT_EQ(d.quant.type, NPU_QUANT_TF8);
  EXPECT_EQ(d.quant.offset, -128.0f);
  EXPECT_EQ(d.quant.delta, 0.5f);
  EXPECT_EQ(d.quant.min, -1.0f);
  EXPECT_EQ(record_.mem.size, 4032u);
  EXPECT_NE(record_.mem.npu_address, 0u);
  EXPECT_EQ(npu_sim_mapped_buffers(), 1u);
}

TEST_F(BridgeTest, PlainLayoutsAndTheQuantisationKinds) {
  // C innermost with a left pad on W, then H, then N.
  const zor_nn_data_layout plain = {{3, 0, 8, 8}, {2, 1, 5, 7}, {1, 0, 3, 3}};
  // The layout holds 8 * 7 * 3 = 168 elements. Only TF16 doubles the bytes to 336, and its element
  // size of 2 appears on the innermost record alone; strides stay in elements.
  const struct {
    zor_nn_quant_type kind;
    uint32_t type;
    uint32_t channel_size;
    uint32_t bytes;
  } cases[] = {{ZOR_NN_QUANT_TF8, 1, 1, 168},        {ZOR_NN_QUANT_TF16, 6, 2, 336},
               {ZOR_NN_QUANT_TF32, 5, 1, 168},       {ZOR_NN_QUANT_QMN8, 2, 1, 168},
               {ZOR_NN_QUANT_QMN16, 3, 1, 168},      {ZOR_NN_QUANT_TF64, 0, 1, 168},
               {ZOR_NN_QUANT_TF8_PerChan, 0, 1, 168}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto t = tensor({1, 3, 5, 8}, plain, c.bytes, c.kind);
    _npu_buffer_v2_t r{};
    r.mem.size = c.bytes;
    ASSERT_EQ(translate_tensor_to_buffer(t.get(), &r), 0);
    EXPECT_EQ(r.desc.dims[0].dimtype, 2u);
    EXPECT_EQ(r.desc.dims[0].stride, 1u);
    EXPECT_EQ(r.desc.dims[0].element_size, c.channel_size);
    EXPECT_EQ(r.desc.dims[1].dimtype, 0u);
    EXPECT_EQ(r.desc.dims[1].stride, 8u);
    EXPECT_EQ(r.desc.dims[1].padding, 1u);  // 7 - 1 - 5
    EXPECT_EQ(r.desc.dims[1].element_size, 1u);
    EXPECT_EQ(r.desc.dims[2].stride, 56u);
    EXPECT_EQ(r.desc.quant.type, c.type);
    // These two kinds carry offset and scale in the fixed-point fields, and delta must stay 0.
    if (c.type == 2 || c.type == 3) {
      EXPECT_EQ(r.desc.quant.fxp_offset, -128);
      EXPECT_EQ(r.desc.quant.fxp_scale, 0.5f);
      EXPECT_EQ(r.desc.quant.delta, 0.0f);
    }
    // r is local to the loop, so TearDown cannot release it.
    npu_free_memory(&r.mem);
  }
}

// The last case is one byte short of the 4032 that kBlocked describes. The others have an
// unsupported order, too few levels or a level with an unknown dimension.
TEST_F(BridgeTest, RefusedLayoutsTakeNoMemory) {
  const struct {
    const char* what;
    zor_nn_data_layout layout;
    uint32_t size;
    const char* logged;
  } cases[] = {
      {"W first",
       {{2, 0, 9, 9}, {3, 0, 32, 32}, {3, 0, 2, 2}, {1, 0, 7, 7}},
       4032,
       "Unsupported buffer dimension order detected at index: 0 - 2 3"},
      {"H before the outer C",
       {{3, 0, 32, 32}, {2, 0, 9, 9}, {1, 0, 7, 7}, {3, 0, 2, 2}},
       4032,
       "Unsupported buffer dimension order detected at index: 2 - 1 3"},
      {"two records", {{3, 0, 40, 40}, {2, 0, 63, 63}}, 4032, nullptr},
      {"a level of no dimension", {{3, 0, 40, 40}, {4, 0, 9, 9}, {1, 0, 7, 7}}, 4032, nullptr},
      {"storage smaller than described", kBlocked, 4031,
       "Calculated buffer size 4032 is greater than compiler size = 4031"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    npu_sim_clear_log();
    const counters before;
    auto t = tensor({1, 7, 9, 40}, c.layout, c.size);
    _npu_buffer_v2_t r{};
    EXPECT_EQ(translate_tensor_to_buffer(t.get(), &r), 5);
    // A null entry means that only the status and the counters are checked.
    if (c.logged != nullptr) {
      EXPECT_TRUE(sim_logged(c.logged));
    }
    // The counters must match even though the call failed, so no mapping or memory may remain
    // behind.
    before.expect_same_now();
  }
  EXPECT_EQ(translate_tensor_to_buffer(nullptr, &record_), 5);
}

TEST_F(BridgeTest, IoItemsBecomeRecordsByDirectionAndAFailureKeepsNothing) {
  // The layout needs 4032 bytes in all three. The larger sizes of b and c tell the records apart
  // and show that a record keeps the tensor's storage size, not the calculated one.
  auto a = tensor({1, 7, 9, 40}, kBlocked, 4032);
  auto b = tensor({1, 7, 9, 40}, kBlocked, 4096);
  auto c = tensor({1, 7, 9, 40}, kBlocked, 5000);
  zor_nn_io_info io;
  io.items.resize(3);
  io.items[0].is_input = true;
  io.items[0].tensor = a.get();
  io.items[0].tensor_id = 31;
  io.items[1].tensor = b.get();
  io.items[1].tensor_id = 32;
  io.items[2].is_input = true;
  io.items[2].tensor = c.get();
  io.items[2].tensor_id = 33;
  unsigned in = 0, out = 0;
  _npu_buffer_v2_t* ins = nullptr;
  _npu_buffer_v2_t* outs = nullptr;
  const counters before;
  ASSERT_EQ(convert_io_obj(io, &in, &ins, &out, &outs), 0);
  ASSERT_EQ(in, 2u);
  ASSERT_EQ(out, 1u);
  // Items keep their list order within each direction: 31 and 33 are inputs, with output 32
  // between them.
  EXPECT_EQ(ins[0].desc.BufferID, 31u);
  EXPECT_EQ(ins[1].desc.BufferID, 33u);
  EXPECT_EQ(ins[1].mem.size, 5000u);
  EXPECT_EQ(outs[0].desc.BufferID, 32u);
  // The caller owns both levels. The memory behind each record goes first, because the arrays
  // freed next hold the addresses.
  for (_npu_buffer_v2_t* r : {&ins[0], &ins[1], &outs[0]}) npu_free_memory(&r->mem);
  os_mem_free(ins);
  os_mem_free(outs);
  before.expect_same_now();

  // The last item fails after both others took memory.
  c->storage().layout = {{2, 0, 9, 9}, {3, 0, 32, 32}, {3, 0, 2, 2}, {1, 0, 7, 7}};
  // ins and outs still hold the freed pointers from the first call, so finding null proves that
  // the failing call resets them.
  EXPECT_EQ(convert_io_obj(io, &in, &ins, &out, &outs), 5);
  EXPECT_EQ(ins, nullptr);
  EXPECT_EQ(outs, nullptr);
  before.expect_same_now();
}

TEST(BridgeStatus, CompilerStatusesBecomeDriverStatuses) {
  // Indexed by compiler status. Only 0, 1, 2 and 7 have a counterpart of their own; the rest, and
  // the negative value below, become a general failure.
  const npu_sts_t expect[] = {NPU_STS_SUCCESS, NPU_STS_NO_MEMORY,        NPU_STS_NOT_SUPPORTED,
                              NPU_STS_FAILURE, NPU_STS_FAILURE,          NPU_STS_FAILURE,
                              NPU_STS_FAILURE, NPU_STS_RESULT_NOT_READY, NPU_STS_FAILURE,
                              NPU_STS_FAILURE, NPU_STS_FAILURE,          NPU_STS_FAILURE,
                              NPU_STS_FAILURE, NPU_STS_FAILURE};
  for (int s = 0; s < 14; ++s) EXPECT_EQ(convert_zor_err(s), expect[s]) << s;
  EXPECT_EQ(convert_zor_err(-1), NPU_STS_FAILURE);
}

// The map is rewritten in place: each node id becomes the index of the last descriptor with that
// id. An id without a descriptor becomes 0, as 5 does, and 0xFFFFFFFF is left alone.
TEST(BridgeStatus, StatisticsMapUsesOnlyThisCallsDescriptors) {
  _npu_layer_descriptor_t first[3] = {};
  first[0].node_id = 7;
  first[1].node_id = 8;
  first[2].node_id = 7;  // a later equal id wins
  unsigned map[4] = {7, 8, 0xFFFFFFFFu, 5};
  remap_stat_lut(3, first, 4, map);
  EXPECT_EQ(map[0], 2u);
  EXPECT_EQ(map[1], 1u);
  EXPECT_EQ(map[2], 0xFFFFFFFFu);
  EXPECT_EQ(map[3], 0u);
  // A second network's layers are not sent to the first network's indexes.
  _npu_layer_descriptor_t second[1] = {};
  second[0].node_id = 9;
  // Node 8 had index 1 in the first call. It must now give 0, which shows that nothing carries
  // over between calls.
  unsigned again[2] = {8, 9};
  remap_stat_lut(1, second, 2, again);
  EXPECT_EQ(again[0], 0u);
  EXPECT_EQ(again[1], 0u);
  // An empty descriptor list and a null map must both be accepted; returning at all is the test.
  remap_stat_lut(0, nullptr, 2, again);
  remap_stat_lut(1, second, 2, nullptr);
}

TEST(BridgeStatus, CompilerVersion) { EXPECT_EQ(get_nnc_compiler_version(), 0x01060108u); }

// The road through the real compiler, as far as the tree compiles.
class CompileRoadTest : public net_test::network_test {};

// The cases stop the load at different stages, told apart by the logged text. The counters must be
// unchanged after each of them, however far the load got.
TEST_F(CompileRoadTest, RefusalsBeforeAndAfterTheCompilerExists) {
  compile_test::model m = compile_test::small_network();
  ASSERT_FALSE(m.blob.empty());
  compile_test::model unsupported = compile_test::small_network(8, 8, 8, ZOR_NN_OP_SOFTMAX);
  std::vector<uint8_t> broken = m.blob;
  // Flipping the bits of one byte in a copy keeps m.blob intact for the cases that need a valid
  // one.
  broken[8] ^= 0xFF;  // total size
  const counters before;
  const struct {
    const char* what;
    compile_test::model* model;
    const std::vector<uint8_t>* blob;
    uint32_t descriptors;
    npu_sts_t status;
    const char* logged;
  } cases[] = {
      {"no descriptors", &m, &m.blob, 0, NPU_STS_FAILURE, "translate_layer_desc -1002\n"},
      {"a broken blob", &m, &broken, 2, NPU_STS_FAILURE, "get_graph error\n"},
      {"the second convolution's weights not described", &m, &m.blob, 2, NPU_STS_FAILURE,
       "partition init error 5\n"},
      {"a node the accelerator cannot run", &unsupported, &unsupported.blob, 3,
       NPU_STS_NOT_SUPPORTED, "graph not supported\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    npu_sim_clear_log();
    // The request comes from the case's model; then the blob and descriptor count are replaced, so
    // one model serves several faults.
    npu_load_network_param_t r = c.model->request();
    r.model = const_cast<uint8_t*>(c.blob->data());
    r.num_layer_descriptors = c.descriptors;
    uint32_t handle = 0;
    EXPECT_EQ(npu_load_network(&r, &handle), c.status);
    EXPECT_TRUE(sim_logged(c.logged));
    // A refused load still writes both the error line and the statistics line, whatever stage it
    // reached.
    EXPECT_TRUE(sim_logged("npu_handle_blob_v2: Error: "));
    EXPECT_TRUE(sim_logged("* NPU_Stats: npu_compile_get_objs(): "));
    before.expect_same_now();
  }
  // The log is cleared at the start of each case, so this looks only at the last one, the network
  // with the softmax node.
  EXPECT_TRUE(sim_logged("compiler error: number of supported graph 0\n"));
}

TEST_F(CompileRoadTest, CompressionFollowsTheLoadFlags) {
  compile_test::model m = compile_test::small_network();
  for (uint32_t flags : {0u, NPU_LOAD_FLAG_NO_COMPRESSION}) {
    SCOPED_TRACE(flags);
    npu_sim_clear_log();
    npu_load_network_param_t r = m.request(flags);
    uint32_t handle = 0;
    // The status is ignored on purpose: the test only needs the load to get as far as logging its
    // compression choice.
    npu_load_network(&r, &handle);
    // Comparing for equality checks both directions: the expected message must be present and the
    // opposite one absent.
    EXPECT_EQ(sim_logged("compression enabled\n"), flags == 0);
    EXPECT_EQ(sim_logged("compression disabled"), flags != 0);
  }
}

}  // namespace
