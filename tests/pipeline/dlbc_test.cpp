/*
 * Runs the DLBC planning stage by itself and checks the status it leaves on output tensors. plan()
 * writes the two properties, gives the fake internals a fresh node order for the graph and
 * compiles once; of() then reads the decision for a node. A tensor is enabled only when neither
 * its producer nor a consumer rules it out. With planning off, or on hardware that is not second
 * generation, the statuses go back to default.
 */
#include <gtest/gtest.h>

#include <string>

#include "../graph/compiler_log_capture.h"
#include "pipeline_fixture.h"
#include "zor_nn_compiler_dlbc.h"
#include "zor_nn_graph_traverser_dftop.h"
#include "zor_nn_status.h"

namespace {

const zor_nn_tesnor_dlbc_status D = ZOR_NN_DLBC_DEFAULT;
const zor_nn_tesnor_dlbc_status OFF = ZOR_NN_DLBC_DISABLED;
const zor_nn_tesnor_dlbc_status ON = ZOR_NN_DLBC_ENABLED;

// Decisions belong to tensors, so a node stands for its output here.
zor_nn_tesnor_dlbc_status of(zor_nn_node_base* n) {
  return small_graph::out_tensor(n)->dlbc_status();
}

// internal holds the order: the old one is deleted and replaced, so the same object can plan
// several times. The order takes in operations, graph inputs and graph outputs; constants are not
// asked for.
unsigned int plan(small_graph& s, fake_internal& internal, unsigned int dlbc,
                  unsigned int generation, std::string* log = nullptr) {
  internal.props[ZOR_NN_COMPILE_DLBC] = dlbc;
  internal.props[ZOR_NN_COMPILE_HW_GENERATION] = generation;
  delete internal.order;
  internal.order =
      new zor_nn_graph_traverser_dftop(*s.g, TRAVERSE_OP | TRAVERSE_INPUT | TRAVERSE_OUTPUT);
  zor_nn_compiler_dlbc stage(internal);
  unsigned int r = 0;
  const std::string text = compiler_log_of([&] { r = stage.compile(*s.g); });
  if (log != nullptr) *log = text;
  return r;
}

// input -> conv -> (concat, conv2) ; conv2 -> add(conv2, const) -> out ; concat -> out2
struct dlbc_graph : small_graph {
  zor_nn_node_base *in, *conv, *conv2, *k, *add, *concat, *other;
  dlbc_graph() {
    in = input("in", {1, 4, 4, 8});
    conv = op(ZOR_NN_OP_CONV2D, "conv", {in}, {1, 4, 4, 8});
    // Linked before concat, so the first consumer of conv alone would allow it; the second has to
    // be looked at as well.
    conv2 = op(ZOR_NN_OP_CONV2D, "conv2", {conv}, {1, 4, 4, 8}, ZOR_NN_DATA_UINT8, tf8(), 11);
    other = op(ZOR_NN_OP_MAXPOOL, "other", {in}, {1, 4, 4, 8}, ZOR_NN_DATA_UINT8, tf8(), 12);
    concat =
        op(ZOR_NN_OP_CONCAT, "concat", {other, conv}, {1, 4, 4, 16}, ZOR_NN_DATA_UINT8, tf8(), 13);
    k = constant("k", {1, 4, 4, 8});
    add = op(ZOR_NN_OP_ELEMENTWISE_ADD, "add", {conv2, k}, {1, 4, 4, 8}, ZOR_NN_DATA_UINT8, tf8(),
             14);
    output("out", add);
    output("out2", concat, 98);
  }
};

TEST(Dlbc, DecisionsPerNodeKind) {
  dlbc_graph g;
  fake_internal internal;
  // Set by hand beforehand, so that keeping it can be told from writing the default.
  small_graph::out_tensor(g.k)->set_dlbc_status(ON);
  ASSERT_EQ(ZOR_NN_OK, plan(g, internal, 1, 1));
  EXPECT_EQ(OFF, of(g.in));      // graph input
  EXPECT_EQ(OFF, of(g.conv));    // enters a concatenation, whichever consumer comes first
  EXPECT_EQ(OFF, of(g.conv2));   // enters an element-wise operation
  EXPECT_EQ(OFF, of(g.other));   // enters a concatenation
  EXPECT_EQ(OFF, of(g.concat));  // leaves a concatenation
  EXPECT_EQ(OFF, of(g.add));     // feeds a graph output
  EXPECT_EQ(ON, of(g.k));        // constant inputs keep theirs
}

TEST(Dlbc, ChainEnablesInnerActivations) {
  small_graph s;
  zor_nn_node_base* in = s.input("in", {1, 4, 4, 8});
  zor_nn_node_base* a = s.op(ZOR_NN_OP_CONV2D, "a", {in}, {1, 4, 4, 8});
  zor_nn_node_base* b =
      s.op(ZOR_NN_OP_CONV2D, "b", {a}, {1, 4, 4, 8}, ZOR_NN_DATA_UINT8, small_graph::tf8(), 11);
  zor_nn_node_base* r = s.op(ZOR_NN_OP_RESIZE_BILINEAR, "r", {b}, {1, 8, 8, 8}, ZOR_NN_DATA_UINT8,
                             small_graph::tf8(), 12);
  zor_nn_node_base* c =
      s.op(ZOR_NN_OP_RESHAPE, "c", {r}, {1, 8, 8, 8}, ZOR_NN_DATA_UINT8, small_graph::tf8(), 13);
  zor_nn_node_base* d =
      s.op(ZOR_NN_OP_CONV2D, "d", {c}, {1, 8, 8, 8}, ZOR_NN_DATA_UINT8, small_graph::tf8(), 14);
  s.output("out", d);
  fake_internal internal;
  // Makes the reshape count as custom. r is then ruled out twice, by its own kind and by its
  // consumer.
  internal.custom.insert(ZOR_NN_OP_RESHAPE);
  ASSERT_EQ(ZOR_NN_OK, plan(s, internal, 1, 1));
  EXPECT_EQ(OFF, of(in));
  EXPECT_EQ(ON, of(a));
  EXPECT_EQ(ON, of(b));
  EXPECT_EQ(OFF, of(r));  // bilinear resize
  EXPECT_EQ(OFF, of(c));  // custom operation, its input too
  EXPECT_EQ(OFF, of(d));

  // Compiling again without compression forgets the earlier decisions.
  for (unsigned int generation : {0u, 2u}) {
    ASSERT_EQ(ZOR_NN_OK, plan(s, internal, 1, generation)) << generation;
    for (zor_nn_node_base* n : {in, a, b, r, c, d}) EXPECT_EQ(D, of(n)) << n->name();
  }
  // Enable again first, or the run with planning off would have nothing to forget.
  plan(s, internal, 1, 1);
  ASSERT_EQ(ZOR_NN_OK, plan(s, internal, 0, 1));
  EXPECT_EQ(D, of(a));
}

TEST(Dlbc, DeconvolutionThatCropsIsDisabled) {
  // Without cropping, the output would be (4 - 1) * 2 + kernel. Kernel 2 gives 8, which is kept
  // whole; kernel 3 gives 9, so outputs of 7 and 8 lose 2 and 1.
  struct {
    int kernel, out;  // a 2x upsampling of a 4x4 input, SAME padding
    zor_nn_tesnor_dlbc_status expected;
    unsigned int status;
  } cases[] = {{2, 8, ON, ZOR_NN_OK}, {3, 7, OFF, ZOR_NN_OK}, {3, 8, OFF, ZOR_NN_OK}};
  for (const auto& k : cases) {
    small_graph s;
    zor_nn_node_base* in = s.input("in", {1, 4, 4, 8});
    zor_nn_node_base* w = s.constant("w", {8, k.kernel, k.kernel, 8});
    zor_nn_node_base* de = s.op(ZOR_NN_OP_DECONV, "de", {in, w}, {1, k.out, k.out, 8});
    de->prop_container().set_stride({1, 2, 2, 1});
    zor_nn_padding same;
    same.type = ZOR_NN_PADDING_SAME;
    de->prop_container().set_padding(same);
    // Keeps de away from the graph output, which would disable it in all three cases.
    zor_nn_node_base* next = s.op(ZOR_NN_OP_CONV2D, "next", {de}, {1, k.out, k.out, 8},
                                  ZOR_NN_DATA_UINT8, small_graph::tf8(), 11);
    s.output("out", next);
    fake_internal internal;
    EXPECT_EQ(k.status, plan(s, internal, 1, 1)) << k.out;
    EXPECT_EQ(k.expected, of(de)) << k.out;
  }
}

TEST(Dlbc, FailingNodeStopsTheWalkWithItsName) {
  small_graph s;
  zor_nn_node_base* in = s.input("in", {1, 4, 4, 8});
  zor_nn_node_base* w = s.constant("w", {8, 3, 3, 8});
  zor_nn_node_base* de = s.op(ZOR_NN_OP_DECONV, "de", {in, w}, {1, 8, 8, 8});
  de->prop_container().set_stride({1, 2});  // too short: the cropping check fails
  s.output("out", de);
  fake_internal internal;
  std::string log;
  EXPECT_EQ(ZOR_NN_ERR_INVALID, plan(s, internal, 1, 1, &log));
  EXPECT_NE(std::string::npos, log.find("handling DLBC Error: de"));
  // Without an order: 5 only when planning is on.
  delete internal.order;
  // Cleared after the delete, because the stage and plan() both look at this pointer.
  internal.order = nullptr;
  zor_nn_compiler_dlbc stage(internal);
  EXPECT_EQ(ZOR_NN_ERR_INVALID, stage.compile(*s.g));
  // With planning off the order is not needed, so its absence is no error.
  internal.props[ZOR_NN_COMPILE_DLBC] = 0;
  EXPECT_EQ(ZOR_NN_OK, stage.compile(*s.g));
}

}  // namespace
