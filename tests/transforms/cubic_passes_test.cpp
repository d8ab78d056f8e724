/*
 * Tests how activations such as tanh, swish and sigmoid are moved onto another node as its fused
 * activation. The fold pass gives the activation to the node that produces its input; the
 * transform pass replaces a standalone activation with a carrier node, a 1x1 max pool for 16 bits
 * or a multiplication by ones for 8 bits. In both cases the node that takes over writes the
 * activation's own output tensor and records the input range that the activation saw. Unsupported
 * type combinations must come back as a status.
 */
#include <gtest/gtest.h>

#include "pass_runner.h"
#include "zor_nn_graph_fold_cubic.h"
#include "zor_nn_graph_transform_cubic.h"
#include "zor_nn_status.h"

namespace {

// One fold case: the producing op, the activation behind it, and the fused value expected on the
// producer.
struct fold_row {
  zor_nn_op_type producer;
  zor_nn_op_type act;
  zor_nn_fused_activation fused;
};

TEST(FoldCubic, ActivationBecomesTheProducersFusedActivation) {
  const fold_row rows[] = {
      {ZOR_NN_OP_CONV2D, ZOR_NN_OP_SIGMOID, ZOR_NN_ACTIVATION_SIGMOID},
      {ZOR_NN_OP_DECONV, ZOR_NN_OP_LEAKYRELU, ZOR_NN_ACTIVATION_LEAKYRELU},
      {ZOR_NN_OP_FULLY_CONNECTED, ZOR_NN_OP_TANH, ZOR_NN_ACTIVATION_TANH},
      {ZOR_NN_OP_MAXPOOL, ZOR_NN_OP_HSWISH, ZOR_NN_ACTIVATION_HSWISH},  // a 16-bit pool folds
  };
  for (const fold_row& r : rows) {
    small_graph sg;
    zor_nn_node_base* in = sg.input("in", {1, 4, 4, 8});
    const bool pool = r.producer == ZOR_NN_OP_MAXPOOL;
    // The pool row uses 16 bits because an 8-bit pool is not folded. The range -4 .. 4 differs
    // from the activation's 0 .. 1, so the checks can tell which of the two was kept.
    zor_nn_node_base* p =
        sg.op(r.producer, "p", {in}, {1, 4, 4, 8}, pool ? ZOR_NN_DATA_UINT16 : ZOR_NN_DATA_UINT8,
              pool ? small_graph::tf16(-4, 4) : small_graph::tf8(-4, 4), 3);
    zor_nn_node_base* act =
        sg.op(r.act, "act", {p}, {1, 4, 4, 8}, ZOR_NN_DATA_UINT8, small_graph::tf8(0, 1), 4);
    // Set for each row but checked just for the leaky relu, which needs its slope carried over to
    // the producer.
    act->prop_container().set_leakyrelu_alpha(0.1f);
    // Fetched before the run, since the activation node is gone afterwards.
    zor_nn_tensor* act_out = small_graph::out_tensor(act);
    zor_nn_node_base* out = sg.output("out", act);

    pass_runner<zor_nn_graph_fold_cubic> run;
    ASSERT_EQ(ZOR_NN_OK, run(sg)) << r.act;
    EXPECT_TRUE(run.changed);
    EXPECT_EQ(r.fused, p->prop_container().fused_activation());
    // The producer's tensor with this range is replaced by the activation's output, so the range
    // must be saved in the properties or the activation's input scale would be lost.
    EXPECT_FLOAT_EQ(-4.0f, p->prop_container().cubic_input_range().min);
    EXPECT_FLOAT_EQ(4.0f, p->prop_container().cubic_input_range().max);
    EXPECT_EQ(act_out, small_graph::out_tensor(p));  // the producer writes the activation's output
    EXPECT_EQ(p, small_graph::producer(out));
    EXPECT_TRUE(sg.ops(r.act).empty());
    // The absorbed activation's id, 4, stays traceable on the producer.
    EXPECT_EQ(std::vector<unsigned int>{4}, p->combined_ids());
    if (r.act == ZOR_NN_OP_LEAKYRELU) {
      EXPECT_FLOAT_EQ(0.1f, p->prop_container().leakyrelu_alpha());
    }
  }
}

TEST(FoldCubic, EightBitPoolIsLeftAndFloatProducerFails) {
  {
    small_graph sg;
    zor_nn_node_base* pool =
        sg.op(ZOR_NN_OP_MAXPOOL, "pool", {sg.input("in", {1, 4, 4, 8})}, {1, 4, 4, 8});
    sg.op(ZOR_NN_OP_TANH, "tanh", {pool}, {1, 4, 4, 8});
    pass_runner<zor_nn_graph_fold_cubic> run;
    EXPECT_EQ(ZOR_NN_OK, run(sg));
    // An 8-bit pool is no error: the pass succeeds and leaves the tanh for the transform pass.
    EXPECT_FALSE(run.changed);
    EXPECT_EQ(1u, sg.ops(ZOR_NN_OP_TANH).size());
  }
  {
    small_graph sg;
    // A float result has no quantized range to hand to the activation, and here the pass reports
    // an error instead of skipping the pair.
    zor_nn_node_base* conv = sg.op(ZOR_NN_OP_CONV2D, "conv", {sg.input("in", {1, 4, 4, 8})},
                                   {1, 4, 4, 8}, ZOR_NN_DATA_FLOAT32, zor_nn_quant());
    sg.op(ZOR_NN_OP_SIGMOID, "s", {conv}, {1, 4, 4, 8});
    pass_runner<zor_nn_graph_fold_cubic> run;
    EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, run(sg));
  }
}

