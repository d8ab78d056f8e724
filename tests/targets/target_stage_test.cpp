/*
 * Drives the compile stage that gives each graph node a target and has it lowered. select_target()
 * maps a node to a kind of target, handle_node() creates and stores it, and compile() walks the
 * prepared order, doing this and the processing for each node. The stage reads its settings from
 * the compiler's properties and publishes the candidate count there, while alignment and hardware
 * version live in process-wide variables. A traversal order has to exist before compile(), and it
 * must be built again once nodes are added.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../graph/compiler_log_capture.h"
#include "npu_hw.h"
#include "npu_lut_param.h"
#include "target_fixture.h"
#include "zor_nn_compiler_target.h"
#include "zor_nn_graph_traverser_dftop.h"
#include "zor_nn_status.h"
#include "zor_nn_target_concat.h"
#include "zor_nn_target_io.h"

namespace {

struct stage_case {
  small_graph s;
  fake_internal internal;
  // Holds on to the compiler declared above it, so that member must be built first and destroyed
  // last.
  zor_nn_compiler_target stage{internal};
  // Builds the order from the graph as it stands now, so call it after adding nodes. The previous
  // order is freed first. A failed assertion here leaves this helper but does not stop the calling
  // test.
  void order() {
    delete internal.order;
    internal.order =
        new zor_nn_graph_traverser_dftop(*s.g, TRAVERSE_OP | TRAVERSE_INPUT | TRAVERSE_OUTPUT);
    ASSERT_EQ(ZOR_NN_OK, internal.order->init());
  }
  unsigned int compile() { return stage.compile(*s.g); }
};

TEST(TargetStage, TargetKindByOpType) {
  struct {
    zor_nn_node_type type;
    zor_nn_op_type op;
    bool custom;
    unsigned int status;
    zor_nn_target_kind kind;
  } cases[] = {
      {ZOR_NN_NODE_INPUT, ZOR_NN_OP_NOP, false, ZOR_NN_OK, ZOR_NN_TARGET_KIND_IO},
      {ZOR_NN_NODE_OUTPUT, ZOR_NN_OP_NOP, false, ZOR_NN_OK, ZOR_NN_TARGET_KIND_IO},
      {ZOR_NN_NODE_OP, ZOR_NN_OP_NOP, false, ZOR_NN_ERR_NOT_SUPPORTED, ZOR_NN_TARGET_KIND_NONE},
      {ZOR_NN_NODE_OP, ZOR_NN_OP_CONV2D, false, ZOR_NN_OK, ZOR_NN_TARGET_KIND_CONV2D},
      {ZOR_NN_NODE_OP, ZOR_NN_OP_FULLY_CONNECTED, false, ZOR_NN_OK, ZOR_NN_TARGET_KIND_CONV2D},
      {ZOR_NN_NODE_OP, ZOR_NN_OP_DEPTHWISE_CONV2D, false, ZOR_NN_OK,
       ZOR_NN_TARGET_KIND_DEPTHWISE_CONV},
      {ZOR_NN_NODE_OP, ZOR_NN_OP_DEPTHWISE_DECONV, false, ZOR_NN_OK, ZOR_NN_TARGET_KIND_DECONV},
      {ZOR_NN_NODE_OP, ZOR_NN_OP_MAXPOOL, false, ZOR_NN_OK, ZOR_NN_TARGET_KIND_POOL},
      {ZOR_NN_NODE_OP, ZOR_NN_OP_CONCAT, false, ZOR_NN_OK, ZOR_NN_TARGET_KIND_CONCAT},
      {ZOR_NN_NODE_OP, ZOR_NN_OP_ELEMENTWISE_SUB, false, ZOR_NN_OK,
       ZOR_NN_TARGET_KIND_ELEMENTWISE_OP},
      {ZOR_NN_NODE_OP, ZOR_NN_OP_ELEMENTWISE_MUL, false, ZOR_NN_OK,
       ZOR_NN_TARGET_KIND_ELEMENTWISE_MUL},
      {ZOR_NN_NODE_OP, ZOR_NN_OP_RESIZE_NEAREST_NEIGHBOR, false, ZOR_NN_OK,
       ZOR_NN_TARGET_KIND_RESIZE},
      {ZOR_NN_NODE_OP, ZOR_NN_OP_PRELU, false, ZOR_NN_OK, ZOR_NN_TARGET_KIND_PRELU},
      {ZOR_NN_NODE_OP, ZOR_NN_OP_RESHAPE, false, ZOR_NN_ERR_NOT_SUPPORTED, ZOR_NN_TARGET_KIND_NONE},
      {ZOR_NN_NODE_OP, ZOR_NN_OP_RESHAPE, true, ZOR_NN_OK, ZOR_NN_TARGET_KIND_CUSTOM},
  };
  // The reshape rows differ in the custom set alone: without an entry there the operation has no
  // target, with one it becomes a custom target.
  for (const auto& k : cases) {
    small_graph s;
    fake_internal internal;
    if (k.custom) internal.custom.insert(k.op);
    zor_nn_node_base* n = s.node(k.type, k.op, "n", 1);
    // Starts as IO, so refused rows show that the kind is reset to NONE and not left as it was.
    zor_nn_target_kind kind = ZOR_NN_TARGET_KIND_IO;
    EXPECT_EQ(k.status, zor_nn_compiler_target::select_target(*n, internal, kind)) << k.op;
    EXPECT_EQ(k.kind, kind) << k.op;
  }
}

// The separate average-pool target is needed when padded places must not count and there are some.
// A 3 x 3 window at stride 1 with SAME padding reaches past the 8 x 8 input, so the divisor
// changes at the borders. VALID padding never leaves the input, and with padding included the
// divisor is 9 throughout.
TEST(TargetStage, AveragePoolWithoutPaddedEdgesIsAPlainPool) {
  struct {
    bool include_padding;
    zor_nn_padding_type padding;
    zor_nn_target_kind kind;
  } cases[] = {
      {true, ZOR_NN_PADDING_SAME, ZOR_NN_TARGET_KIND_POOL},
      {false, ZOR_NN_PADDING_VALID, ZOR_NN_TARGET_KIND_POOL},
      {false, ZOR_NN_PADDING_SAME, ZOR_NN_TARGET_KIND_AVGPOOL},
  };
  for (const auto& k : cases) {
    small_graph s;
    fake_internal internal;
    zor_nn_node_base* in = s.input("in", {1, 8, 8, 16});
    zor_nn_node_base* n = s.op(ZOR_NN_OP_AVGPOOL, "avg", {in}, {1, 8, 8, 16});
    zor_nn_prop_container& p = n->prop_container();
    p.set_include_padding(k.include_padding);
    p.set_pooling({1, 3, 3, 1});
    p.set_stride({1, 1, 1, 1});
    zor_nn_padding padding;
    padding.type = k.padding;
    p.set_padding(padding);
    zor_nn_target_kind kind = ZOR_NN_TARGET_KIND_NONE;
    EXPECT_EQ(ZOR_NN_OK, zor_nn_compiler_target::select_target(*n, internal, kind));
    EXPECT_EQ(k.kind, kind) << k.padding;
  }
  small_graph s;
  fake_internal internal;
  zor_nn_node_base* lone = s.node(ZOR_NN_NODE_OP, ZOR_NN_OP_AVGPOOL, "lone", 1);
  lone->prop_container().set_include_padding(false);
  zor_nn_target_kind kind;
  // With padding excluded the choice depends on the input's size, and this node has no input to
  // measure.
  EXPECT_EQ(ZOR_NN_ERR_INVALID, zor_nn_compiler_target::select_target(*lone, internal, kind));
}

TEST(TargetStage, XTilingStopsAtOutputsAndWholeRowConsumers) {
  small_graph s;
  zor_nn_node_base* in = s.input("in", {1, 4, 4, 8});
  zor_nn_node_base* a = s.op(ZOR_NN_OP_MAXPOOL, "a", {in}, {1, 4, 4, 8});
  zor_nn_node_base* b = s.op(ZOR_NN_OP_MAXPOOL, "b", {a}, {1, 4, 4, 8});
  // Takes a both directly and through b, so a has two consumers, of which one works on whole rows.
  // That one is enough to rule out tiling.
  zor_nn_node_base* add = s.op(ZOR_NN_OP_ELEMENTWISE_ADD, "add", {b, a}, {1, 4, 4, 8});
  zor_nn_node_base* c = s.op(ZOR_NN_OP_MAXPOOL, "c", {add}, {1, 4, 4, 8});
  s.output("out", c);
  EXPECT_TRUE(zor_nn_compiler_target::is_xtiling_possible(in));
  EXPECT_FALSE(zor_nn_compiler_target::is_xtiling_possible(a));  // feeds the add
  EXPECT_FALSE(zor_nn_compiler_target::is_xtiling_possible(b));
  EXPECT_TRUE(zor_nn_compiler_target::is_xtiling_possible(add));
  EXPECT_FALSE(zor_nn_compiler_target::is_xtiling_possible(c));  // feeds the output
  zor_nn_node_base* leaf = s.op(ZOR_NN_OP_MAXPOOL, "leaf", {c}, {1, 4, 4, 8});
  // With no consumer at all there is nothing to stop the tiling.
  EXPECT_TRUE(zor_nn_compiler_target::is_xtiling_possible(leaf));
}

TEST(TargetStage, CompileWithoutOrderEmptyOrderAndIoOnly) {
  stage_case c;
  ASSERT_EQ(ZOR_NN_OK, c.stage.init());
  EXPECT_EQ(ZOR_NN_ERR_INVALID, c.compile());  // no order
  c.order();
  // A stale count of 9 shows that even a compile over an empty order publishes its own result, 0.
  c.internal.props[ZOR_NN_COMPILE_CANDIDATE_COUNT] = 9;
  EXPECT_EQ(ZOR_NN_OK, c.compile());
  EXPECT_EQ(0u, c.internal.props[ZOR_NN_COMPILE_CANDIDATE_COUNT]);

  zor_nn_node_base* in = c.s.input("in", {1, 4, 4, 8});
  zor_nn_node_base* out = c.s.output("out", in);
  // The earlier order was built over an empty graph and does not hold the two new nodes.
  c.order();
  c.internal.props[ZOR_NN_COMPILE_CANDIDATE_COUNT] = 9;
  EXPECT_EQ(ZOR_NN_OK, c.compile());
  EXPECT_EQ(0u, c.internal.props[ZOR_NN_COMPILE_CANDIDATE_COUNT]);
  ASSERT_NE(nullptr, dynamic_cast<zor_nn_target_io*>(c.stage.get_target(in)));
  // compile() takes a target through to DONE, while handle_node() alone leaves it at NEW, as the
  // check below shows.
  EXPECT_EQ(ZOR_NN_TARGET_DONE, c.stage.get_target(out)->status());
  // A second handling replaces the target (the old one is freed).
  EXPECT_EQ(ZOR_NN_OK, c.stage.handle_node(in));
  EXPECT_EQ(ZOR_NN_TARGET_NEW, c.stage.get_target(in)->status());
  EXPECT_EQ(ZOR_NN_OK, c.stage.cleanup());
  // cleanup() empties the node lookup as well, so no pointer to a freed target is handed out.
  EXPECT_EQ(nullptr, c.stage.get_target(in));
}

// Handled one by one without a compile, the table grows past the room it starts with: every
// node keeps its own target, a node never handled has none, and after cleanup() none has one
// until it is handled again.
TEST(TargetStage, TargetsStayFoundAsTheTableGrows) {
  stage_case c;
  ASSERT_EQ(ZOR_NN_OK, c.stage.init());
  std::vector<zor_nn_node_base*> nodes;
  // All the nodes exist before the first is handled, so the table is not sized by a compile.
  for (int i = 0; i < 40; ++i) nodes.push_back(c.s.input("in" + std::to_string(i), {1, 4, 4, 8}));
  zor_nn_node_base* never = c.s.input("never", {1, 4, 4, 8});
  for (zor_nn_node_base* n : nodes) ASSERT_EQ(ZOR_NN_OK, c.stage.handle_node(n));
  // A set drops duplicates, so its size equals the number of nodes just when no two nodes share a
  // target.
  std::set<zor_nn_target_base*> targets;
  for (zor_nn_node_base* n : nodes) {
    ASSERT_NE(nullptr, c.stage.get_target(n));
    targets.insert(c.stage.get_target(n));
  }
  EXPECT_EQ(nodes.size(), targets.size());
  EXPECT_EQ(nullptr, c.stage.get_target(never));
  EXPECT_EQ(ZOR_NN_OK, c.stage.cleanup());
  for (zor_nn_node_base* n : nodes) EXPECT_EQ(nullptr, c.stage.get_target(n));
  // Handling one node after cleanup() must bring back that node's target and none of the old ones.
  ASSERT_EQ(ZOR_NN_OK, c.stage.handle_node(nodes[7]));
  EXPECT_NE(nullptr, c.stage.get_target(nodes[7]));
  EXPECT_EQ(nullptr, c.stage.get_target(nodes[0]));
}

TEST(TargetStage, FailuresAreLoggedAndStillPublishTheCount) {
  stage_case c;
  ASSERT_EQ(ZOR_NN_OK, c.stage.init());
  zor_nn_node_base* in = c.s.input("in", {1, 4, 4, 8});
  zor_nn_node_base* nop = c.s.op(ZOR_NN_OP_NOP, "stray", {in}, {1, 4, 4, 8});
  c.s.output("out", nop);
  c.order();
  c.internal.props[ZOR_NN_COMPILE_CANDIDATE_COUNT] = 9;
  // NOP has no target kind, so this failure comes from choosing the target, before any processing.
  std::string log = compiler_log_of([&] { EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, c.compile()); });
  // The message names the node, and the count of 9 is still replaced by 0 on the failing path.
  EXPECT_NE(std::string::npos, log.find("handling Target Error: stray"));
  EXPECT_EQ(0u, c.internal.props[ZOR_NN_COMPILE_CANDIDATE_COUNT]);

  // A concat along width fails its processing; without a name the id is printed in hex.
  stage_case d;
  ASSERT_EQ(ZOR_NN_OK, d.stage.init());
  zor_nn_node_base* i2 = d.s.input("in", {1, 4, 4, 8});
  // Twice the same input of width 4 gives width 8. The kind is found, so this time the failure
  // comes from processing, and the id 0x2a appears as 2a in place of the empty name.
  zor_nn_node_base* cat = d.s.op(ZOR_NN_OP_CONCAT, "", {i2, i2}, {1, 4, 8, 8}, ZOR_NN_DATA_UINT8,
                                 small_graph::tf8(), 0x2a);
  cat->prop_container().set_axis(2);
  d.s.output("out", cat);
  d.order();
  log = compiler_log_of([&] { EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, d.compile()); });
  EXPECT_NE(std::string::npos, log.find("Process Target Error: 2a"));
}

// Alignment and hardware version are shared by the whole process, so compile() must set them again
// and not rely on what init() did earlier.
TEST(TargetStage, EveryCompileStartsFromItsOwnHardwareDescription) {
  for (unsigned int generation : {0u, 1u}) {
    for (unsigned int dlbc : {0u, 1u}) {
      stage_case c;
      c.internal.props[ZOR_NN_COMPILE_HW_GENERATION] = generation;
      c.internal.props[ZOR_NN_COMPILE_DLBC] = dlbc;
      ASSERT_EQ(ZOR_NN_OK, c.stage.init());
      c.order();
      // What another compilation (or another compiler's init) left behind.
      ZOR_NN_HW_MEM_ALIGNMENT = 4096;
      // Deliberately the opposite version of the one asked for, and set after init(), so that it
      // can be corrected in compile() alone.
      npu_hw::init(generation ? NPU_VERSION_1_1 : NPU_VERSION_2_0, true);
      EXPECT_EQ(ZOR_NN_OK, c.compile());
      EXPECT_EQ(256u, ZOR_NN_HW_MEM_ALIGNMENT);
      EXPECT_EQ(generation ? NPU_VERSION_2_0 : NPU_VERSION_1_1, npu_hw::VERSION);
      // The 1024-byte alignment needs both the newer generation and DLBC; either one alone gives
      // 256.
      EXPECT_EQ(generation && dlbc ? 1024u : 256u, npu_hw::DATA_MEM_ALIGNMENT);
    }
  }
  // The last round leaves version 2.0 and 1024-byte alignment behind, so both are put back for
  // later tests.
  npu_hw::DATA_MEM_ALIGNMENT = 256;
  npu_hw::init(NPU_VERSION_1_1, false);
}

TEST(TargetStage, InitRefusesAnUnknownTableMode) {
  stage_case c;
  c.internal.props[ZOR_NN_COMPILE_LUT_MODE] = 4;
  EXPECT_EQ(ZOR_NN_ERR_INVALID, c.stage.init());
  // Mode 3 is accepted, so the limit lies between 3 and 4; the same stage can be initialised again
  // after a refusal.
  c.internal.props[ZOR_NN_COMPILE_LUT_MODE] = 3;
  EXPECT_EQ(ZOR_NN_OK, c.stage.init());
}

TEST(TargetStage, MeasuredEntriesBecomeTableRecords) {
  // No entries or a count of zero gives a null result and not an empty array.
  EXPECT_EQ(nullptr, zor_nn_compiler_target::convert_to_npu_lut(nullptr, 3));
  // Entry 0 stays all zero, so anything that spills over from entry 1 would show in r[0].
  zor_lut_param e[2] = {};
  EXPECT_EQ(nullptr, zor_nn_compiler_target::convert_to_npu_lut(e, 0));
  e[1].op_type = 4;
  e[1].input[2] = 32;
  e[1].weight[3] = 64;
  e[1].padding[1] = 1;
  // Uses bits above the lower 32, so a value cut to 32 bits on the way would be noticed.
  e[1].quant_bits = 0x1234567800000003ull;
  e[1].impl_id = 7;
  for (int i = 0; i < 18; ++i) e[1].values[i] = 100 + i;
  // The returned array belongs to the caller; the array form of unique_ptr releases it with
  // delete[].
  std::unique_ptr<npu_lut_param[]> r(zor_nn_compiler_target::convert_to_npu_lut(e, 2));
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(NPU_OP_DEPTHWISE, r[1].info.op);
  EXPECT_EQ(32u, r[1].info.input[2]);
  EXPECT_EQ(64u, r[1].info.weight[3]);
  EXPECT_EQ(1u, r[1].info.padding[1]);
  EXPECT_EQ(0x1234567800000003ull, r[1].info.quant_bits);
  EXPECT_EQ(7, r[1].impl_id);
  EXPECT_EQ(100, r[1].params[0]);
  // Values keep their index: entry 16 was set to 100 + 16 = 116.
  EXPECT_EQ(116, r[1].params[16]);
  EXPECT_EQ(0, r[0].params[16]);
}

}  // namespace
