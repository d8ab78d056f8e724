/*
 * Builds small graphs by hand, runs one graph pass over each and checks the rewired result by
 * walking back from consumers to producers. The split pass turns an element-wise node with more
 * than two inputs into a chain of two-input nodes. The broadcast pass brings a smaller operand of
 * an addition up to full size, by expanding a constant's data or by placing a max pool and a
 * resize in front of the input. Tensors and ids that a pass may move are saved before it runs,
 * since afterwards the same node can write another tensor.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "../graph/compiler_log_capture.h"
#include "pass_runner.h"
#include "zor_nn_graph_broadcast_tensors.h"
#include "zor_nn_graph_transform_elementwise.h"
#include "zor_nn_status.h"

namespace {

// Holds 1 * 4 * 4 * 8 = 128 elements, eight along the last dimension. The constant of eight values
// and the loop over 128 bytes further down depend on both numbers.
const zor_nn_tensor_shape kShape{1, 4, 4, 8};

// An element-wise node of n graph inputs x0, x1, ... feeding a graph output.
struct eltwise_fixture : small_graph {
  std::vector<zor_nn_node_base*> xs;
  zor_nn_node_base* node;
  zor_nn_node_base* out;
  // The coefficient count is not compared with n, so a test can pass too few, too many or none and
  // see how the pass reacts.
  eltwise_fixture(zor_nn_op_type op, int n, const zor_nn_multi_scalars& coefficients) {
    for (int i = 0; i < n; ++i) xs.push_back(input("x" + std::to_string(i), kShape));
    node = this->op(op, "e", xs, kShape, ZOR_NN_DATA_UINT8, tf8(), 5);
    node->prop_container().set_elementwise_coefficient(coefficients);
    out = output("out", node);
  }
};

TEST(ElementwiseSplit, FourInputsBecomeAChainWritingTheFormerOutput) {
  eltwise_fixture f(ZOR_NN_OP_ELEMENTWISE_ADD, 4, {2, 3, 4, 5});
  // Saved before the run: afterwards f.node writes a link tensor, and T belongs to the last node
  // of the chain.
  zor_nn_tensor* T = small_graph::out_tensor(f.node);
  const unsigned int buffer = T->id();
  pass_runner<zor_nn_graph_transform_elementwise> run;
  ASSERT_EQ(ZOR_NN_OK, run(f));
  EXPECT_TRUE(run.changed);

  // out <- n2(n1, x3) <- n1(node, x2) <- node(x0, x1)
  zor_nn_node_base* n2 = small_graph::producer(f.out);
  // The new nodes have no handle in the fixture, so they are found through edges. Stopping here
  // keeps the later steps from walking past x0 when no split took place.
  ASSERT_NE(f.node, n2);
  zor_nn_node_base* n1 = small_graph::producer(n2, 0);
  ASSERT_EQ(f.node, small_graph::producer(n1, 0));
  EXPECT_EQ(f.xs[3], small_graph::producer(n2, 1));
  EXPECT_EQ(f.xs[2], small_graph::producer(n1, 1));
  EXPECT_EQ(2, f.node->port_count(ZOR_NN_PORT_INPUT));
  EXPECT_EQ(f.xs[0], small_graph::producer(f.node, 0));
  EXPECT_EQ(f.xs[1], small_graph::producer(f.node, 1));
  // Each new node takes coefficient 1 for the partial result, so nothing is scaled twice: 2*x0 +
  // 3*x1, then 1*partial + 4*x2, then 1*partial + 5*x3 gives the original weighted sum.
  EXPECT_EQ((zor_nn_multi_scalars{2, 3}), f.node->prop_container().elementwise_coefficient());
  EXPECT_EQ((zor_nn_multi_scalars{1, 4}), n1->prop_container().elementwise_coefficient());
  EXPECT_EQ((zor_nn_multi_scalars{1, 5}), n2->prop_container().elementwise_coefficient());

  // The chain's end writes the former output tensor; the links are "elementwise_op" tensors.
  EXPECT_EQ(T, small_graph::out_tensor(n2));
  EXPECT_EQ(T, small_graph::in_tensor(f.out, 0));
  // The pointer alone would not reveal a renumbered tensor, so the id is compared with the one
  // read before the run.
  EXPECT_EQ(buffer, small_graph::in_tensor(f.out, 0)->id());
  EXPECT_EQ(ZOR_NN_TENSOR_GRAPH_OUTPUT, T->flag());
  // n2 is left out because it writes T, which keeps the graph output flag; the two inner links
  // must not carry it.
  for (zor_nn_node_base* n : {f.node, n1}) {
    zor_nn_tensor* link = small_graph::out_tensor(n);
    EXPECT_EQ("elementwise_op", link->name());
    EXPECT_EQ(ZOR_NN_TENSOR_NONE, link->flag());
  }
  EXPECT_EQ(small_graph::out_tensor(f.node), small_graph::in_tensor(n1, 0));
  EXPECT_EQ(small_graph::out_tensor(n1), small_graph::in_tensor(n2, 0));
}

TEST(ElementwiseSplit, MultiplicationKeepsCoefficientsAndSmallNodesAreLeft) {
  {
    // Three inputs need two nodes. The empty list is accepted here, whereas the subtraction in the
    // next test is refused for having fewer coefficients than inputs.
    eltwise_fixture f(ZOR_NN_OP_ELEMENTWISE_MUL, 3, {});
    pass_runner<zor_nn_graph_transform_elementwise> run;
    ASSERT_EQ(ZOR_NN_OK, run(f));
    EXPECT_EQ(2u, f.ops(ZOR_NN_OP_ELEMENTWISE_MUL).size());
    for (zor_nn_node_base* n : f.ops(ZOR_NN_OP_ELEMENTWISE_MUL)) {
      EXPECT_TRUE(n->prop_container().elementwise_coefficient().empty());
    }
  }
  // A one-input node reports a change although the graph still holds one addition afterwards, so
  // the flag cannot be read as "nodes were added". That row also shows that one coefficient more
  // than there are inputs is accepted.
  struct row {
    int inputs;
    bool changed;
  } rows[] = {{2, false}, {1, true}};
  for (const row& r : rows) {
    eltwise_fixture f(ZOR_NN_OP_ELEMENTWISE_ADD, r.inputs, {1, 1});
    pass_runner<zor_nn_graph_transform_elementwise> run;
    EXPECT_EQ(ZOR_NN_OK, run(f));
    EXPECT_EQ(r.changed, run.changed) << r.inputs;
    EXPECT_EQ(1u, f.ops(ZOR_NN_OP_ELEMENTWISE_ADD).size());
  }
}

TEST(ElementwiseSplit, TooFewCoefficientsAreRefusedBeforeAnyEdit) {
  eltwise_fixture f(ZOR_NN_OP_ELEMENTWISE_SUB, 3, {1, 1});
  pass_runner<zor_nn_graph_transform_elementwise> run;
  int st = 0;
  // The helper returns the log text, so the status leaves the lambda through st.
  const std::string log = compiler_log_of([&] { st = run(f); }, 1);
  EXPECT_EQ(ZOR_NN_ERR_INVALID, st);
  EXPECT_NE(std::string::npos, log.find("coefficients"));
  // Three inputs and a single subtraction show that the count was checked before the node was cut
  // down to two inputs.
  EXPECT_EQ(3, f.node->port_count(ZOR_NN_PORT_INPUT));
  EXPECT_EQ(1u, f.ops(ZOR_NN_OP_ELEMENTWISE_SUB).size());
}

// An addition of x (graph input of shape x_shape, or a constant of eight values) and a full-size
// input, with output kShape.
struct broadcast_fixture : small_graph {
  zor_nn_node_base* full = input("full", kShape);
  zor_nn_node_base* small;
  zor_nn_node_base* add;
  // With constant_x set, x_shape has to describe eight elements, because the value list is fixed.
  // Otherwise a RELU stands between the graph input and the addition, which makes the small
  // operand an operation's output.
  broadcast_fixture(const zor_nn_tensor_shape& x_shape, bool constant_x) {
    if (constant_x) {
      small =
          constant_of<uint8_t>("k", x_shape, ZOR_NN_DATA_UINT8, tf8(), {1, 2, 3, 4, 5, 6, 7, 8});
    } else {
      small = op(ZOR_NN_OP_RELU, "x", {input("xin", x_shape)}, x_shape);
    }
    add = op(ZOR_NN_OP_ELEMENTWISE_ADD, "add", {full, small}, kShape);
  }
  // The max pool and resize pair in front of add's input 1.
  void expect_resize_pair(const zor_nn_tensor_shape& x_shape) {
    zor_nn_node_base* resize = producer(add, 1);
    // A failed ASSERT returns from this helper only; the calling test carries on with its next
    // statement.
    ASSERT_TRUE(resize != nullptr && resize->op_type() == ZOR_NN_OP_RESIZE_NEAREST_NEIGHBOR);
    zor_nn_node_base* pool = producer(resize, 0);
    ASSERT_TRUE(pool != nullptr && pool->op_type() == ZOR_NN_OP_MAXPOOL);
    EXPECT_EQ(small, producer(pool, 0));
    // The inserted nodes are named after the tensor that small writes, not after the node itself.
    const std::string name = out_tensor(small)->name();
    EXPECT_EQ(name + "_broadcasted", pool->name());
    EXPECT_EQ(name + "_d32", resize->name());
    // The pool keeps the small shape, so the whole enlargement, such as 1 x 1 to 4 x 4, is left to
    // the resize.
    EXPECT_EQ(x_shape, out_tensor(pool)->shape());
    EXPECT_EQ(kShape, in_tensor(add, 1)->shape());
    EXPECT_FALSE(resize->prop_container().resize().same_scale);
    EXPECT_FALSE(resize->prop_container().resize().align_corners);
  }
};

TEST(BroadcastTensors, ConstantIsBroadcastForEverySameShapeConsumer) {
  broadcast_fixture f({1, 1, 1, 8}, true);
  zor_nn_node_base* other =
      f.op(ZOR_NN_OP_ELEMENTWISE_MUL, "mul", {f.input("y", kShape), f.small}, kShape);
  pass_runner<zor_nn_graph_broadcast_tensors> run;
  ASSERT_EQ(ZOR_NN_OK, run(f));
  EXPECT_TRUE(run.changed);
  // The constant and both of its readers must end up with one shared tensor; a separate copy per
  // reader would fail the two pointer checks below.
  zor_nn_tensor* B = small_graph::in_tensor(f.add, 1);
  EXPECT_EQ("k_t_broadcasted", B->name());
  ASSERT_EQ(kShape, B->shape());
  EXPECT_EQ(B, small_graph::out_tensor(f.small));
  EXPECT_EQ(B, small_graph::in_tensor(other, 1));
  const uint8_t* d = B->storage().data + B->storage().offset;
  // The last dimension varies fastest, so the eight values repeat along the buffer: element 9 is 9
  // % 8 + 1 = 2.
  for (int i = 0; i < 128; ++i) ASSERT_EQ(i % 8 + 1, d[i]) << i;
  EXPECT_TRUE(f.ops(ZOR_NN_OP_RESIZE_NEAREST_NEIGHBOR).empty());
}

TEST(BroadcastTensors, InsertedPairWhereDataCannotBeShared) {
  {  // the force flag
    broadcast_fixture f({1, 1, 1, 8}, true);
    pass_runner<zor_nn_graph_broadcast_tensors> run;
    // Has to be set before the run. The operand is a constant that could be expanded, as in the
    // previous test, and the flag selects the inserted pair instead.
    run.pass.force_dynamic_boardcast(true);
    ASSERT_EQ(ZOR_NN_OK, run(f));
    f.expect_resize_pair({1, 1, 1, 8});
  }
  {  // a constant also read by a node of another shape keeps its data for that node
    broadcast_fixture f({1, 1, 1, 8}, true);
    // The convolution's output is {1, 4, 4, 1} rather than kShape. Expanding the constant in place
    // would hand it a 4 x 4 tensor where it expects 1 x 1.
    zor_nn_node_base* conv =
        f.op(ZOR_NN_OP_CONV2D, "conv", {f.input("y", kShape), f.small}, {1, 4, 4, 1});
    zor_nn_tensor* k = small_graph::out_tensor(f.small);
    pass_runner<zor_nn_graph_broadcast_tensors> run;
    ASSERT_EQ(ZOR_NN_OK, run(f));
    f.expect_resize_pair({1, 1, 1, 8});
    EXPECT_EQ(k, small_graph::in_tensor(conv, 1));
    EXPECT_EQ((zor_nn_tensor_shape{1, 1, 1, 8}), k->shape());
  }
  {  // an operation's output
    // Only the second dimension has to grow, from 1 to 4; one differing extent is enough to call
    // for the pair.
    broadcast_fixture f({1, 1, 4, 8}, false);
    pass_runner<zor_nn_graph_broadcast_tensors> run;
    ASSERT_EQ(ZOR_NN_OK, run(f));
    EXPECT_TRUE(run.changed);
    f.expect_resize_pair({1, 1, 4, 8});
  }
}

TEST(BroadcastTensors, LeftAloneAndRefused) {
  {  // channel broadcast is not the resize's
    // The operand differs only in its last extent, 1 against 8. The run still returns ZOR_NN_OK,
    // so a caller cannot tell from the status that this operand was not enlarged.
    broadcast_fixture f({1, 4, 4, 1}, false);
    pass_runner<zor_nn_graph_broadcast_tensors> run;
    EXPECT_EQ(ZOR_NN_OK, run(f));
    EXPECT_TRUE(f.ops(ZOR_NN_OP_RESIZE_NEAREST_NEIGHBOR).empty());
  }
  {  // equal input shapes: nothing, whatever the output
    small_graph sg;
    zor_nn_node_base* a = sg.input("a", {1, 1, 1, 8});
    sg.op(ZOR_NN_OP_ELEMENTWISE_ADD, "add", {a, sg.input("b", {1, 1, 1, 8})}, kShape);
    pass_runner<zor_nn_graph_broadcast_tensors> run;
    EXPECT_EQ(ZOR_NN_OK, run(sg));
    EXPECT_FALSE(run.changed);
  }
  {
    // The three inputs have equal shapes, so the input count alone causes the error. A node like
    // this has to be split before the broadcast pass sees it.
    eltwise_fixture f(ZOR_NN_OP_ELEMENTWISE_ADD, 3, {1, 1, 1});
    pass_runner<zor_nn_graph_broadcast_tensors> run;
    EXPECT_EQ(ZOR_NN_ERR_INVALID, run(f));
  }
}

}  // namespace
