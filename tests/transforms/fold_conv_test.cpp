/*
 * Checks a pass that absorbs the quantize, bias add, requantize and relu behind a convolution into
 * the convolution itself. The fixture builds the complete chain, and each test then adds the
 * consumers or the extra edge that decides the outcome. A successful fold hands the relu's output
 * tensor to the convolution, so readers keep the tensor they had. A shared intermediate result
 * means no match, while a bias that is already connected is an error.
 */
#include <gtest/gtest.h>

#include "pass_fixture.h"
#include "zor_nn_graph_fold_conv.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"

namespace {

const zor_nn_tensor_shape S{1, 2, 2, 4};

// in -> conv -> quantize -> bias_add(+k) -> requantize -> relu -> consumers.
struct relu_chain : small_graph {
  // The initialisers run in declaration order and each node takes earlier ones as inputs, so these
  // members cannot be reordered freely.
  zor_nn_node_base* in = input("in", S);
  zor_nn_node_base* w = constant("w", {4, 1, 1, 4});
  // The last argument is the node id. Ids 10 to 14 follow the chain, which lets the fold test
  // recognise the absorbed nodes by number.
  zor_nn_node_base* conv =
      op(ZOR_NN_OP_CONV2D, "conv", {in, w}, S, ZOR_NN_DATA_INT32, zor_nn_quant(), 10);
  zor_nn_node_base* q = op(ZOR_NN_OP_QUANTIZE, "q", {conv}, S, ZOR_NN_DATA_UINT8, tf8(), 11);
  zor_nn_node_base* k = constant("k", {1, 1, 1, 4}, ZOR_NN_DATA_INT32, zor_nn_quant());
  zor_nn_node_base* bias = op(ZOR_NN_OP_BIAS_ADD, "bias", {q, k}, S, ZOR_NN_DATA_UINT8, tf8(), 12);
  zor_nn_node_base* req = op(ZOR_NN_OP_REQUANTIZE, "req", {bias}, S, ZOR_NN_DATA_UINT8, tf8(), 13);
  zor_nn_node_base* relu;
  explicit relu_chain(const zor_nn_quant& relu_q) {
    relu = op(ZOR_NN_OP_RELU, "relu", {req}, S, ZOR_NN_DATA_UINT8, relu_q, 14);
    // This range differs from the relu's own, so the test can tell which of the two the folded
    // output received.
    req->prop_container().set_quantization(tf8(-1.0f, 3.0f));
  }
};

// Only min and max are unset; the other fields keep their tf8 values. This makes the pass take the
// range from elsewhere.
zor_nn_quant incomplete() {
  zor_nn_quant q = small_graph::tf8();
  q.min = q.max = ZOR_NN_QUANT_UNSET;
  return q;
}

}  // namespace

TEST(FoldConv, FoldsTheChainIntoTheConvolution) {
  for (bool complete : {true, false}) {
    relu_chain f(complete ? small_graph::tf8(0, 2) : incomplete());
    zor_nn_node_base* pool = f.op(ZOR_NN_OP_MAXPOOL, "pool", {f.relu}, S);
    zor_nn_node_base* out = f.output("out", f.relu);
    // Fetched before the pass, because the relu is no longer in the graph afterwards.
    zor_nn_tensor* t = f.out_tensor(f.relu);
    zor_nn_graph_fold_conv pass(*zor_nn_factory::get());
    const pass_result res = run_pass(pass, f);
    EXPECT_EQ(ZOR_NN_OK, res.status);
    EXPECT_TRUE(res.changed);
    EXPECT_EQ(t, f.out_tensor(f.conv));
    for (zor_nn_node_base* c : {pool, out}) {
      EXPECT_EQ(f.conv, f.producer(c));
      EXPECT_EQ(t, f.in_tensor(c, 0));
    }
    // Inputs 0 and 1 are the data and the weights, so the bias constant lands on input 2.
    EXPECT_EQ(f.k, f.producer(f.conv, 2));
    // The ids appear in chain order, and the convolution's own id 10 is not among them.
    EXPECT_EQ((std::vector<unsigned int>{11, 12, 13, 14}), f.conv->combined_ids());
    EXPECT_EQ(ZOR_NN_ACTIVATION_RELU, f.conv->prop_container().fused_activation());
    EXPECT_TRUE(f.ops(ZOR_NN_OP_QUANTIZE).empty() && f.ops(ZOR_NN_OP_BIAS_ADD).empty() &&
                f.ops(ZOR_NN_OP_REQUANTIZE).empty() && f.ops(ZOR_NN_OP_RELU).empty());
    EXPECT_FLOAT_EQ(0.0f, t->quantization().min);
    // A complete relu range of 0 to 2 is kept. With an unset one, the requantize range of -1 to 3
    // is used and the relu raises its lower end, giving 0 to 3.
    EXPECT_FLOAT_EQ(complete ? 2.0f : 3.0f, t->quantization().max);
  }
}

TEST(FoldConv, LeavesChainsItCannotFold) {
  // The requantise feeds a second node: no match.
  relu_chain shared(small_graph::tf8(0, 2));
  // The pool still needs the value from before the relu, which would no longer exist after
  // folding.
  shared.op(ZOR_NN_OP_MAXPOOL, "other", {shared.req}, S);
  zor_nn_graph_fold_conv pass(*zor_nn_factory::get());
  pass_result res = run_pass(pass, shared);
  EXPECT_EQ(ZOR_NN_OK, res.status);
  EXPECT_FALSE(res.changed);
  EXPECT_EQ(shared.conv, shared.producer(shared.q));

  // A bias already connected: refused before any edit.
  relu_chain biased(small_graph::tf8(0, 2));
  zor_nn_node_base* b0 = biased.constant("b0", {1, 1, 1, 4});
  // Occupies the input that the folded bias would take.
  biased.link(b0, biased.conv, 2);
  res = run_pass(pass, biased);
  EXPECT_EQ(ZOR_NN_ERR_INVALID, res.status);
  // The old bias, the chain and the activation are each checked, so an error raised halfway
  // through the fold would show.
  EXPECT_EQ(b0, biased.producer(biased.conv, 2));
  EXPECT_EQ(biased.conv, biased.producer(biased.q));
  EXPECT_EQ(ZOR_NN_ACTIVATION_NONE, biased.conv->prop_container().fused_activation());
}
