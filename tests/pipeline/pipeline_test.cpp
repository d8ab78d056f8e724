/*
 * Runs whole compilations of a small pooling chain through test_compiler and checks the records,
 * buffers, log and status that come out. A test sets behaviours by node name, or compiler
 * properties, before it calls compile, because the targets are built from the behaviours at that
 * moment. Several tests compile more than once to see what is emptied, freed or handed over
 * between runs. Failures are provoked in target processing or data generation, to see how far the
 * pipeline still gets.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../graph/compiler_log_capture.h"
#include "pipeline_fixture.h"
#include "zor_nn_node_io.h"
#include "zor_nn_status.h"

namespace {

// input -> a -> b -> output, with a second input that feeds nothing.
struct chain {
  small_graph s;
  zor_nn_node_base *in, *unused, *a, *b, *out;
  chain() {
    in = s.input("in", {1, 4, 4, 8}, ZOR_NN_DATA_UINT8, small_graph::tf8(), 1);
    unused = s.input("unused", {1, 4, 4, 8}, ZOR_NN_DATA_UINT8, small_graph::tf8(), 2);
    a = s.op(ZOR_NN_OP_MAXPOOL, "a", {in}, {1, 4, 4, 8}, ZOR_NN_DATA_UINT8, small_graph::tf8(), 10);
    b = s.op(ZOR_NN_OP_MAXPOOL, "b", {a}, {1, 4, 4, 8}, ZOR_NN_DATA_UINT8, small_graph::tf8(), 11);
    out = s.output("out", b, 20);
    // The 7 must come back in b's combined_ids, and the role and value below in the input's io
    // item; the negative value shows that the sign survives.
    b->append_combined_id(7);
    zor_nn_io_prop io;
    io.role = 3;
    io.value = -4;
    in->prop_container().set_io_info(io);
  }
};

struct pipeline : testing::Test {
  // Members die in reverse order, so the compiler goes first, while the allocator and the graph
  // still exist.
  chain g;
  fake_allocator allocator;
  test_compiler c;
  void SetUp() override {
    // The 5000 static bytes lead to a network buffer of 8192, the next multiple of 4096. The
    // dynamic sizes lead to an intermediate buffer of 4096, the larger of the two and not their
    // sum of 6144.
    c.behaviours["a"].static_size = 5000;
    c.behaviours["a"].dynamic_size = 4096;
    c.behaviours["b"].dynamic_size = 2048;
    ASSERT_EQ(ZOR_NN_OK, c.init(allocator));
  }
  unsigned int compile(std::string* log = nullptr) {
    unsigned int r = 0;
    const std::string text = compiler_log_of([&] { r = c.compile(*g.s.g); }, 3);
    if (log != nullptr) *log = text;
    return r;
  }
};

TEST_F(pipeline, RecordsOfACompilation) {
  ASSERT_EQ(ZOR_NN_OK, compile());
  const zor_nn_bin_info& bins = c.get_bin_info();
  ASSERT_GE(bins.items.size(), 2u);
  EXPECT_EQ(ZOR_NN_BIN_NETWORK, bins.items[0].type);
  EXPECT_EQ(8192u, bins.items[0].size);
  EXPECT_EQ(ZOR_NN_BIN_INTERMEDIATE, bins.items[1].type);
  EXPECT_EQ(4096u, bins.items[1].size);

  std::vector<zor_nn_io_item_info> ios;
  ASSERT_EQ(ZOR_NN_OK, c.get_object(ZOR_NN_OBJ_IO, &ios));
  ASSERT_EQ(2u, ios.size());  // the input without consumer has no item
  EXPECT_TRUE(ios[0].is_input);
  EXPECT_EQ(3u, ios[0].io_role);
  EXPECT_EQ(-4, ios[0].io_value);
  EXPECT_EQ(1u, ios[0].node_id);
  EXPECT_EQ(small_graph::out_tensor(g.in), ios[0].tensor);
  EXPECT_EQ(ios[0].tensor->id(), ios[0].tensor_id);
  EXPECT_EQ(1u, ios[0].batch);
  EXPECT_FALSE(ios[1].is_input);
  EXPECT_EQ(20u, ios[1].node_id);

  std::vector<zor_nn_exe_sequence_item_info> sequence;
  ASSERT_EQ(ZOR_NN_OK, c.get_object(ZOR_NN_OBJ_EXE_SEQUENCE, &sequence));
  // Just a and b are executed; the inputs and the output have no entry.
  ASSERT_EQ(2u, sequence.size());
  EXPECT_EQ("a", sequence[0].name);
  EXPECT_EQ(11u, sequence[1].id);
  EXPECT_EQ(ZOR_NN_OP_MAXPOOL, sequence[1].op_type);
  EXPECT_EQ(std::vector<uint32_t>{7}, sequence[1].combined_ids);

  std::vector<zor_nn_intermediate_item_info> intermediates;
  ASSERT_EQ(ZOR_NN_OK, c.get_object(ZOR_NN_OBJ_INTERMEDIATE, &intermediates));
  ASSERT_EQ(2u, intermediates.size());
  EXPECT_EQ(std::vector<zor_nn_tensor*>{small_graph::out_tensor(g.b)}, intermediates[1].tensors);

  zor_nn_config_info config;
  ASSERT_EQ(ZOR_NN_OK, c.get_model_config(config));
  // Configs and macc counts stay empty because their properties were not set; the tests below set
  // them.
  EXPECT_TRUE(config.configs.empty());
  EXPECT_TRUE(c.get_macc_info().items.empty());
}

TEST_F(pipeline, LayersWithoutKernelAreListedButNotExecuted) {
  // A layer without code keeps its intermediate record but drops out of the execution sequence and
  // the configs.
  c.behaviours["a"].code = false;
  c.set_property(ZOR_NN_COMPILE_CONFIG, 1);
  ASSERT_EQ(ZOR_NN_OK, compile());
  EXPECT_EQ(2u, c.get_intermediate_info().items.size());
  ASSERT_EQ(1u, c.get_exe_sequence_info().items.size());
  EXPECT_EQ("b", c.get_exe_sequence_info().items[0].name);
  zor_nn_config_info config;
  c.get_model_config(config);
  EXPECT_EQ(std::vector<std::string>{"config b"}, config.configs);
}

TEST_F(pipeline, CompilingTwiceGivesTheSameRecordsAndFreesTheFirstBuffers) {
  ASSERT_EQ(ZOR_NN_OK, compile());
  const size_t bins = c.get_bin_info().items.size();
  // This has to be a copy, because the second compile refills the record.
  const std::vector<zor_nn_exe_sequence_item_info> first = c.get_exe_sequence_info().items;
  const int allocs = allocator.allocs;
  ASSERT_EQ(ZOR_NN_OK, compile());
  EXPECT_EQ(bins, c.get_bin_info().items.size());
  ASSERT_EQ(first.size(), c.get_exe_sequence_info().items.size());
  for (size_t i = 0; i < first.size(); ++i)
    EXPECT_EQ(first[i].name, c.get_exe_sequence_info().items[i].name);
  // With n allocations per compile, the n of the first run are freed and the n of the second are
  // still alive.
  EXPECT_EQ(allocs, allocator.frees);
  EXPECT_EQ(static_cast<size_t>(allocs), allocator.live.size());
}

TEST_F(pipeline, BuffersHandedOutBelongToTheCaller) {
  ASSERT_EQ(ZOR_NN_OK, compile());
  std::vector<zor_nn_bin_item_info> bins;
  // Handing out the bins passes on ownership, so the next compile frees nothing. The buffers stay
  // in the allocator's live list, and its destructor deletes them.
  ASSERT_EQ(ZOR_NN_OK, c.get_object(ZOR_NN_OBJ_BIN, &bins));
  ASSERT_EQ(c.get_bin_info().items.size(), bins.size());
  // CPU access to the network buffer has ended; the intermediate buffer was not touched.
  EXPECT_EQ(1, static_cast<fake_buffer*>(bins[0].buffer)->completes);
  EXPECT_EQ(0, static_cast<fake_buffer*>(bins[1].buffer)->completes);
  ASSERT_EQ(ZOR_NN_OK, compile());
  EXPECT_EQ(0, allocator.frees);
  // Without get_object(0) the next compile frees them.
  ASSERT_EQ(ZOR_NN_OK, compile());
  // These are the buffers of the second compile, which made as many as the first.
  EXPECT_EQ(static_cast<int>(bins.size()), allocator.frees);
}

TEST_F(pipeline, MaccCountsFollowTheNodeOrder) {
  // A 2 x 2 window over an output of 4 x 4 x 8 counts 2 * 2 * 8 * 4 * 4 = 512 per pool, 1024 for
  // both. A total of 2048 would mean that the second compile added to the first.
  for (zor_nn_node_base* pool : {g.a, g.b}) pool->prop_container().set_pooling({1, 2, 2, 1});
  c.set_property(ZOR_NN_COMPILE_MACC, 1);
  ASSERT_EQ(ZOR_NN_OK, compile());
  ASSERT_EQ(ZOR_NN_OK, compile());
  const zor_nn_macc_info& macc = c.get_macc_info();
  // Each compile empties the record first; the order lists both inputs, a, b and the output.
  ASSERT_EQ(5u, macc.items.size());
  EXPECT_EQ(2u * 2 * 2 * 8 * 4 * 4, macc.total);
  EXPECT_EQ("a", macc.items[1].name);
  EXPECT_EQ(uint64_t{2 * 2 * 8 * 4 * 4}, macc.items[1].count);
}

TEST_F(pipeline, FailingStageStopsThePipelineAfterItsLine) {
  // do_process returns 2, yet the log shows 7: that is the answer b gives when planning asks for
  // its sizes.
  c.behaviours["b"].process_status = 2;  // sizes are refused by a failed target
  std::string log;
  EXPECT_EQ(ZOR_NN_ERR_NOT_READY, compile(&log));
  for (const char* stage : {"inference shape", "graph transformation", "graph sorting",
                            "graph validation", "dlbc planning", "target optimization"}) {
    EXPECT_NE(std::string::npos, log.find(std::string("Compiling ") + stage + " ret = 0")) << stage;
  }
  EXPECT_NE(std::string::npos, log.find("Compiling b = 7"));
  EXPECT_NE(std::string::npos, log.find("Compiling memory planning ret = 7"));
  // The stage after the failure must leave no line, while the timing lines appear for a failed
  // compile too.
  EXPECT_EQ(std::string::npos, log.find("Compiling data & code combined"));
  EXPECT_NE(std::string::npos, log.find("Time Take: "));
  EXPECT_NE(std::string::npos, log.find("ms (======Total Compilation======)\n")) << log;
  EXPECT_NE(std::string::npos, log.find("ms (target optimization)\n")) << log;
}

TEST_F(pipeline, DataConversionRunsEveryTaskAndOrsTheirStatuses) {
  // 8 and 5 share no bit, so the logged 8 | 5 = 13 shows that both statuses arrived and that
  // neither failure kept the other task from running.
  c.behaviours["a"].data_status = 8;
  c.behaviours["b"].data_status = 5;
  std::string log;
  EXPECT_EQ(ZOR_NN_ERR_NO_KERNEL, compile(&log));
  EXPECT_EQ(1, c.fake(g.a)->record.data_calls);
  EXPECT_EQ(1, c.fake(g.b)->record.data_calls);
  EXPECT_NE(std::string::npos, log.find("Stage data conversion ret = 13"));
}

// Memory planning leaves a converted tensor's bytes to its conversion and zeroes the rest of the
// buffer; a conversion that fails or throws has its tensor zeroed after it, so no byte keeps what
// the allocator's memory held (0xEE) or what the failed conversion had written.
TEST_F(pipeline, NetworkBufferHoldsConvertedBytesAndZeroElsewhere) {
  struct {
    unsigned int data_status;
    bool throws;
    unsigned int status;
    uint8_t converted;
  } cases[] = {{0, false, 0, 0x5A}, {8, false, 8, 0}, {0, true, 1, 0}};
  // The cases share one fixture, so each sets all three fields again; compile then builds fresh
  // targets from them.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.status);
    c.behaviours["a"].converted_size = 3000;
    c.behaviours["a"].data_status = k.data_status;
    c.behaviours["a"].throw_in_data = k.throws;
    EXPECT_EQ(k.status, compile());
    const zor_nn_bin_info& bins = c.get_bin_info();
    ASSERT_FALSE(bins.items.empty());
    ASSERT_EQ(ZOR_NN_BIN_NETWORK, bins.items[0].type);
    // The reference is good until the next compile frees the buffer.
    const std::vector<uint8_t>& bytes = static_cast<fake_buffer*>(bins.items[0].buffer)->bytes;
    ASSERT_EQ(8192u, bins.items[0].size);
    // The tensor of a covers bytes 0 to 2999. The other 5192 must be zero, including the rest of
    // a's own 5000 static bytes.
    EXPECT_EQ(3000, std::count(bytes.begin(), bytes.begin() + 3000, k.converted));
    EXPECT_EQ(8192 - 3000, std::count(bytes.begin() + 3000, bytes.begin() + 8192, 0));
  }
}

TEST_F(pipeline, TargetThrowingInADataWorkerFailsTheStage) {
  // The bad_alloc has to come out of compile as a status, and b's conversion still runs.
  c.behaviours["a"].throw_in_data = true;
  EXPECT_EQ(ZOR_NN_ERR_ALLOC, compile());
  EXPECT_EQ(1, c.fake(g.b)->record.data_calls);
}

}  // namespace
