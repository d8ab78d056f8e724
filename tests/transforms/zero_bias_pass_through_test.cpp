/*
 * Checks three passes that add nodes the later kernels need: a bias of zeros for convolutions
 * without one, a max pool or identity convolution in front of elementwise inputs that cannot be
 * read directly, and a pool between a graph input and the output it feeds. A pass_runner holds one
 * pass object and its changed flag, and applies the pass to the small_graph it is given. The tests
 * then walk back from the consumer to see what was put in between. One of them uses the same
 * runner on two graphs, because the pass keeps state between calls.
 */
#include <gtest/gtest.h>

#include "pass_runner.h"
#include "zor_nn_graph_add_pass_through.h"
#include "zor_nn_graph_add_zero_bias.h"
#include "zor_nn_graph_transform_nonop.h"
#include "zor_nn_status.h"

namespace {

const zor_nn_tensor_shape kShape{1, 4, 4, 8};

TEST(ZeroBias, MissingBiasBecomesZerosPerOutputChannel) {
  const struct {
    zor_nn_op_type op;
    zor_nn_tensor_shape weights;
    zor_nn_data_type type;
    zor_nn_quant quant;
    int channels;
    // The expected range follows from scale 1 and offset 0: the maximum is the largest value of
    // the type, 255 for 8 bits and 65535 for 16.
    float max;
    // Most rows keep this 8-channel output. The first two have weights for 16 channels, and there
    // the weights decide the size of the bias.
    zor_nn_tensor_shape out = kShape;
  } rows[] = {
      {ZOR_NN_OP_CONV2D, {16, 3, 3, 8}, ZOR_NN_DATA_UINT8, small_graph::tf8(), 16, 255.0f},
      {ZOR_NN_OP_DECONV, {16, 3, 3, 8}, ZOR_NN_DATA_UINT16, small_graph::tf16(), 16, 65535.0f},
      // Depthwise weights as the lowering reads them and as declared: the output counts.
      {ZOR_NN_OP_DEPTHWISE_CONV2D, {8, 3, 3, 1}, ZOR_NN_DATA_UINT8, small_graph::tf8(), 8, 255.0f},
      {ZOR_NN_OP_DEPTHWISE_CONV2D, {1, 3, 3, 8}, ZOR_NN_DATA_UINT8, small_graph::tf8(), 8, 255.0f},
      {ZOR_NN_OP_DEPTHWISE_DECONV, {8, 4, 4, 1}, ZOR_NN_DATA_UINT8, small_graph::tf8(), 8, 255.0f},
      // An output still to be inferred (the partitioner's copy): the weights' channels.
      {ZOR_NN_OP_DEPTHWISE_CONV2D,
       {8, 3, 3, 1},
       ZOR_NN_DATA_UINT8,
       small_graph::tf8(),
       8,
       255.0f,
       {0, 0, 0, 0}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.op << " weights " << r.weights[0] << "x" << r.weights[3]
                                    << " out " << r.out[3]);
    small_graph sg;
    zor_nn_node_base* w = sg.constant("w", r.weights, r.type, r.quant);
    // Only two inputs are given, so input 2, the bias port, has no producer before the pass runs.
    zor_nn_node_base* conv = sg.op(r.op, "conv", {sg.input("in", kShape), w}, r.out);
    pass_runner<zor_nn_graph_add_zero_bias> run;
    ASSERT_EQ(ZOR_NN_OK, run(sg));
    EXPECT_TRUE(run.changed);
    zor_nn_node_base* k = small_graph::producer(conv, 2);
    ASSERT_NE(nullptr, k);
    EXPECT_EQ(ZOR_NN_NODE_CONSTANT_DATA, k->type());
    // Inserted nodes carry this id in place of one from the source graph; the identity convolution
    // further down has it too.
    EXPECT_EQ(0xFFFFFFFFu, k->id());
    zor_nn_tensor* b = small_graph::in_tensor(conv, 2);
    EXPECT_EQ("inserted_bias", b->name());
    EXPECT_EQ(r.type, b->data_type());
    // One value per output channel. Depthwise weights of {1, 3, 3, 8} must give 8 and not 1,
    // although their first dimension is 1.
    EXPECT_EQ((zor_nn_tensor_shape{1, 1, 1, r.channels}), b->shape());
    const zor_nn_quant& q = b->quantization();
    EXPECT_EQ(r.quant.type, q.type);
    EXPECT_FLOAT_EQ(0.0f, q.min);
    EXPECT_FLOAT_EQ(r.max, q.max);
    EXPECT_FLOAT_EQ(1.0f, q.tf.scale);
    EXPECT_EQ(0, q.tf.offset);
    EXPECT_FALSE(q.is_signed);
    const zor_nn_data_storage& s = b->storage();
    // The size is in bytes: 16 channels of 16-bit data take 32 bytes, 8 channels of 8-bit data
    // take 8.
    ASSERT_EQ(static_cast<uint32_t>(r.channels * b->element_size()), s.size);
    for (uint32_t i = 0; i < s.size; ++i) ASSERT_EQ(0, s.data[s.offset + i]);
    // The tensor owns its zeros, so the buffer does not depend on anything the pass keeps.
    EXPECT_TRUE(b->data_ownership());
  }
  {  // a connected bias stays
    small_graph sg;
    zor_nn_node_base* conv = sg.op(
        ZOR_NN_OP_CONV2D, "conv",
        {sg.input("in", kShape), sg.constant("w", {8, 1, 1, 8}), sg.constant("b", {1, 1, 1, 8})},
        kShape);
    zor_nn_tensor* b = small_graph::in_tensor(conv, 2);
    pass_runner<zor_nn_graph_add_zero_bias> run;
    EXPECT_EQ(ZOR_NN_OK, run(sg));
    // Nothing was inserted, so the pass must not report a change, and the bias tensor stays the
    // same object.
    EXPECT_FALSE(run.changed);
    EXPECT_EQ(b, small_graph::in_tensor(conv, 2));
  }
}

// Tells whether input i comes from a max pool operation. A port without a producer gives false and
// is not dereferenced.
bool reads_pool(zor_nn_node_base* n, int i) {
  zor_nn_node_base* p = small_graph::producer(n, i);
  return p != nullptr && p->op_type() == ZOR_NN_OP_MAXPOOL && p->type() == ZOR_NN_NODE_OP;
}

TEST(PassThrough, PoolsWhereTheElementwiseKernelCannotRead) {
  {  // a graph input side gets a pool, an operation side does not
    small_graph sg;
    zor_nn_node_base* in = sg.input("in", kShape);
    zor_nn_node_base* conv = sg.op(ZOR_NN_OP_CONV2D, "conv", {sg.input("in2", kShape)}, kShape);
    zor_nn_node_base* add = sg.op(ZOR_NN_OP_ELEMENTWISE_ADD, "add", {in, conv}, kShape);
    pass_runner<zor_nn_graph_add_pass_through> run;
    ASSERT_EQ(ZOR_NN_OK, run(sg));
    EXPECT_TRUE(run.changed);
    EXPECT_TRUE(reads_pool(add, 0));
    // Two steps back from the addition: the pool sits between it and the original input.
    EXPECT_EQ(in, small_graph::producer(small_graph::producer(add, 0)));
    EXPECT_EQ(conv, small_graph::producer(add, 1));
  }
  {  // a multiplication reads its constant directly
    small_graph sg;
    zor_nn_node_base* conv = sg.op(ZOR_NN_OP_CONV2D, "conv", {sg.input("in", kShape)}, kShape);
    // A constant second operand would need a pool only if the kernel could not read it; for a
    // multiplication it can.
    zor_nn_node_base* k = sg.constant("k", kShape);
    zor_nn_node_base* mul = sg.op(ZOR_NN_OP_ELEMENTWISE_MUL, "mul", {conv, k}, kShape);
    pass_runner<zor_nn_graph_add_pass_through> run;
    ASSERT_EQ(ZOR_NN_OK, run(sg));
    EXPECT_EQ(k, small_graph::producer(mul, 1));
    EXPECT_TRUE(sg.ops(ZOR_NN_OP_MAXPOOL).empty());
  }
  {  // a producer that also feeds a graph output, and a concatenation
    small_graph sg;
    zor_nn_node_base* conv = sg.op(ZOR_NN_OP_CONV2D, "conv", {sg.input("in", kShape)}, kShape);
    // The convolution now has two readers, a graph output and the addition. That second use is
    // what calls for a pool on input 0.
    sg.output("out", conv);
    zor_nn_node_base* cat =
        sg.op(ZOR_NN_OP_CONCAT, "cat", {sg.op(ZOR_NN_OP_RELU, "r", {conv}, kShape)}, kShape);
    zor_nn_node_base* add = sg.op(ZOR_NN_OP_ELEMENTWISE_ADD, "add", {conv, cat}, kShape);
    pass_runner<zor_nn_graph_add_pass_through> run;
    ASSERT_EQ(ZOR_NN_OK, run(sg));
    EXPECT_TRUE(reads_pool(add, 0));
    EXPECT_TRUE(reads_pool(add, 1));
    EXPECT_EQ(cat, small_graph::producer(small_graph::producer(add, 1)));
  }
}

TEST(PassThrough, TxtnInputGetsAnIdentityConvolution) {
  small_graph sg;
  zor_nn_node_base* in = sg.input("in", {1, 16, 16, 3});
  zor_nn_node_base* conv =
      sg.op(ZOR_NN_OP_CONV2D, "conv", {in, sg.constant("w", {32, 3, 3, 3})}, {1, 16, 16, 32});
  // With this stride the convolution's use of in makes it a txtn input, so the addition gets an
  // identity convolution there in place of a pool.
  conv->prop_container().set_stride({1, 1, 1, 1});
  zor_nn_node_base* add =
      sg.op(ZOR_NN_OP_ELEMENTWISE_ADD, "add",
            {in, sg.input("other", {1, 16, 16, 3}, ZOR_NN_DATA_UINT8, small_graph::tf8(), 2)},
            {1, 16, 16, 3});
  pass_runner<zor_nn_graph_add_pass_through> run;
  ASSERT_EQ(ZOR_NN_OK, run(sg));
  zor_nn_node_base* identity = small_graph::producer(add, 0);
  ASSERT_NE(nullptr, identity);
  EXPECT_EQ(ZOR_NN_OP_CONV2D, identity->op_type());
  EXPECT_EQ(0xFFFFFFFFu, identity->id());
  EXPECT_EQ(in, small_graph::producer(identity));
  // The convolution keeps reading the input directly; only the addition's edge is rerouted.
  EXPECT_EQ(in, small_graph::producer(conv));
  EXPECT_TRUE(reads_pool(add, 1));  // the other input is no txtn input
}

TEST(PassThrough, SharedProducersGiveEachAdditionItsOwnCopyInTheOrderMet) {
  // p2 is met first: add1's inputs are walked from the last one.
  small_graph sg;
  zor_nn_node_base* p1 = sg.op(ZOR_NN_OP_CONV2D, "p1", {sg.input("in", kShape)}, kShape);
  zor_nn_node_base* p2 =
      sg.op(ZOR_NN_OP_CONV2D, "p2",
            {sg.input("in2", kShape, ZOR_NN_DATA_UINT8, small_graph::tf8(), 2)}, kShape);
  // Both producers feed both elementwise nodes, so there are four edges, and each one needs a pool
  // of its own.
  zor_nn_node_base* add1 = sg.op(ZOR_NN_OP_ELEMENTWISE_ADD, "add1", {p1, p2}, kShape);
  zor_nn_node_base* add2 = sg.op(ZOR_NN_OP_ELEMENTWISE_SUB, "add2", {p1, p2}, kShape);
  pass_runner<zor_nn_graph_add_pass_through> run;
  ASSERT_EQ(ZOR_NN_OK, run(sg));
  EXPECT_TRUE(run.changed);
  for (zor_nn_node_base* a : {add1, add2}) {
    EXPECT_TRUE(reads_pool(a, 0));
    EXPECT_TRUE(reads_pool(a, 1));
  }
  const std::vector<zor_nn_node_base*> pools = sg.ops(ZOR_NN_OP_MAXPOOL);
  ASSERT_EQ(4u, pools.size());
  // All pools of one producer are made before the next producer is handled. p2 is met first, so
  // its two pools come before those of p1.
  EXPECT_EQ(p2, small_graph::producer(pools[0]));
  EXPECT_EQ(p2, small_graph::producer(pools[1]));
  EXPECT_EQ(p1, small_graph::producer(pools[2]));
  // Each producer is left with its two pools as children; a direct edge to an elementwise node
  // would push the sum above four.
  EXPECT_EQ(4u, small_graph::children(p1).size() + small_graph::children(p2).size());
}

TEST(PassThrough, ProducersOfOneGraphAreForgottenForTheNext) {
  // The pass object outlives the first graph; its producers must not be visited again.
  pass_runner<zor_nn_graph_add_pass_through> run;
  {
    small_graph first;
    zor_nn_node_base* p = first.op(ZOR_NN_OP_CONV2D, "p", {first.input("in", kShape)}, kShape);
    // p is read by two additions, which makes it a shared producer that the pass has to remember
    // during this run.
    first.op(ZOR_NN_OP_ELEMENTWISE_ADD, "a", {p, p}, kShape);
    first.op(ZOR_NN_OP_ELEMENTWISE_ADD, "b", {p, p}, kShape);
    ASSERT_EQ(ZOR_NN_OK, run(first));
  }
  small_graph second;
  zor_nn_node_base* q = second.op(ZOR_NN_OP_CONV2D, "q", {second.input("in", kShape)}, kShape);
  zor_nn_node_base* c =
      second.op(ZOR_NN_OP_ELEMENTWISE_ADD, "c", {q, second.input("x", kShape)}, kShape);
  // The first graph and its nodes are destroyed by now. Producers remembered from it would be
  // dangling pointers, so the pass has to start this run with none.
  ASSERT_EQ(ZOR_NN_OK, run(second));
  EXPECT_EQ(q, small_graph::producer(c, 0));
  // q has a single reader and is read directly; the one pool belongs to the graph input x.
  EXPECT_EQ(1u, second.ops(ZOR_NN_OP_MAXPOOL).size());
}

// A graph that only passes its input to its output has no operation to run, so the pool gives it
// one without changing the link between the two ends.
TEST(TransformNonop, InputFeedingOutputGetsAPool) {
  small_graph sg;
  zor_nn_node_base* in = sg.input("in", kShape);
  zor_nn_node_base* out = sg.output("out", in);
  pass_runner<zor_nn_graph_transform_nonop> run;
  ASSERT_EQ(ZOR_NN_OK, run(sg));
  EXPECT_TRUE(run.changed);
  zor_nn_node_base* pool = small_graph::producer(out);
  ASSERT_TRUE(pool != nullptr && pool->op_type() == ZOR_NN_OP_MAXPOOL);
  EXPECT_EQ(in, small_graph::producer(pool));
}

}  // namespace
