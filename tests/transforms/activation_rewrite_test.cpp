/*
 * Runs five graph passes over small graphs: a standalone activation becomes a pool, a PRELU has
 * its ranges or output type adjusted, a PRELU with one slope becomes a leaky ReLU, an activation
 * moves behind depth-to-space, and a chain of element-wise nodes becomes one HSWISH. Fixtures
 * build the pattern and keep pointers to its nodes; pass_runner then runs the pass and records
 * whether it changed anything. Status and change are separate results: a pattern that is left
 * alone still returns ZOR_NN_OK, with changed false. Tensor pointers taken before a run show which
 * tensors were reused.
 */
#include <gtest/gtest.h>

#include "pass_runner.h"
#include "zor_nn_graph_fold_assembled_hswish.h"
#include "zor_nn_graph_move_activation.h"
#include "zor_nn_graph_transform_leakyrelu.h"
#include "zor_nn_graph_transform_prelu.h"
#include "zor_nn_graph_transform_relu.h"
#include "zor_nn_status.h"

namespace {

// The last dimension, 8, matches the eight slopes that prelu_fixture gives its PRELU.
const zor_nn_tensor_shape kShape{1, 4, 4, 8};

TEST(StandaloneRelu, BecomesAPoolWithTheFusedActivation) {
  const struct {
    zor_nn_op_type op;
    zor_nn_fused_activation fused;
  } rows[] = {{ZOR_NN_OP_RELU, ZOR_NN_ACTIVATION_RELU},
              {ZOR_NN_OP_RELUX, ZOR_NN_ACTIVATION_RELU6},
              {ZOR_NN_OP_CLAMP, ZOR_NN_ACTIVATION_CLAMP}};
  for (const auto& r : rows) {
    small_graph sg;
    zor_nn_node_base* in = sg.input("in", kShape);
    zor_nn_node_base* act =
        sg.op(r.op, "act", {in}, kShape, ZOR_NN_DATA_UINT8, small_graph::tf8(), 6);
    // Taken before the run, since the activation node is replaced. The pool must write this same
    // tensor, which keeps the graph output's input valid.
    zor_nn_tensor* T = small_graph::out_tensor(act);
    zor_nn_node_base* out = sg.output("out", act);
    pass_runner<zor_nn_graph_transform_relu> run;
    ASSERT_EQ(ZOR_NN_OK, run(sg)) << r.op;
    EXPECT_TRUE(run.changed);
    ASSERT_EQ(1u, sg.ops(ZOR_NN_OP_MAXPOOL).size());
    zor_nn_node_base* pool = sg.ops(ZOR_NN_OP_MAXPOOL)[0];
    EXPECT_EQ(r.fused, pool->prop_container().fused_activation());
    // The pool takes over the id and name of the node it replaces, so the result can still be
    // traced to the operation in the model.
    EXPECT_EQ(6u, pool->id());
    EXPECT_EQ("act", pool->name());
    EXPECT_EQ(T, small_graph::out_tensor(pool));
    EXPECT_EQ(in, small_graph::producer(pool));
    EXPECT_EQ(pool, small_graph::producer(out));
    EXPECT_TRUE(sg.ops(r.op).empty());
  }
}

// in -> prelu (slopes k) -> out, tensors with the given records.
struct prelu_fixture : small_graph {
  zor_nn_node_base* in;
  zor_nn_node_base* prelu;
  zor_nn_node_base* out;
  // With pool_around the PRELU touches the graph input and output directly, which is where the
  // pass has to insert pools. Without it, convolutions stand on both sides, and `out` is then a
  // convolution instead of a graph output.
  prelu_fixture(zor_nn_data_type type, const zor_nn_quant& qi, const zor_nn_quant& qo,
                bool pool_around = true) {
    in = input("in", kShape, type, qi);
    zor_nn_node_base* src = pool_around ? in : op(ZOR_NN_OP_CONV2D, "conv", {in}, kShape, type, qi);
    prelu = op(ZOR_NN_OP_PRELU, "prelu", {src, constant("k", {1, 1, 1, 8})}, kShape, type, qo);
    out = pool_around ? output("out", prelu)
                      : op(ZOR_NN_OP_CONV2D, "next", {prelu}, kShape, type, qo);
  }
};

// Both records are widened to one symmetric range built from the largest magnitude: among -2, 6,
// -1 and 6 that is 6, so input and output become -6..6. The tensors at the graph's borders cannot
// change, so a pool on each side passes between the old record and the new one.
TEST(TransformPrelu, SixteenBitPreluGetsSymmetricRangeAndPoolsAtTheBorders) {
  prelu_fixture f(ZOR_NN_DATA_UINT16, small_graph::tf16(-2, 6), small_graph::tf16(-1, 6));
  pass_runner<zor_nn_graph_transform_prelu> run;
  ASSERT_EQ(ZOR_NN_OK, run(f));
  EXPECT_TRUE(run.changed);
  ASSERT_EQ(2u, f.ops(ZOR_NN_OP_MAXPOOL).size());
  // Read after the run: these are now the inserted nodes, no longer the graph input and the PRELU
  // itself.
  zor_nn_node_base* before = small_graph::producer(f.prelu, 0);
  zor_nn_node_base* after = small_graph::producer(f.out);
  EXPECT_TRUE(before->op_type() == ZOR_NN_OP_MAXPOOL && after->op_type() == ZOR_NN_OP_MAXPOOL);
  for (zor_nn_tensor* t : {small_graph::in_tensor(f.prelu, 0), small_graph::out_tensor(f.prelu)}) {
    EXPECT_FLOAT_EQ(-6.0f, t->quantization().min);
    EXPECT_FLOAT_EQ(6.0f, t->quantization().max);
  }
  // The graph input and output keep their own records.
  EXPECT_FLOAT_EQ(-2.0f, small_graph::out_tensor(f.in)->quantization().min);
  EXPECT_FLOAT_EQ(-1.0f, small_graph::in_tensor(f.out, 0)->quantization().min);
}

TEST(TransformPrelu, SymmetricSixteenBitIsLeftAndEightBitOutputWidens) {
  {
    // Both ranges are already symmetric and equal, so nothing needs widening and no pool may
    // appear.
    prelu_fixture f(ZOR_NN_DATA_UINT16, small_graph::tf16(-4, 4), small_graph::tf16(-4, 4));
    pass_runner<zor_nn_graph_transform_prelu> run;
    EXPECT_EQ(ZOR_NN_OK, run(f));
    EXPECT_FALSE(run.changed);
    EXPECT_TRUE(f.ops(ZOR_NN_OP_MAXPOOL).empty());
  }
  {
    // Here the neighbours are convolutions and the data is 8-bit. Only the output changes, to 16
    // bits, so a single pool behind the PRELU is enough to bring the values back to 8 bits.
    const zor_nn_quant qi = small_graph::tf8(-2, 6);
    const zor_nn_quant qo = small_graph::tf8(-1, 6);
    prelu_fixture f(ZOR_NN_DATA_UINT8, qi, qo, false);
    pass_runner<zor_nn_graph_transform_prelu> run;
    ASSERT_EQ(ZOR_NN_OK, run(f));
    EXPECT_TRUE(run.changed);
    zor_nn_tensor* O = small_graph::out_tensor(f.prelu);
    EXPECT_EQ(ZOR_NN_DATA_UINT16, O->data_type());
    EXPECT_EQ(ZOR_NN_QUANT_TF16, O->quantization().type);
    // the output's lowest representable value
    EXPECT_FLOAT_EQ(qo.tf.scale * static_cast<float>(qo.tf.qmin + qo.tf.offset),
                    O->quantization().min);
    // The step of the widened output comes from the input record, not from the old output record,
    // whose range is narrower.
    EXPECT_NEAR(qi.tf.scale, O->quantization().tf.scale, 1e-6);
    ASSERT_EQ(1u, f.ops(ZOR_NN_OP_MAXPOOL).size());
    zor_nn_node_base* pool = f.ops(ZOR_NN_OP_MAXPOOL)[0];
    EXPECT_EQ(pool, small_graph::producer(f.out));
    // The next convolution still reads an 8-bit tensor with the old output's maximum, so the
    // widening stays invisible to it.
    EXPECT_EQ(ZOR_NN_QUANT_TF8, small_graph::out_tensor(pool)->quantization().type);
    EXPECT_FLOAT_EQ(qo.max, small_graph::out_tensor(pool)->quantization().max);
  }
}

// A PRELU over an input of range -4..4 whose slopes are `slopes`.
struct leaky_fixture : small_graph {
  zor_nn_node_base* prelu;
  zor_nn_node_base* out;
  // T must be the element type that `type` names, because the values are stored as the constant's
  // data. The constant's last dimension is the number of slopes, so two values are enough to tell
  // a uniform set from a mixed one.
  template <typename T>
  leaky_fixture(zor_nn_data_type type, const zor_nn_quant& q, const std::vector<T>& slopes) {
    zor_nn_node_base* in = input("in", kShape, ZOR_NN_DATA_UINT8, tf8(-4, 4));
    zor_nn_node_base* k =
        constant_of<T>("k", {1, 1, 1, static_cast<int>(slopes.size())}, type, q, slopes);
    prelu = op(ZOR_NN_OP_PRELU, "prelu", {in, k}, kShape, ZOR_NN_DATA_UINT8, tf8(-4, 4), 8);
    out = output("out", prelu);
  }
  // Searches the graph on every call, so it gives the state after the pass; null means that no
  // conversion took place.
  zor_nn_node_base* leaky() {
    const std::vector<zor_nn_node_base*> l = ops(ZOR_NN_OP_LEAKYRELU);
    return l.empty() ? nullptr : l[0];
  }
};

// Equal slopes are necessary but not sufficient: 0.1 twice converts, 0.1 with 0.2 does not, and
// neither does 1.5 twice. After a conversion the lower bound follows the slope: -4 * 0.1 = -0.4.
TEST(TransformLeakyRelu, SingleSlopeBecomesLeakyRelu) {
  const struct {
    std::vector<float> slopes;
    bool converted;
  } rows[] = {{{0.1f, 0.1f}, true}, {{0.1f, 0.2f}, false}, {{1.5f, 1.5f}, false}};
  for (const auto& r : rows) {
    leaky_fixture f(ZOR_NN_DATA_FLOAT32, zor_nn_quant(), r.slopes);
    pass_runner<zor_nn_graph_transform_leakyrelu> run;
    ASSERT_EQ(ZOR_NN_OK, run(f));
    EXPECT_EQ(r.converted, run.changed) << r.slopes[1];
    if (!r.converted) {
      EXPECT_EQ(1u, f.ops(ZOR_NN_OP_PRELU).size());
      // A refused PRELU has no leaky node to inspect, so the remaining checks do not apply.
      continue;
    }
    zor_nn_node_base* l = f.leaky();
    ASSERT_NE(nullptr, l);
    EXPECT_FLOAT_EQ(0.1f, l->prop_container().leakyrelu_alpha());
    EXPECT_EQ(8u, l->id());
    EXPECT_EQ(l, small_graph::producer(f.out));
    // The output record was the input's: its negative side shrinks by alpha.
    EXPECT_NEAR(-0.4f, small_graph::out_tensor(l)->quantization().min, 1e-6);
    EXPECT_TRUE(f.ops(ZOR_NN_OP_PRELU).empty());
  }
}

TEST(TransformLeakyRelu, NegativeSlopesKeepTheirSign) {
  {  // a negative alpha leaves the output record whole: shrinking it would clip every output
    // With alpha -0.5 the inputs -4..0 map to 0..2. Scaling the minimum would give -4 * -0.5 = 2,
    // a lower bound that cuts off valid outputs below 2, so the record must stay at -4.
    leaky_fixture f(ZOR_NN_DATA_FLOAT32, zor_nn_quant(), std::vector<float>{-0.5f, -0.5f});
    pass_runner<zor_nn_graph_transform_leakyrelu> run;
    ASSERT_EQ(ZOR_NN_OK, run(f));
    ASSERT_NE(nullptr, f.leaky());
    EXPECT_FLOAT_EQ(-0.5f, f.leaky()->prop_container().leakyrelu_alpha());
    EXPECT_FLOAT_EQ(-4.0f, small_graph::out_tensor(f.leaky())->quantization().min);
  }
  {  // signed codes -100 at scale 0.001 are -0.1, not 0.156
    // The record is signed with offset 0, so code -100 means -100 * 0.001 = -0.1. The same byte
    // read as unsigned is 156, which would give 0.156 and the wrong sign.
    const zor_nn_quant q(ZOR_NN_QUANT_TF8, -0.128f, 0.127f, true, 0, 0.001f, false);
    leaky_fixture f(ZOR_NN_DATA_INT8, q, std::vector<int8_t>{-100, -100});
    pass_runner<zor_nn_graph_transform_leakyrelu> run;
    ASSERT_EQ(ZOR_NN_OK, run(f));
    if (f.leaky() != nullptr) {
      EXPECT_NEAR(-0.1f, f.leaky()->prop_container().leakyrelu_alpha(), 1e-6);
    }
    EXPECT_GT(-3.9f, small_graph::out_tensor(f.prelu)->quantization().min);
  }
}

// in -> p -> a -> d2s -> out, with p feeding `extra` too when asked.
struct d2s_fixture : small_graph {
  zor_nn_node_base* p;
  zor_nn_node_base* a;
  zor_nn_node_base* d;
  zor_nn_node_base* out;
  // The shapes fit a block of 2: 4x4x16 and 8x8x4 both hold 256 elements. `p` has the range -3..3
  // but the activation 0..3, so a test can tell which record a tensor received. With no slopes the
  // activation has a single input.
  d2s_fixture(zor_nn_op_type act, bool shared, const std::vector<float>& slopes = {}) {
    p = op(ZOR_NN_OP_CONV2D, "p", {input("in", {1, 4, 4, 3})}, {1, 4, 4, 16}, ZOR_NN_DATA_UINT8,
           tf8(-3, 3));
    std::vector<zor_nn_node_base*> ins{p};
    if (!slopes.empty()) {
      ins.push_back(constant_of<float>("k", {1, 1, 1, static_cast<int>(slopes.size())},
                                       ZOR_NN_DATA_FLOAT32, zor_nn_quant(), slopes));
    }
    a = op(act, "a", ins, {1, 4, 4, 16}, ZOR_NN_DATA_UINT8, tf8(0, 3));
    d = op(ZOR_NN_OP_DEPTH2SPACE, "d", {a}, {1, 8, 8, 4}, ZOR_NN_DATA_UINT8, tf8(0, 3));
    out = output("out", d);
    // A second reader of the convolution's output, which makes the producer shared.
    if (shared) op(ZOR_NN_OP_MAXPOOL, "extra", {p}, {1, 4, 4, 16});
  }
};

TEST(MoveActivation, ActivationMovesBehindDepthToSpace) {
  d2s_fixture f(ZOR_NN_OP_RELU, false);
  // Both tensors stay with their nodes when the order is swapped, so the pass has to correct their
  // contents: the activation's tensor takes the larger shape, and the depth-to-space tensor takes
  // the range before activation.
  zor_nn_tensor* Ta = small_graph::out_tensor(f.a);
  zor_nn_tensor* Td = small_graph::out_tensor(f.d);
  pass_runner<zor_nn_graph_move_activation> run;
  ASSERT_EQ(ZOR_NN_OK, run(f));
  EXPECT_TRUE(run.changed);
  EXPECT_EQ(f.p, small_graph::producer(f.d));
  EXPECT_EQ(f.d, small_graph::producer(f.a));
  EXPECT_EQ(f.a, small_graph::producer(f.out));
  EXPECT_EQ((zor_nn_tensor_shape{1, 8, 8, 4}), Ta->shape());
  EXPECT_FLOAT_EQ(-3.0f, Td->quantization().min);  // the values before activation
  // The graph output still reads the same tensor object as the activation writes, though its shape
  // has changed.
  EXPECT_EQ(Ta, small_graph::in_tensor(f.out, 0));
}

// Depth-to-space turns 16 channels into 4, so after a move a slope would no longer meet the
// channel it was made for. Equal slopes give the same result in any channel, which is why the last
// row may move.
TEST(MoveActivation, SharedProducerAndPerChannelSlopesStay) {
  const struct {
    zor_nn_op_type act;
    bool shared;
    std::vector<float> slopes;
    bool moved;
  } rows[] = {
      {ZOR_NN_OP_RELU, true, {}, false},
      {ZOR_NN_OP_PRELU, false, {0.1f, 0.2f}, false},  // slopes would meet other channels
      {ZOR_NN_OP_PRELU, false, {0.1f, 0.1f}, true},
  };
  for (const auto& r : rows) {
    d2s_fixture f(r.act, r.shared, r.slopes);
    pass_runner<zor_nn_graph_move_activation> run;
    ASSERT_EQ(ZOR_NN_OK, run(f));
    EXPECT_EQ(r.moved, run.changed);
    // The node in front of the graph output shows the order: the activation after a move,
    // depth-to-space otherwise.
    EXPECT_EQ(r.moved ? f.a : f.d, small_graph::producer(f.out));
  }
}

// x * relu(x + three) * sixth, from element-wise nodes.
struct hswish_chain {
  zor_nn_node_base* x;
  zor_nn_node_base* add;
  zor_nn_node_base* m1;
  zor_nn_node_base* out;
  // HSWISH is x * relu6(x + 3) / 6, so the pattern needs the constants 3 and 1/6. The first is
  // passed in so that two chains can share it; the second is made per chain. `tag` keeps node
  // names apart when one graph holds two chains.
  hswish_chain(small_graph& sg, zor_nn_node_base* three, float sixth, const std::string& tag) {
    x = sg.op(ZOR_NN_OP_CONV2D, "x" + tag, {sg.input("in" + tag, kShape)}, kShape);
    add = sg.op(ZOR_NN_OP_ELEMENTWISE_ADD, "add" + tag, {x, three}, kShape);
    zor_nn_node_base* relu = sg.op(ZOR_NN_OP_RELU, "relu" + tag, {add}, kShape);
    // `x` is read a second time here, so it has two readers before the fold. The relu is input 1,
    // an order that a later test relies on to reach it.
    zor_nn_node_base* m2 = sg.op(ZOR_NN_OP_ELEMENTWISE_MUL, "m2" + tag, {x, relu}, kShape);
    zor_nn_node_base* k6 = sg.constant_of<float>("k6" + tag, {1, 1, 1, 1}, ZOR_NN_DATA_FLOAT32,
                                                 zor_nn_quant(), {sixth});
    m1 = sg.op(ZOR_NN_OP_ELEMENTWISE_MUL, "m1" + tag, {m2, k6}, kShape);
    out = sg.output("out" + tag, m1);
  }
};

// Each call adds another constant, so a test that wants a shared one calls this once and passes
// the node on.
zor_nn_node_base* three(small_graph& sg) {
  return sg.constant_of<float>("k3", {1, 1, 1, 1}, ZOR_NN_DATA_FLOAT32, zor_nn_quant(), {3.0f});
}

TEST(FoldAssembledHswish, ChainBecomesOneHswish) {
  small_graph sg;
  hswish_chain c(sg, three(sg), 0.16666667f, "");
  // The last multiplication is removed by the fold, but its output tensor must live on as the
  // HSWISH output.
  zor_nn_tensor* T = small_graph::out_tensor(c.m1);
  pass_runner<zor_nn_graph_fold_assembled_hswish> run;
  ASSERT_EQ(ZOR_NN_OK, run(sg));
  EXPECT_TRUE(run.changed);
  ASSERT_EQ(1u, sg.ops(ZOR_NN_OP_HSWISH).size());
  zor_nn_node_base* h = sg.ops(ZOR_NN_OP_HSWISH)[0];
  EXPECT_EQ(c.x, small_graph::producer(h));
  EXPECT_EQ(h, small_graph::producer(c.out));
  EXPECT_EQ(T, small_graph::out_tensor(h));
  EXPECT_TRUE(sg.ops(ZOR_NN_OP_ELEMENTWISE_MUL).empty());
  EXPECT_TRUE(sg.ops(ZOR_NN_OP_ELEMENTWISE_ADD).empty());
  EXPECT_TRUE(sg.ops(ZOR_NN_OP_RELU).empty());
  // Both constants lose their only reader in the fold and must go too, or they would stay behind
  // as unused data.
  EXPECT_EQ(0u, sg.live(ZOR_NN_NODE_CONSTANT_DATA));
  // The links to the addition and to the multiplication are both cut, leaving the new node as the
  // single reader.
  EXPECT_EQ(std::vector<zor_nn_node_base*>{h}, small_graph::children(c.x));
}

TEST(FoldAssembledHswish, OtherFactorsAndSharedIntermediatesStay) {
  {
    small_graph sg;
    // 0.2 is not 1/6, so the product is not an HSWISH even though every node type fits the
    // pattern.
    hswish_chain c(sg, three(sg), 0.2f, "");
    pass_runner<zor_nn_graph_fold_assembled_hswish> run;
    ASSERT_EQ(ZOR_NN_OK, run(sg));
    EXPECT_FALSE(run.changed);
  }
  {  // the addition also feeds another node
    small_graph sg;
    hswish_chain c(sg, three(sg), 0.16666667f, "");
    // This graph output reads the addition's result, which would no longer be computed once the
    // chain is folded.
    sg.output("tap", c.add);
    pass_runner<zor_nn_graph_fold_assembled_hswish> run;
    ASSERT_EQ(ZOR_NN_OK, run(sg));
    EXPECT_FALSE(run.changed);
  }
  {  // so does the relu: removing it would leave its other consumer dangling
    small_graph sg;
    hswish_chain c(sg, three(sg), 0.16666667f, "");
    // Walks back from the last multiplication: its input 0 is the inner multiplication, whose
    // input 1 is the relu.
    sg.output("tap", small_graph::producer(small_graph::producer(c.m1, 0), 1));
    pass_runner<zor_nn_graph_fold_assembled_hswish> run;
    ASSERT_EQ(ZOR_NN_OK, run(sg));
    EXPECT_FALSE(run.changed);
    EXPECT_EQ(1u, sg.ops(ZOR_NN_OP_RELU).size());
  }
}

TEST(FoldAssembledHswish, SharedConstantStaysUntilItsLastChain) {
  small_graph sg;
  zor_nn_node_base* k3 = three(sg);
  hswish_chain a(sg, k3, 0.16666667f, "a");
  hswish_chain b(sg, k3, 0.16666667f, "b");
  pass_runner<zor_nn_graph_fold_assembled_hswish> run;
  // One run folds both chains. The first fold must leave the shared 3 in place, because the second
  // chain still has to read it to be recognised; only the second fold may remove it.
  ASSERT_EQ(ZOR_NN_OK, run(sg));
  EXPECT_EQ(2u, sg.ops(ZOR_NN_OP_HSWISH).size());
  EXPECT_EQ(0u, sg.live(ZOR_NN_NODE_CONSTANT_DATA));
  // Each output must lead back to its own chain's convolution, which shows that the two folds did
  // not mix up their inputs.
  for (hswish_chain* c : {&a, &b}) {
    zor_nn_node_base* h = small_graph::producer(c->out);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(ZOR_NN_OP_HSWISH, h->op_type());
    EXPECT_EQ(c->x, small_graph::producer(h));
  }
}

}  // namespace
