/*
 * Checks three rewrites that remove or replace nodes: dropping a reshape that changes nothing,
 * turning a reduction over height and width into a pool, and splitting a global pool that is too
 * large into two. Each graph ends in an output node, and most checks walk back from it to see
 * which node now produces the result. Tensor pointers taken before the run show which tensor
 * objects the rewrite kept. The split relies on find_factors, which is also tested alone as a
 * plain function of width and height.
 */
#include <gtest/gtest.h>

#include "pass_runner.h"
#include "zor_nn_graph_reduce_reshape.h"
#include "zor_nn_graph_transform_large_pool.h"
#include "zor_nn_graph_transform_reduce.h"
#include "zor_nn_status.h"

namespace {

// A reshape may go only if both shape and type match its input. The second row holds the same 128
// elements (4 x 4 x 8 = 16 x 8 x 1) in another shape and stays; the third has the same shape in
// another type and stays too.
TEST(FoldReshape, IdentityReshapeIsRemoved) {
  const struct {
    zor_nn_tensor_shape out;
    zor_nn_data_type type;
    bool removed;
  } rows[] = {{{1, 4, 4, 8}, ZOR_NN_DATA_UINT8, true},
              {{1, 16, 8, 1}, ZOR_NN_DATA_UINT8, false},
              {{1, 4, 4, 8}, ZOR_NN_DATA_UINT16, false}};
  for (const auto& r : rows) {
    small_graph sg;
    zor_nn_node_base* conv =
        sg.op(ZOR_NN_OP_CONV2D, "conv", {sg.input("in", {1, 4, 4, 8})}, {1, 4, 4, 8});
    // The new shape as a constant, as model files give it.
    zor_nn_node_base* shape = sg.constant("shape", {1, 1, 1, 4});
    // The shape constant is a second parent of the reshape, so removing the node has to cut two
    // incoming edges and not just the data edge.
    zor_nn_node_base* reshape = sg.op(ZOR_NN_OP_RESHAPE, "reshape", {conv, shape}, r.out, r.type);
    zor_nn_node_base* out = sg.output("out", reshape);
    pass_runner<zor_nn_graph_reduce_reshape> run;
    ASSERT_EQ(ZOR_NN_OK, run(sg));
    EXPECT_EQ(r.removed, run.changed);
    EXPECT_EQ(r.removed ? 0u : 1u, sg.ops(ZOR_NN_OP_RESHAPE).size());
    EXPECT_EQ(r.removed ? conv : reshape, small_graph::producer(out));
    // The shape constant keeps no edge into the removed node.
    if (r.removed) {
      EXPECT_TRUE(shape->children().empty());
    }
  }
}

// Axes 1 and 2 are height and width. A reduced axis gets a window as long as the input, here 7,
// and the others get 1, so reducing axis 2 alone gives {1, 1, 7, 1}. The channel axis has no pool
// equivalent, and an unset reduce type does not say which pool to use, so both leave the node in
// place.
TEST(TransformReduce, HeightAndWidthReductionsBecomePools) {
  const struct {
    zor_nn_multi_axis axes;
    zor_nn_reduce_type type;
    zor_nn_op_type pool;  // NOP: left as it is
    zor_nn_dims_info window;
  } rows[] = {
      {{1, 2}, ZOR_NN_REDUCE_MEAN, ZOR_NN_OP_AVGPOOL, {1, 7, 7, 1}},
      {{1, 2}, ZOR_NN_REDUCE_MAX, ZOR_NN_OP_MAXPOOL, {1, 7, 7, 1}},
      {{2}, ZOR_NN_REDUCE_MEAN, ZOR_NN_OP_AVGPOOL, {1, 1, 7, 1}},
      {{3}, ZOR_NN_REDUCE_MEAN, ZOR_NN_OP_NOP, {}},
      {{1, 2}, ZOR_NN_REDUCE_UNSET, ZOR_NN_OP_NOP, {}},
  };
  for (const auto& r : rows) {
    small_graph sg;
    zor_nn_node_base* in = sg.input("in", {1, 7, 7, 64});
    zor_nn_node_base* reduce = sg.op(ZOR_NN_OP_REDUCE, "reduce", {in}, {1, 1, 1, 64},
                                     ZOR_NN_DATA_UINT8, small_graph::tf8(), 12);
    zor_nn_multi_axis axes = r.axes;
    reduce->prop_container().set_multi_axis(axes);
    reduce->prop_container().set_reduce_type(r.type);
    // Taken before the run, because the pool must write this same tensor and the readers of the
    // reduction then need no relinking.
    zor_nn_tensor* T = small_graph::out_tensor(reduce);
    zor_nn_node_base* out = sg.output("out", reduce);
    pass_runner<zor_nn_graph_transform_reduce> run;
    ASSERT_EQ(ZOR_NN_OK, run(sg));
    if (r.pool == ZOR_NN_OP_NOP) {
      EXPECT_EQ(reduce, small_graph::producer(out));
      continue;
    }
    EXPECT_TRUE(run.changed);
    zor_nn_node_base* p = small_graph::producer(out);
    ASSERT_EQ(r.pool, p->op_type());
    // The pool takes over the id, 12 as given above, and the name of the reduction it replaces.
    EXPECT_EQ(12u, p->id());
    EXPECT_EQ("reduce", p->name());
    EXPECT_EQ(r.window, p->prop_container().pooling());
    EXPECT_EQ((zor_nn_dims_info{1, 1, 1, 1}), p->prop_container().stride());
    // Without padding a window of 7 on an input of 7 fits once, 7 - 7 + 1 = 1, which gives the
    // single output position of the reduction.
    EXPECT_EQ(ZOR_NN_PADDING_VALID, p->prop_container().padding().type);
    if (r.pool == ZOR_NN_OP_AVGPOOL) {
      EXPECT_FALSE(p->prop_container().include_padding());
    }
    EXPECT_EQ(T, small_graph::out_tensor(p));
    EXPECT_EQ(in, small_graph::producer(p));
  }
}

// The search takes the smallest factors for the first window and checks that the remaining second
// window fits. For 64 x 64, factors 2 and 2 leave 32 x 32 = 1024 elements, below 2048. For 256 x
// 32 they leave exactly 2048, which is not below the limit, so the height factor grows to 4 and
// 128 x 8 = 1024 fits.
TEST(FindFactors, SplitsIntoTwoFittingWindows) {
  const struct {
    int w, h;
    int status, fw1, fh1, fw2, fh2;
  } rows[] = {
      // A window fits below 2048 elements (32 bytes each in the 65536 bytes of TCM 1).
      {64, 64, 0, 2, 2, 32, 32},
      {256, 32, ZOR_NN_OK, 2, 4, 128, 8},  // (2, 2) leaves 16 x 128 = 2048: the next height factor
      {61, 61, 2, 0, 0, 0, 0},             // prime: no divisor up to the square root
      {1, 4096, 2, 0, 0, 0, 0},            // one wide
  };
  for (const auto& r : rows) {
    int fw1 = 0, fh1 = 0, fw2 = 0, fh2 = 0;
    EXPECT_EQ(r.status,
              zor_nn_graph_transform_large_pool::find_factors(r.w, r.h, fw1, fh1, fw2, fh2))
        << r.w << "x" << r.h;
    // On failure only the status counts; the factors are compared for successful rows alone.
    if (r.status != 0) continue;
    EXPECT_EQ(r.fw1, fw1);
    EXPECT_EQ(r.fh1, fh1);
    EXPECT_EQ(r.fw2, fw2);
    EXPECT_EQ(r.fh2, fh2);
    // The two windows must multiply back to the full size, or the pair would not cover the input
    // exactly once.
    EXPECT_EQ(r.w, fw1 * fw2);
    EXPECT_EQ(r.h, fh1 * fh2);
  }
}

// A global pool over h x w with a fused relu.
struct pool_fixture : small_graph {
  zor_nn_node_base* pool;
  zor_nn_node_base* out;
  // The window spans the whole input, so a true global pool has out_hw of 1. Another value
  // describes a pool the split has to refuse.
  pool_fixture(zor_nn_op_type op, int h, int w, int out_hw = 1) {
    // The parameter op hides the member function of the same name, hence the explicit this.
    pool = this->op(op, "pool", {input("in", {1, h, w, 16})}, {1, out_hw, out_hw, 16},
                    ZOR_NN_DATA_UINT8, tf8(), 4);
    pool->prop_container().set_pooling({1, h, w, 1});
    pool->prop_container().set_stride({1, 1, 1, 1});
    pool->prop_container().set_fused_activation(ZOR_NN_ACTIVATION_RELU);
    out = output("out", pool);
  }
};

// A 64 x 64 window has 4096 elements and does not fit. It becomes a 2 x 2 pool with stride 2,
// giving 32 x 32, followed by a 32 x 32 pool down to one position. The average is preserved
// because the first windows are equal in size, do not overlap and count no padding, so the mean of
// their means is the mean of the whole.
TEST(GlobalPoolSplit, LargeGlobalPoolBecomesTwo) {
  pool_fixture f(ZOR_NN_OP_AVGPOOL, 64, 64);
  zor_nn_tensor* O = small_graph::out_tensor(f.pool);
  pass_runner<zor_nn_graph_transform_large_pool> run;
  ASSERT_EQ(ZOR_NN_OK, run(f));
  EXPECT_TRUE(run.changed);
  zor_nn_node_base* second = small_graph::producer(f.out);
  ASSERT_NE(f.pool, second);
  EXPECT_EQ(ZOR_NN_OP_AVGPOOL, second->op_type());
  EXPECT_EQ(f.pool, small_graph::producer(second));
  zor_nn_prop_container& p1 = f.pool->prop_container();
  zor_nn_prop_container& p2 = second->prop_container();
  EXPECT_EQ((zor_nn_dims_info{1, 2, 2, 1}), p1.pooling());
  EXPECT_EQ((zor_nn_dims_info{1, 2, 2, 1}), p1.stride());
  EXPECT_EQ((zor_nn_dims_info{1, 32, 32, 1}), p2.pooling());
  EXPECT_EQ((zor_nn_dims_info{1, 1, 1, 1}), p2.stride());
  EXPECT_EQ(ZOR_NN_PADDING_VALID, p1.padding().type);
  EXPECT_FALSE(p1.include_padding());
  EXPECT_FALSE(p2.include_padding());
  // The activation moves to the second pool, since it belongs on the final average and not on the
  // partial ones.
  EXPECT_EQ(ZOR_NN_ACTIVATION_NONE, p1.fused_activation());
  EXPECT_EQ(ZOR_NN_ACTIVATION_RELU, p2.fused_activation());
  // The original output tensor stays with the first pool and shrinks to the intermediate shape;
  // the graph output reads a new tensor instead.
  EXPECT_EQ((zor_nn_tensor_shape{1, 32, 32, 16}), O->shape());
  EXPECT_EQ(O, small_graph::out_tensor(f.pool));
  zor_nn_tensor* final_out = small_graph::out_tensor(second);
  EXPECT_EQ("injected_pool_t", final_out->name());
  EXPECT_EQ((zor_nn_tensor_shape{1, 1, 1, 16}), final_out->shape());
  EXPECT_EQ(final_out, small_graph::in_tensor(f.out, 0));
}

// 32 x 63 is 2016 elements and fits, so nothing is done. 61 x 61 is 3721, too large, and prime
// sides cannot be split. The last row is too large as well but has a 2 x 2 output, so it is not
// global. The refusals must leave the single pool as it was.
TEST(GlobalPoolSplit, FittingPoolsStayAndOthersFail) {
  const struct {
    int h, w, out_hw, status;
  } rows[] = {{32, 63, 1, ZOR_NN_OK},
              {61, 61, 1, ZOR_NN_ERR_NOT_SUPPORTED},
              {64, 64, 2, ZOR_NN_ERR_NOT_SUPPORTED}};
  for (const auto& r : rows) {
    pool_fixture f(ZOR_NN_OP_MAXPOOL, r.h, r.w, r.out_hw);
    pass_runner<zor_nn_graph_transform_large_pool> run;
    EXPECT_EQ(r.status, run(f)) << r.h << "x" << r.w;
    EXPECT_FALSE(run.changed);
    EXPECT_EQ(1u, f.ops(ZOR_NN_OP_MAXPOOL).size());
  }
}

}  // namespace
