/*
 * Checks the pass that completes and corrects the quantisation records of a graph: missing ranges
 * are filled, concatenation inputs are aligned, and scales are raised where an operation could not
 * work with them. Each test builds tensors with known ranges, runs the pass through fix or
 * run_pass, and reads the ranges back from the same graph. The pass may put a pool in front of a
 * reader, so several checks look at the tensor in the reader's input slot and not at the output of
 * the node that was built. The inputs are picked so that scales come out as round numbers such as
 * 0.01.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pass_fixture.h"
#include "zor_nn_graph_quant.h"
#include "zor_nn_status.h"

namespace {

const zor_nn_tensor_shape S{1, 2, 2, 4};

// Only the range and the scale are cleared. The kind and the remaining fields stay, so the record
// still says how the tensor is quantised but not over which values. Kinds other than TF8 get the
// 16-bit record.
zor_nn_quant incomplete(zor_nn_quant_type type = ZOR_NN_QUANT_TF8) {
  zor_nn_quant q = type == ZOR_NN_QUANT_TF8 ? small_graph::tf8() : small_graph::tf16();
  q.min = q.max = q.tf.scale = ZOR_NN_QUANT_UNSET;
  return q;
}

pass_result fix(small_graph& f) {
  zor_nn_graph_quant pass(*zor_nn_factory::get());
  // The argument 7 includes the convolution step. The cubic activation test builds its own pass
  // with 4 to leave that step out.
  pass.enable_quant(7);
  return run_pass(pass, f);
}

// Ranges are compared with a small tolerance because they are floats that the pass may have
// recomputed.
void expect_range(const zor_nn_tensor* t, float lo, float hi) {
  EXPECT_NEAR(lo, t->quantization().min, 1e-5) << t->name();
  EXPECT_NEAR(hi, t->quantization().max, 1e-5) << t->name();
}

}  // namespace

// An input without a range gets -1 to 1, and pool and relu nodes without one take that of their
// input. A complete record is kept, as pool2 shows with 0 to 5 behind an input of 0 to 3. Softmax
// is the exception: its range is forced to 0 to 1 although a complete one was given.
TEST(QuantFix, FillsMissingRecordsAndFixesRanges) {
  small_graph f;
  zor_nn_node_base* in = f.input("in", S, ZOR_NN_DATA_UINT8, incomplete());
  zor_nn_node_base* kept = f.input("kept", S, ZOR_NN_DATA_UINT8, small_graph::tf8(0, 3), 2);
  zor_nn_node_base* pool =
      f.op(ZOR_NN_OP_MAXPOOL, "pool", {in}, S, ZOR_NN_DATA_UINT8, incomplete());
  zor_nn_node_base* pool2 =
      f.op(ZOR_NN_OP_AVGPOOL, "pool2", {kept}, S, ZOR_NN_DATA_UINT8, small_graph::tf8(0, 5));
  zor_nn_node_base* relu = f.op(ZOR_NN_OP_RELU, "relu", {kept}, S, ZOR_NN_DATA_UINT8, incomplete());
  zor_nn_node_base* soft =
      f.op(ZOR_NN_OP_SOFTMAX, "soft", {kept}, S, ZOR_NN_DATA_UINT8, small_graph::tf8(-4, 4));
  // Convolutions with a bias of kind NONE: only the output copy is at stake.
  zor_nn_node_base* w = f.constant("w", {4, 1, 1, 4});
  zor_nn_node_base* b = f.constant("b", {1, 1, 1, 4}, ZOR_NN_DATA_INT32, zor_nn_quant());
  zor_nn_node_base* loaded =
      f.op(ZOR_NN_OP_CONV2D, "loaded", {kept, w, b}, S, ZOR_NN_DATA_UINT8, incomplete(), 30);
  // Differs from the convolution above only in having no id, and that alone decides whether the
  // missing output range is copied from the input.
  zor_nn_node_base* made = f.op(ZOR_NN_OP_CONV2D, "made", {kept, w, b}, S, ZOR_NN_DATA_UINT8,
                                incomplete(), zor_nn_node_base::NO_ID);
  const pass_result res = fix(f);
  ASSERT_EQ(ZOR_NN_OK, res.status);
  EXPECT_TRUE(res.changed);
  expect_range(f.out_tensor(in), -1, 1);
  EXPECT_TRUE(std::isfinite(f.out_tensor(in)->quantization().tf.scale));
  expect_range(f.out_tensor(kept), 0, 3);
  expect_range(f.out_tensor(pool), -1, 1);
  expect_range(f.out_tensor(pool2), 0, 5);
  expect_range(f.out_tensor(relu), 0, 3);
  expect_range(f.out_tensor(soft), 0, 1);
  // The convolution with an id keeps its unset range, which reads back as NaN.
  EXPECT_TRUE(std::isnan(f.out_tensor(loaded)->quantization().max));
  expect_range(f.out_tensor(made), 0, 3);

  // Inputs alone, no op node: still filled.
  small_graph g;
  zor_nn_node_base* only = g.input("only", S, ZOR_NN_DATA_UINT8, incomplete());
  g.output("out", only);
  ASSERT_EQ(ZOR_NN_OK, fix(g).status);
  expect_range(g.out_tensor(only), -1, 1);
}

// The inputs and the output of a concatenation must end up with one common range. A complete
// output record wins, here -5 to 5. Otherwise the range is the union of the inputs: the lower of
// -1 and -3 and the higher of 2 and 1, so -3 to 2.
TEST(QuantFix, ConcatenationInputsShareOneRange) {
  for (bool complete : {true, false}) {
    small_graph f;
    zor_nn_node_base* a = f.input("a", S, ZOR_NN_DATA_UINT8, small_graph::tf8(-1, 2), 1);
    zor_nn_node_base* b = f.input("b", S, ZOR_NN_DATA_UINT8, small_graph::tf8(-3, 1), 2);
    zor_nn_node_base* pa =
        f.op(ZOR_NN_OP_RELU, "pa", {a}, S, ZOR_NN_DATA_UINT8, small_graph::tf8(-1, 2));
    zor_nn_node_base* pb =
        f.op(ZOR_NN_OP_CLAMP, "pb", {b}, S, ZOR_NN_DATA_UINT8, small_graph::tf8(-3, 1));
    zor_nn_node_base* cat = f.op(ZOR_NN_OP_CONCAT, "cat", {pa, pb}, {1, 2, 2, 8}, ZOR_NN_DATA_UINT8,
                                 complete ? small_graph::tf8(-5, 5) : incomplete());
    ASSERT_EQ(ZOR_NN_OK, fix(f).status);
    const float lo = complete ? -5 : -3, hi = complete ? 5 : 2;
    for (zor_nn_node_base* n : {pa, pb, cat}) expect_range(f.out_tensor(n), lo, hi);
  }
}

TEST(QuantFix, RaisesATooSmallConvolutionInputScaleOnly) {
  struct row {
    const char* what;
    float weight_max;
    bool with_bias;
    int status;
    float input_max;
  } rows[] = {
      {"d_in 0.001, d_w 0.01, d_b 0.0001: ten times", 2.55f, true, ZOR_NN_OK, 2.55f},
      {"a zero weight scale leaves it", 0.0f, true, ZOR_NN_OK, 0.255f},
      {"no bias tensor", 2.55f, false, ZOR_NN_ERR_INVALID, 0.255f},
  };
  for (const row& r : rows) {
    small_graph f;
    zor_nn_node_base* in = f.input("in", S);
    zor_nn_node_base* pool =
        f.op(ZOR_NN_OP_MAXPOOL, "pool", {in}, S, ZOR_NN_DATA_UINT8, small_graph::tf8(0, 0.255f));
    zor_nn_node_base* w =
        f.constant("w", {4, 1, 1, 4}, ZOR_NN_DATA_UINT8, small_graph::tf8(0, r.weight_max));
    // Works back from the wanted scale to a range: 0.0001 times the 2^32 - 1 steps of a 32-bit
    // code, split evenly around zero. It is done in double because a float cannot hold the step
    // count exactly.
    const double span = 0.0001 * 4294967295.0;
    zor_nn_quant bq(ZOR_NN_QUANT_TF32, static_cast<float>(-span / 2), static_cast<float>(span / 2),
                    true, false);
    zor_nn_node_base* b =
        r.with_bias ? f.constant("b", {1, 1, 1, 4}, ZOR_NN_DATA_INT32, bq) : nullptr;
    zor_nn_node_base* conv =
        f.op(ZOR_NN_OP_CONV2D, "conv", {pool, w, b}, S, ZOR_NN_DATA_UINT8, small_graph::tf8(), 5);
    EXPECT_EQ(r.status, fix(f).status) << r.what;
    EXPECT_NEAR(r.input_max, f.in_tensor(conv, 0)->quantization().max, 1e-4) << r.what;
  }
}

// Narrowing the convolution's own output would also change what its other reader sees. The pass
// therefore inserts a max pool for the sigmoid alone and puts the narrower range on the pool's
// output, while the convolution keeps -20 to 20.
TEST(QuantFix, ACubicActivationNarrowsItsInputBehindAPoolWhenTheProducerIsShared) {
  small_graph f;
  zor_nn_node_base* in = f.input("in", S, ZOR_NN_DATA_UINT8, small_graph::tf8(-20, 20));
  zor_nn_node_base* conv =
      f.op(ZOR_NN_OP_CONV2D, "conv", {in}, S, ZOR_NN_DATA_UINT8, small_graph::tf8(-20, 20));
  zor_nn_node_base* sig =
      f.op(ZOR_NN_OP_SIGMOID, "sig", {conv}, S, ZOR_NN_DATA_UINT8, small_graph::tf8(0, 1));
  // This second reader is what makes the producer shared. It is a max pool too, so the inserted
  // one is looked up through the sigmoid and not by its type.
  f.op(ZOR_NN_OP_MAXPOOL, "other", {conv}, S);
  zor_nn_graph_quant pass(*zor_nn_factory::get());
  pass.enable_quant(4);  // the convolution step is not wanted here
  const pass_result res = run_pass(pass, f);
  ASSERT_EQ(ZOR_NN_OK, res.status);
  EXPECT_TRUE(res.changed);
  zor_nn_node_base* pool = f.producer(sig);
  ASSERT_EQ(ZOR_NN_OP_MAXPOOL, pool->op_type());
  EXPECT_EQ(conv, f.producer(pool));
  expect_range(f.out_tensor(conv), -20, 20);
  const zor_nn_quant& q = f.in_tensor(sig, 0)->quantization();
  // The exact limits are left open; the test asks only that both ends move inwards.
  EXPECT_GT(q.min, -20.0f);
  EXPECT_LT(q.max, 20.0f);
  EXPECT_EQ(&f.in_tensor(sig, 0)->quantization(), &f.out_tensor(pool)->quantization());
}

// The largest product of two codes must fit the signed limit of the result, 32767 for 8-bit and
// 2^31 - 1 for 16-bit inputs. With two op inputs the excess 255 x 255 / 32767 = 1.98 is shared, so
// each scale grows by its square root, about 1.41. A constant is not rescaled, so the other input
// takes the whole factor, worked out from the constant's largest code: 255 x 200 / 32767 = 1.56.
TEST(QuantFix, ElementwiseMultiplicationScalesGrowUntilProductsFit) {
  struct row {
    const char* what;
    zor_nn_data_type type;
    bool constant_b;
    double grow_a, grow_b;
  } rows[] = {
      {"8-bit, two op inputs", ZOR_NN_DATA_UINT8, false, std::sqrt(255.0 * 255 / 32767),
       std::sqrt(255.0 * 255 / 32767)},
      {"8-bit, constant second input", ZOR_NN_DATA_UINT8, true, 255.0 * 200 / 32767, 1.0},
      {"16-bit, beyond 2^31 - 1", ZOR_NN_DATA_UINT16, false,
       std::sqrt(65535.0 * 65535 / 2147483647), std::sqrt(65535.0 * 65535 / 2147483647)},
  };
  for (const row& r : rows) {
    small_graph f;
    // Both records have a scale of 0.01, from 2.55 / 255 and 655.35 / 65535.
    const zor_nn_quant q =
        r.type == ZOR_NN_DATA_UINT8 ? small_graph::tf8(0, 2.55f) : small_graph::tf16(0, 655.35f);
    zor_nn_node_base* in = f.input("in", S, r.type, q);
    zor_nn_node_base* a = f.op(ZOR_NN_OP_RELU, "a", {in}, S, r.type, q);
    zor_nn_node_base* b = r.constant_b ? f.constant_of<uint8_t>("b", S, r.type, q, {0, 200, 7, 9})
                                       : f.op(ZOR_NN_OP_CLAMP, "b", {in}, S, r.type, q);
    zor_nn_node_base* mul = f.op(ZOR_NN_OP_ELEMENTWISE_MUL, "mul", {a, b}, S, r.type, q);
    // The scales are saved before the run because the pass changes the records they are compared
    // with.
    const float sa = f.out_tensor(a)->quantization().tf.scale;
    const float sb = f.out_tensor(b)->quantization().tf.scale;
    const pass_result res = fix(f);
    EXPECT_EQ(ZOR_NN_OK, res.status) << r.what;
    EXPECT_TRUE(res.changed) << r.what;
    EXPECT_NEAR(sa * r.grow_a, f.in_tensor(mul, 0)->quantization().tf.scale, 1e-6 * sa) << r.what;
    EXPECT_NEAR(sb * r.grow_b, f.in_tensor(mul, 1)->quantization().tf.scale, 1e-6 * sb) << r.what;
  }
  // Mismatched types: 2.
  small_graph f;
  zor_nn_node_base* a = f.input("a", S);
  zor_nn_node_base* b = f.input("b", S, ZOR_NN_DATA_UINT16, small_graph::tf16(), 2);
  f.op(ZOR_NN_OP_ELEMENTWISE_MUL, "mul", {a, b}, S);
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, fix(f).status);
}
