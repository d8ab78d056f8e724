/*
 * Checks the pass that removes nodes which do no work of their own: no-ops, requantise nodes and
 * dequantise-quantise pairs. In the successful cases the output tensor of the removed node
 * survives and is handed to the node before it, or to a max pool placed between, so readers keep
 * the tensor they had. The tests save that tensor, run the pass once and follow the producer links
 * back from the reader. The later tests cover refusals, where it matters whether the pass failed
 * before or after its first edit, because that decides if the error is returned or passed over.
 */
#include <gtest/gtest.h>

#include "pass_fixture.h"
#include "zor_nn_graph_reduce_generic.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"

namespace {

const zor_nn_tensor_shape S{1, 2, 2, 4};

zor_nn_graph_reduce_generic make_pass() {
  return zor_nn_graph_reduce_generic(*zor_nn_factory::get());
}

}  // namespace

// One removable node after a producer; where the ranges differ and the producer cannot requantise,
// a max pool carries the new range.
TEST(ReduceGeneric, RemovesNopsAndRequantisesThroughAPoolWhereNeeded) {
  // The last column tells whether a pool is expected. With equal ranges none is needed. With a new
  // upper limit of 4, a convolution with a fused relu or sigmoid takes the new range on its own
  // output, while one with relu6, or a graph input, keeps its range and needs a pool to carry the
  // new one.
  struct row {
    const char* what;
    zor_nn_op_type removed;
    bool graph_input;
    zor_nn_fused_activation fused;
    float out_max;
    bool pool;
  } rows[] = {
      {"nop", ZOR_NN_OP_NOP, false, ZOR_NN_ACTIVATION_NONE, 1.0f, false},
      {"requantize after fused relu", ZOR_NN_OP_REQUANTIZE, false, ZOR_NN_ACTIVATION_RELU, 4.0f,
       false},
      {"requantize after fused relu6", ZOR_NN_OP_REQUANTIZE, false, ZOR_NN_ACTIVATION_RELU6, 4.0f,
       true},
      {"requantize after fused sigmoid", ZOR_NN_OP_REQUANTIZE, false, ZOR_NN_ACTIVATION_SIGMOID,
       4.0f, false},
      {"requantize after a graph input", ZOR_NN_OP_REQUANTIZE, true, ZOR_NN_ACTIVATION_NONE, 4.0f,
       true},
      {"same range after a graph input", ZOR_NN_OP_REQUANTIZE, true, ZOR_NN_ACTIVATION_NONE, 1.0f,
       false},
  };
  for (const row& r : rows) {
    small_graph f;
    zor_nn_node_base* in = f.input("in", S);
    // For the graph input rows the removed node hangs directly on the input, and no convolution is
    // built.
    zor_nn_node_base* producer = in;
    if (!r.graph_input) {
      producer = f.op(ZOR_NN_OP_CONV2D, "conv", {in}, S);
      producer->prop_container().set_fused_activation(r.fused);
    }
    zor_nn_node_base* n =
        f.op(r.removed, "n", {producer}, S, ZOR_NN_DATA_UINT8, small_graph::tf8(0, r.out_max));
    zor_nn_node_base* pool = f.op(ZOR_NN_OP_AVGPOOL, "pool", {n}, S);
    // Saved while the node still exists; afterwards the same tensor must be found at both ends of
    // the remaining edge.
    zor_nn_tensor* t = f.out_tensor(n);
    zor_nn_graph_reduce_generic pass = make_pass();
    const pass_result res = run_pass(pass, f);
    EXPECT_EQ(ZOR_NN_OK, res.status) << r.what;
    EXPECT_TRUE(res.changed) << r.what;
    EXPECT_TRUE(f.ops(r.removed).empty()) << r.what;
    EXPECT_EQ(t, f.in_tensor(pool, 0)) << r.what;
    zor_nn_node_base* writer = f.producer(pool);
    // The writer is the producer itself or the inserted pool. In both cases it must own the saved
    // tensor, or the new range would be lost.
    EXPECT_EQ(t, f.out_tensor(writer)) << r.what;
    if (r.pool) {
      ASSERT_EQ(ZOR_NN_OP_MAXPOOL, writer->op_type()) << r.what;
      EXPECT_EQ(producer, f.producer(writer)) << r.what;
    } else {
      EXPECT_EQ(producer, writer) << r.what;
    }
  }
}