TEST(FoldCubic, ActivationWithTwoDataInputsFailsWithAStatus) {
  // A malformed model: the fold's splice refuses it instead of stopping the process.
  small_graph sg;
  zor_nn_node_base* in = sg.input("in", {1, 4, 4, 8});
  zor_nn_node_base* conv = sg.op(ZOR_NN_OP_CONV2D, "conv", {in}, {1, 4, 4, 8});
  zor_nn_node_base* act = sg.op(ZOR_NN_OP_SIGMOID, "s", {conv}, {1, 4, 4, 8});
  // Port 1 gives the activation a second data input, so it can no longer be replaced by a single
  // edge.
  sg.link(in, act, 1);
  pass_runner<zor_nn_graph_fold_cubic> run;
  // Any failing status will do; the test does not fix which one.
  EXPECT_NE(ZOR_NN_OK, run(sg));
}

TEST(TransformCubic, StandaloneActivationsBecomeCarriers) {
  {  // 16 bits: a 1x1 max pool with the activation's id, name and output
    small_graph sg;
    zor_nn_node_base* in =
        sg.input("in", {1, 4, 4, 8}, ZOR_NN_DATA_UINT16, small_graph::tf16(-2, 2));
    zor_nn_node_base* sw = sg.op(ZOR_NN_OP_SWISH, "swish", {in}, {1, 4, 4, 8}, ZOR_NN_DATA_UINT16,
                                 small_graph::tf16(0, 2), 7);
    // Held from before the run to show that the pool writes the same tensor object, not a new one
    // of equal shape.
    zor_nn_tensor* O = small_graph::out_tensor(sw);
    zor_nn_node_base* out = sg.output("out", sw);
    pass_runner<zor_nn_graph_transform_cubic> run;
    ASSERT_EQ(ZOR_NN_OK, run(sg));
    EXPECT_TRUE(run.changed);
    ASSERT_EQ(1u, sg.ops(ZOR_NN_OP_MAXPOOL).size());
    zor_nn_node_base* pool = sg.ops(ZOR_NN_OP_MAXPOOL)[0];
    EXPECT_EQ(7u, pool->id());
    EXPECT_EQ("swish", pool->name());
    EXPECT_EQ(ZOR_NN_ACTIVATION_SWISH, pool->prop_container().fused_activation());
    EXPECT_EQ(ZOR_NN_PADDING_SAME, pool->prop_container().padding().type);
    EXPECT_EQ((zor_nn_dims_info{1, 1, 1, 1}), pool->prop_container().stride());
    // The lower end of the input's range -2 .. 2, not of the output's 0 .. 2.
    EXPECT_FLOAT_EQ(-2.0f, pool->prop_container().cubic_input_range().min);
    EXPECT_EQ(O, small_graph::out_tensor(pool));
    EXPECT_EQ(pool, small_graph::producer(out));
    EXPECT_EQ(in, small_graph::producer(pool));
    EXPECT_TRUE(sg.ops(ZOR_NN_OP_SWISH).empty());
  }
  {  // 8 bits: a multiplication by ones of the input's shape
    small_graph sg;
    // The same 8-bit pool and tanh pair that the fold pass leaves alone.
    zor_nn_node_base* pool =
        sg.op(ZOR_NN_OP_MAXPOOL, "pool", {sg.input("in", {1, 4, 4, 8})}, {1, 4, 4, 8});
    sg.op(ZOR_NN_OP_TANH, "tanh", {pool}, {1, 4, 4, 8}, ZOR_NN_DATA_UINT8, small_graph::tf8(), 9);
    pass_runner<zor_nn_graph_transform_cubic> run;
    ASSERT_EQ(ZOR_NN_OK, run(sg));
    ASSERT_EQ(1u, sg.ops(ZOR_NN_OP_ELEMENTWISE_MUL).size());
    zor_nn_node_base* mul = sg.ops(ZOR_NN_OP_ELEMENTWISE_MUL)[0];
    EXPECT_EQ(9u, mul->id());
    EXPECT_EQ(ZOR_NN_ACTIVATION_TANH, mul->prop_container().fused_activation());
    // The data stays on port 0 and the constant goes to port 1.
    EXPECT_EQ(pool, small_graph::producer(mul, 0));
    zor_nn_tensor* ones = small_graph::in_tensor(mul, 1);
    ASSERT_NE(nullptr, ones);
    EXPECT_EQ((zor_nn_tensor_shape{1, 4, 4, 8}), ones->shape());
    // The scale is 1/128, so code 128 stands for 128 * 0.0078125 = 1.0 and the product equals the
    // input.
    EXPECT_FLOAT_EQ(0.0078125f, ones->quantization().tf.scale);
    const zor_nn_data_storage& s = ones->storage();
    // This 128 is the element count, 1 * 4 * 4 * 8 at one byte each; the 128 in the loop is the
    // code for one.
    ASSERT_EQ(128u, s.size);
    for (uint32_t i = 0; i < s.size; ++i) ASSERT_EQ(128, s.data[s.offset + i]);
  }
  {  // mixed widths are refused
    small_graph sg;
    // An 8-bit input with a 16-bit output fits neither carrier.
    sg.op(ZOR_NN_OP_SIGMOID, "s", {sg.input("in", {1, 4, 4, 8})}, {1, 4, 4, 8}, ZOR_NN_DATA_UINT16,
          small_graph::tf16());
    pass_runner<zor_nn_graph_transform_cubic> run;
    EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, run(sg));
  }
}

}  // namespace
