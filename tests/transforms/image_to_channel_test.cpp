/*
 * Checks a pass that separates the readers of a graph input with few channels. When a txtn
 * convolution and another kind of node read the same input, the txtn one stays on it and the other
 * reads a copy made by an inserted 1 x 1 convolution. The remaining cases each break one condition
 * for this and expect an unchanged graph, or an error when the input has no tensor.
 */
#include <gtest/gtest.h>

#include "pass_runner.h"
#include "zor_nn_graph_transform_image_to_channel.h"
#include "zor_nn_status.h"

namespace {

// A graph input of c channels and its consumers.
struct image_input : small_graph {
  zor_nn_node_base* in;
  explicit image_input(int c) { in = input("in", {1, 16, 16, c}); }
  // The weights take their last extent from the input, so the convolution fits any channel count.
  // Naming them after the convolution keeps two calls on one fixture distinct.
  zor_nn_node_base* conv(const std::string& name, int stride_x = 1) {
    const int c = out_tensor(in)->shape()[3];
    zor_nn_node_base* n =
        op(ZOR_NN_OP_CONV2D, name, {in, constant("w_" + name, {32, 3, 3, c})}, {1, 16, 16, 32});
    // Index 2 is the horizontal stride; the default of 1 makes the convolution a txtn reader at
    // three channels, and 4 makes it an ordinary one.
    n->prop_container().set_stride({1, 1, stride_x, 1});
    return n;
  }
  zor_nn_node_base* pool() { return op(ZOR_NN_OP_MAXPOOL, "pool", {in}, out_tensor(in)->shape()); }
};

TEST(ImageToChannel, OtherConsumersOfATxtnInputReadAConvertedCopy) {
  image_input f(3);
  zor_nn_node_base* txtn = f.conv("txtn");
  zor_nn_node_base* pool = f.pool();
  pass_runner<zor_nn_graph_transform_image_to_channel> run;
  ASSERT_EQ(ZOR_NN_OK, run(f));
  EXPECT_TRUE(run.changed);
  EXPECT_EQ(f.in, small_graph::producer(txtn));
  zor_nn_node_base* identity = small_graph::producer(pool);
  // Without this stop, the checks below would inspect the graph input instead of the inserted
  // node.
  ASSERT_NE(f.in, identity);
  EXPECT_EQ(ZOR_NN_OP_CONV2D, identity->op_type());
  EXPECT_EQ(f.in, small_graph::producer(identity));
  // Three 1 x 1 filters over three channels give one output channel per input channel, so the copy
  // keeps the shape {1, 16, 16, 3}.
  EXPECT_EQ((zor_nn_tensor_shape{3, 1, 1, 3}), small_graph::in_tensor(identity, 1)->shape());
  EXPECT_EQ((zor_nn_tensor_shape{1, 16, 16, 3}), small_graph::out_tensor(identity)->shape());
}

TEST(ImageToChannel, InputsLeftAlone) {
  pass_runner<zor_nn_graph_transform_image_to_channel> run;
  {  // one consumer
    image_input f(3);
    f.conv("txtn");
    ASSERT_EQ(ZOR_NN_OK, run(f));
    EXPECT_FALSE(run.changed);
  }
  {  // horizontal stride 4: ordinary consumers, no txtn reader
    image_input f(3);
    // Two readers are used so that the single-consumer case above cannot explain the unchanged
    // graph.
    f.conv("a", 4);
    f.conv("b", 4);
    ASSERT_EQ(ZOR_NN_OK, run(f));
    EXPECT_FALSE(run.changed);
  }
  {  // 16 channels
    // The same mix of readers is converted at three channels, so only the channel count makes the
    // difference.
    image_input f(16);
    f.conv("a");
    f.pool();
    ASSERT_EQ(ZOR_NN_OK, run(f));
    EXPECT_FALSE(run.changed);
  }
  {  // only txtn readers: nothing to convert
    image_input f(3);
    f.conv("a");
    f.conv("b");
    ASSERT_EQ(ZOR_NN_OK, run(f));
    EXPECT_FALSE(run.changed);
  }
  {  // a shape without four entries
    small_graph sg;
    zor_nn_node_base* in = sg.input("in", {16, 3});
    // RELU nodes are used because the conv helper reads shape()[3], which a two-entry shape does
    // not have.
    sg.op(ZOR_NN_OP_RELU, "a", {in}, {16, 3});
    sg.op(ZOR_NN_OP_RELU, "b", {in}, {16, 3});
    ASSERT_EQ(ZOR_NN_OK, run(sg));
    EXPECT_FALSE(run.changed);
  }
}

TEST(ImageToChannel, InputWithoutTensorFails) {
  small_graph sg;
  // A bare node is created instead of calling input(), which would also give it a tensor. The pass
  // reports this as an error and does not skip the input.
  sg.node(ZOR_NN_NODE_INPUT, ZOR_NN_OP_NOP, "in", 1);
  pass_runner<zor_nn_graph_transform_image_to_channel> run;
  EXPECT_EQ(ZOR_NN_ERR_INVALID, run(sg));
}

}  // namespace
