/*
 * Runs the whole compiler stage over small hand-built graphs and checks what is left of the graph
 * afterwards. A properties object is filled first, the stage is built on it and initialised, and
 * then the graph is compiled in place. The assertions read the edited graph, so they cover the
 * combined effect of the passes and not one pass alone.
 */
#include <gtest/gtest.h>

#include "small_graph.h"
#include "stage_fixture.h"
#include "zor_nn_status.h"

namespace {

// in -> conv -> relu -> out, the convolution with weights and no bias.
struct conv_relu : small_graph {
  zor_nn_node_base* in = input("in", {1, 16, 16, 3}, ZOR_NN_DATA_UINT8, tf8(0, 1));
  zor_nn_node_base* w = constant("w", {8, 3, 3, 3}, ZOR_NN_DATA_UINT8, tf8(-1, 1));
  zor_nn_node_base* conv =
      op(ZOR_NN_OP_CONV2D, "conv", {in, w}, {1, 16, 16, 8}, ZOR_NN_DATA_UINT8, tf8(-2, 2), 2);
  zor_nn_node_base* relu =
      op(ZOR_NN_OP_RELU, "relu", {conv}, {1, 16, 16, 8}, ZOR_NN_DATA_UINT8, tf8(0, 2), 3);
  zor_nn_node_base* out = output("out", relu);
  conv_relu() {
    // Same padding with a stride of 1 is what makes the declared 16 x 16 output agree with the 16
    // x 16 input under a 3 x 3 kernel.
    zor_nn_padding same;
    same.type = ZOR_NN_PADDING_SAME;
    conv->prop_container().set_padding(same);
    conv->prop_container().set_stride({1, 1, 1, 1});
  }
};

TEST(PassOrder, SmallGraphRunsThroughEveryPass) {
  for (unsigned int platform : {0u, 1u}) {
    fake_internal c;
    c.props[ZOR_NN_COMPILE_HW_GENERATION] = platform;
    zor_nn_compiler_graph stage(c);
    ASSERT_EQ(ZOR_NN_OK, stage.init());
    conv_relu f;
    EXPECT_EQ(ZOR_NN_OK, stage.compile(*f.g)) << platform;
    EXPECT_TRUE(f.g->get_transfomed_flag()) << platform;
    // No activation stands on its own and the convolution has a bias.
    EXPECT_TRUE(f.ops(ZOR_NN_OP_RELU).empty());
    const std::vector<zor_nn_node_base*> convs = f.ops(ZOR_NN_OP_CONV2D);
    ASSERT_EQ(1u, convs.size());
    // Slot 2 is the bias. The fixture links only the input and the weights, so a tensor here must
    // have been added during compilation.
    EXPECT_NE(nullptr, small_graph::in_tensor(convs[0], 2));
    EXPECT_EQ(ZOR_NN_OK, stage.cleanup());
  }
}

TEST(PassOrder, BroadcastPassTakesItsForceFlagFromTheProperties) {
  for (unsigned int force : {0u, 1u}) {
    fake_internal c;
    // The property is set before init, which comes ahead of the compile that must obey it.
    c.props[ZOR_NN_COMPILE_DYNAMIC_BROADCAST] = force;
    zor_nn_compiler_graph stage(c);
    ASSERT_EQ(ZOR_NN_OK, stage.init({24}));
    small_graph sg;
    // One value per channel, to be spread over the 4 x 4 positions of the other operand. With the
    // flag at 1 that spreading shows up as a single resize node.
    zor_nn_node_base* k = sg.constant("k", {1, 1, 1, 8});
    zor_nn_node_base* add =
        sg.op(ZOR_NN_OP_ELEMENTWISE_ADD, "add", {sg.input("x", {1, 4, 4, 8}), k}, {1, 4, 4, 8});
    sg.output("out", add);
    ASSERT_EQ(ZOR_NN_OK, stage.compile(*sg.g));
    EXPECT_EQ(force == 1, sg.ops(ZOR_NN_OP_RESIZE_NEAREST_NEIGHBOR).size() == 1) << force;
  }
}

}  // namespace
