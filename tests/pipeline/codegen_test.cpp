/*
 * Compiles small chains of layers with a fake target and a fake allocator, then examines the
 * object bytes, the statuses and the log of code generation. The behaviours map, keyed by node
 * name, decides what sizes a layer asks for and where it fails or throws; it survives from one
 * compile to the next, so loops clear it first. Bytes are read back from the fake buffers,
 * compared between compiles and handed to the host-side reader. The last test takes the fixed-size
 * stream buffer on its own.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "../graph/compiler_log_capture.h"
#include "host_ubo.h"
#include "pipeline_fixture.h"
#include "zor_nn_mem_buf.h"
#include "zor_nn_status.h"

namespace {

// input -> l0 -> ... -> l(n-1) -> output
struct layers {
  small_graph s;
  std::vector<zor_nn_node_base*> nodes;
  explicit layers(int n) {
    zor_nn_node_base* prev = s.input("in", {1, 4, 4, 8});
    for (int i = 0; i < n; ++i) {
      prev = s.op(ZOR_NN_OP_MAXPOOL, "l" + std::to_string(i), {prev}, {1, 4, 4, 8},
                  ZOR_NN_DATA_UINT8, small_graph::tf8(), static_cast<unsigned int>(10 + i));
      nodes.push_back(prev);
    }
    s.output("out", prev, 5);
  }
};

// allocator is declared before c, so it is destroyed after the compiler that was initialised with
// it.
struct codegen : testing::Test {
  fake_allocator allocator;
  test_compiler c;
  void SetUp() override { ASSERT_EQ(ZOR_NN_OK, c.init(allocator)); }
  unsigned int compile(layers& g, std::string* log = nullptr) {
    unsigned int r = 0;
    const std::string text = compiler_log_of([&] { r = c.compile(*g.s.g); });
    if (log != nullptr) *log = text;
    return r;
  }
  // Returns a copy cut to the item's size, which stays valid when the next compile replaces the
  // buffers; empty when there is no object item.
  std::vector<uint8_t> object() {
    for (const zor_nn_bin_item_info& i : c.get_bin_info().items) {
      if (i.type == ZOR_NN_BIN_UBO) {
        const fake_buffer* b = static_cast<const fake_buffer*>(i.buffer);
        return std::vector<uint8_t>(b->bytes.begin(), b->bytes.begin() + i.size);
      }
    }
    return {};
  }
};

TEST_F(codegen, ObjectItemFollowsTheBuffersAndTheDriverReadsIt) {
  layers g(2);
  // Static and dynamic sizes above 0 give the network and intermediate items, which puts the
  // object third.
  c.behaviours["l0"].static_size = 4096;
  c.behaviours["l0"].dynamic_size = 1024;
  ASSERT_EQ(ZOR_NN_OK, compile(g));
  const std::vector<zor_nn_bin_item_info>& bins = c.get_bin_info().items;
  ASSERT_EQ(3u, bins.size());
  EXPECT_EQ(ZOR_NN_BIN_NETWORK, bins[0].type);
  EXPECT_EQ(ZOR_NN_BIN_INTERMEDIATE, bins[1].type);
  EXPECT_EQ(ZOR_NN_BIN_UBO, bins[2].type);
  EXPECT_EQ(0, bins[2].buffer_id);
  EXPECT_EQ(4096u, allocator.alignments.back());
  EXPECT_EQ(2u, static_cast<fake_buffer*>(bins[2].buffer)->flags);
  EXPECT_EQ(1, static_cast<fake_buffer*>(bins[2].buffer)->completes);
  EXPECT_EQ(2u, c.get_property(ZOR_NN_COMPILE_LAYER_COUNT));

  std::vector<uint8_t> bytes = object();
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(0, host_ubo_verify_header(bytes.data()));
  host_ubo_container_t container;
  EXPECT_EQ(0,
            host_ubo_init_container(&container, bytes.data(), static_cast<uint32_t>(bytes.size())));
}

TEST_F(codegen, SameGraphSameBytesAndTheGenerationIsReadAsExactlyOne) {
  layers g(3);
  std::vector<std::vector<uint8_t>> objects;
  // 0 twice shows that the output is repeatable, 2 must equal 0, and 1 must differ.
  for (unsigned int generation : {0u, 0u, 2u, 1u}) {
    c.set_property(ZOR_NN_COMPILE_HW_GENERATION, generation);
    ASSERT_EQ(ZOR_NN_OK, compile(g)) << generation;
    objects.push_back(object());
  }
  EXPECT_EQ(objects[0], objects[1]);
  EXPECT_EQ(objects[0], objects[2]);  // 2 is first-generation layout
  EXPECT_NE(objects[0], objects[3]);
}

TEST_F(codegen, OneSelectedLayerIsEmittedAndEveryLayerCounted) {
  layers all(5);
  ASSERT_EQ(ZOR_NN_OK, compile(all));
  const size_t five = object().size();
  c.set_property(ZOR_NN_COMPILE_LAYER_SELECT, 2);
  ASSERT_EQ(ZOR_NN_OK, compile(all));
  EXPECT_EQ(5u, c.get_property(ZOR_NN_COMPILE_LAYER_COUNT));
  const std::vector<uint8_t> selected = object();
  EXPECT_LT(selected.size(), five);
  // The object of one layer alone.
  layers one(1);
  // Ends the selection of layer 2, which would otherwise still hold for a graph with one layer.
  c.set_property(ZOR_NN_COMPILE_LAYER_SELECT, 0xFFFFFFFFu);
  ASSERT_EQ(ZOR_NN_OK, compile(one));
  EXPECT_EQ(object().size(), selected.size());
}

TEST_F(codegen, FailingSubStagesAreLoggedWithTheCombinedStatus) {
  // The code line reports the combined status: a data failure of 8 shows on both lines, a code
  // failure on the second alone.
  struct {
    const char* failing;
    bool data;
    int lines_data, lines_code;
  } cases[] = {{"code", false, 0, 1}, {"data", true, 1, 1}};
  for (const auto& k : cases) {
    layers g(2);
    c.behaviours.clear();
    if (k.data) {
      c.behaviours["l1"].data_status = 8;
    } else {
      c.behaviours["l1"].object_status = 8;
    }
    std::string log;
    EXPECT_EQ(ZOR_NN_ERR_GENERATION, compile(g, &log)) << k.failing;
    EXPECT_EQ(k.lines_data, count_of(log, "Stage data conversion ret = 8")) << k.failing;
    EXPECT_EQ(k.lines_code, count_of(log, "Stage code generation ret = 8")) << k.failing;
    EXPECT_EQ(!k.data, log.find("code generation for node l1 ret = 8") != std::string::npos);
    // Both sub-stages ran to their end.
    EXPECT_EQ(1, c.fake(g.nodes[1])->record.data_calls) << k.failing;
  }
}

TEST_F(codegen, ObjectBufferWithoutAddressIsFreed) {
  layers g(2);
  c.behaviours["l0"].static_size = 16;
  c.behaviours["l0"].dynamic_size = 1024;
  allocator.null_at = 3;  // network, intermediate, object
  EXPECT_EQ(ZOR_NN_ERR_ALLOC, compile(g));
  EXPECT_EQ(2u, c.get_bin_info().items.size());
  // The third allocation returned a buffer with no address, so that one is freed while the two
  // before it stay listed.
  EXPECT_EQ(1, allocator.frees);
  allocator.null_at = 0;
  // Allocations are counted over the allocator's life, hence the earlier count plus 3 for the
  // third of this compile.
  allocator.fail_at = allocator.allocs + 3;
  EXPECT_EQ(ZOR_NN_ERR_ALLOC, compile(g));
  EXPECT_EQ(2u, c.get_bin_info().items.size());
}

TEST_F(codegen, TargetThrowingOnEitherThreadFailsTheStage) {
  for (bool in_data : {true, false}) {
    layers g(2);
    c.behaviours.clear();
    c.behaviours["l0"].throw_in_data = in_data;
    c.behaviours["l0"].throw_in_object = !in_data;
    EXPECT_EQ(ZOR_NN_ERR_ALLOC, compile(g)) << in_data;
    // l1 still gets its one data call although l0 threw, whichever side the exception came from.
    EXPECT_EQ(1, c.fake(g.nodes[1])->record.data_calls) << in_data;
  }
}

TEST(MemBuf, WritesInPlaceAndFailsPastTheEnd) {
  char bytes[8] = {};
  // Only 4 of the 8 bytes belong to the buffer: "abc" fits, then 'd' fills it and 'e' fails the
  // stream, leaving byte 4 at 0.
  zor_nn_mem_buf buf(bytes, 4);
  std::ostream os(&buf);
  os.write("abc", 3);
  EXPECT_TRUE(os.good());
  EXPECT_EQ(3u, buf.written());
  os.write("de", 2);
  EXPECT_FALSE(os.good());
  EXPECT_EQ(std::string("abcd"), std::string(bytes, 4));
  EXPECT_EQ(0, bytes[4]);
}

}  // namespace