// In the plain case the convolution ends up writing the quantise node's output tensor and both
// nodes are gone. In the refused case the graph must be exactly as built.
TEST(ReduceGeneric, RemovesADequantiseQuantisePairAndRefusesATwoParentDequantise) {
  small_graph f;
  zor_nn_node_base* in = f.input("in", S);
  zor_nn_node_base* conv = f.op(ZOR_NN_OP_CONV2D, "conv", {in}, S);
  zor_nn_node_base* d =
      f.op(ZOR_NN_OP_DEQUANTIZE, "d", {conv}, S, ZOR_NN_DATA_FLOAT32, zor_nn_quant());
  zor_nn_node_base* q = f.op(ZOR_NN_OP_QUANTIZE, "q", {d}, S);
  zor_nn_node_base* pool = f.op(ZOR_NN_OP_MAXPOOL, "pool", {q}, S);
  zor_nn_tensor* t = f.out_tensor(q);
  zor_nn_graph_reduce_generic pass = make_pass();
  pass_result res = run_pass(pass, f);
  EXPECT_EQ(ZOR_NN_OK, res.status);
  EXPECT_TRUE(res.changed);
  EXPECT_EQ(conv, f.producer(pool));
  EXPECT_EQ(t, f.out_tensor(conv));
  EXPECT_EQ(t, f.in_tensor(pool, 0));
  EXPECT_TRUE(f.ops(ZOR_NN_OP_DEQUANTIZE).empty() && f.ops(ZOR_NN_OP_QUANTIZE).empty());

  // Two producers on the dequantise's input: the pair is refused before any edit; the pass goes
  // on with its second pattern.
  small_graph g;
  zor_nn_node_base* a = g.input("a", S);
  zor_nn_node_base* b = g.op(ZOR_NN_OP_CONV2D, "b", {a}, S);
  zor_nn_node_base* d2 =
      g.op(ZOR_NN_OP_DEQUANTIZE, "d2", {a}, S, ZOR_NN_DATA_FLOAT32, zor_nn_quant());
  // Adds a second producer on input 0, next to the link that op made, which is the state the pair
  // rewrite refuses.
  g.link(b, d2, 0);
  zor_nn_node_base* q2 = g.op(ZOR_NN_OP_QUANTIZE, "q2", {d2}, S);
  zor_nn_graph_reduce_generic pass2 = make_pass();
  res = run_pass(pass2, g);
  // The refusal does not surface here: the graph was not touched, so the pass carries on and
  // reports success with no change.
  EXPECT_EQ(ZOR_NN_OK, res.status);
  EXPECT_FALSE(res.changed);
  EXPECT_EQ(d2, g.producer(q2));
  // Calls the pair rewrite directly with the match, dequantise first, to see the status that the
  // full pass keeps to itself.
  zor_nn_sub_graph sub{{d2, q2}};
  bool changed = false;
  EXPECT_EQ(ZOR_NN_ERR_INVALID, pass2.transform_dequantize_quantize(sub, *g.g, changed));
  // Both producers are still linked, so the refusal came before any edge was cut.
  EXPECT_EQ(2u, d2->parents().size());
}

// A no-op the bypass refuses (nothing reads it) is kept, with its edges, and the status returned.
TEST(ReduceGeneric, KeepsANodeItCouldNotBypass) {
  small_graph f;
  zor_nn_node_base* in = f.input("in", S);
  // No reader and no output node is attached, so there is nothing to which the input could be
  // connected in its place.
  zor_nn_node_base* nop = f.op(ZOR_NN_OP_NOP, "nop", {in}, S);
  zor_nn_graph_reduce_generic pass = make_pass();
  const pass_result res = run_pass(pass, f);
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, res.status);
  EXPECT_FALSE(res.changed);
  EXPECT_EQ(std::vector<zor_nn_node_base*>{nop}, f.ops(ZOR_NN_OP_NOP));
  // The edge is checked from both ends, since a half-finished bypass could cut one side and leave
  // the other.
  EXPECT_EQ(std::vector<zor_nn_node_base*>{nop}, f.children(in));
  EXPECT_EQ(in, f.producer(nop));
}

// A pair that fails after its first edit (nothing reads the quantise, so it cannot be bypassed)
// ends the pass with that status instead of hiding behind the second sweep.
TEST(ReduceGeneric, APairFailingAfterAnEditEndsThePass) {
  small_graph f;
  zor_nn_node_base* in = f.input("in", S);
  zor_nn_node_base* conv = f.op(ZOR_NN_OP_CONV2D, "conv", {in}, S);
  zor_nn_node_base* d =
      f.op(ZOR_NN_OP_DEQUANTIZE, "d", {conv}, S, ZOR_NN_DATA_FLOAT32, zor_nn_quant());
  zor_nn_node_base* q = f.op(ZOR_NN_OP_QUANTIZE, "q", {d}, S);
  zor_nn_graph_reduce_generic pass = make_pass();
  // Here the error is returned, unlike the refusal of a two-parent dequantise, because the graph
  // has already been changed when the second bypass fails.
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, run_pass(pass, f).status);
  EXPECT_TRUE(f.ops(ZOR_NN_OP_DEQUANTIZE).empty());
  EXPECT_EQ(std::vector<zor_nn_node_base*>{q}, f.ops(ZOR_NN_OP_QUANTIZE));
  // Shows how far the rewrite got: the dequantise was bypassed, so the quantise node now reads the
  // convolution directly.
  EXPECT_EQ(conv, f.producer(q));
}
