/*
 * Checks three passes that remove quantise and dequantise nodes: one folds the nodes behind a
 * convolution into it, one folds a quantise into the graph input before it, and one folds a
 * dequantise into the graph output after it. The tests build a small graph, run a pass through
 * run_pass and then ask the graph who produces and consumes what. Tensors and ids that a fold
 * would make hard to reach are saved before the run. The surviving node is expected to carry the
 * right tensor and to list the ids of the nodes it absorbed.
 */
#include <gtest/gtest.h>

#include <vector>

#include "pass_fixture.h"
#include "zor_nn_graph_fold_dequant_to_output.h"
#include "zor_nn_graph_fold_quant.h"
#include "zor_nn_graph_fold_quant_to_input.h"
#include "zor_nn_node_io.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"

namespace {

const zor_nn_tensor_shape S{1, 2, 2, 4};

// in -> conv (weights, optionally a bias) [-> quantize] -> bias_add(+k) -> root -> pool.
struct conv_chain : small_graph {
  // Members are initialised in declaration order before the constructor body runs, on a
  // small_graph base that already exists, so in, w and k are ready when the body wires up conv and
  // bias_add.
  zor_nn_node_base* in = input("in", S);
  zor_nn_node_base* w = constant("w", {4, 1, 1, 4});
  zor_nn_node_base* conv;
  // Stays null when the chain is built without a quantize, so a test may use it only after passing
  // with_quantize as true.
  zor_nn_node_base* quantize = nullptr;
  zor_nn_node_base* k = constant("k", {1, 1, 1, 4}, ZOR_NN_DATA_INT32, zor_nn_quant());
  zor_nn_node_base* bias_add;
  zor_nn_node_base* root;
  zor_nn_node_base* pool;
  // Ids are fixed offsets from base_id: by default conv is 10, quantize 11, bias_add 12 and root
  // 13. Without a quantize the id 11 is skipped, not reused, so a list of combined ids shows
  // exactly which nodes were folded.
  conv_chain(zor_nn_op_type conv_op, bool with_quantize, zor_nn_op_type root_op,
             bool bias_connected = false, unsigned int base_id = 10) {
    // Input 2 of the convolution is the bias port. A null entry leaves it free for k; b0 occupies
    // it, which is the case the fold has to refuse.
    zor_nn_node_base* old_bias = bias_connected ? constant("b0", {1, 1, 1, 4}) : nullptr;
    conv = op(conv_op, "conv", {in, w, old_bias}, S, ZOR_NN_DATA_INT32, zor_nn_quant(), base_id);
    zor_nn_node_base* feed = conv;
    if (with_quantize)
      feed = quantize =
          op(ZOR_NN_OP_QUANTIZE, "q", {conv}, S, ZOR_NN_DATA_UINT8, tf8(), base_id + 1);
    bias_add = op(ZOR_NN_OP_BIAS_ADD, "bias", {feed, k}, S, ZOR_NN_DATA_UINT8, tf8(), base_id + 2);
    root = op(root_op, "root", {bias_add}, S, ZOR_NN_DATA_UINT8, tf8(0, 1), base_id + 3);
    pool = op(ZOR_NN_OP_MAXPOOL, "pool", {root}, S);
    // The root's own properties now say -2 to 6 while its output tensor still says 0 to 1. Because
    // the two ranges differ, a test can see which one ends up on the folded tensor.
    root->prop_container().set_quantization(tf8(-2.0f, 6.0f));
  }
};

}  // namespace

TEST(FoldRequantize, FoldsBothChainsIntoTheConvolution) {
  struct row {
    zor_nn_op_type conv_op;
    bool with_quantize;
    zor_nn_op_type root_op;
    // Ids the convolution must list after the fold, in chain order: 11, 12 and 13 with a quantize
    // in the chain, 12 and 13 without.
    std::vector<unsigned int> combined;
  } rows[] = {
      {ZOR_NN_OP_CONV2D, true, ZOR_NN_OP_REQUANTIZE, {11, 12, 13}},
      {ZOR_NN_OP_CONV2D, false, ZOR_NN_OP_REQUANTIZE, {12, 13}},
      {ZOR_NN_OP_FULLY_CONNECTED, true, ZOR_NN_OP_QUANTIZE, {11, 12, 13}},
      {ZOR_NN_OP_DEPTHWISE_CONV2D, false, ZOR_NN_OP_QUANTIZE, {12, 13}},
  };
  for (const row& r : rows) {
    conv_chain f(r.conv_op, r.with_quantize, r.root_op);
    // Taken before the run, because the root leaves the graph and this same tensor object must
    // come back as the convolution's output.
    zor_nn_tensor* t = f.out_tensor(f.root);
    zor_nn_graph_fold_quant pass(*zor_nn_factory::get());
    const pass_result res = run_pass(pass, f);
    EXPECT_EQ(ZOR_NN_OK, res.status);
    EXPECT_TRUE(res.changed);
    EXPECT_EQ(f.k, f.producer(f.conv, 2));
    EXPECT_EQ(f.out_tensor(f.k), f.in_tensor(f.conv, 2));
    EXPECT_EQ(f.conv, f.producer(f.pool));
    EXPECT_EQ(t, f.out_tensor(f.conv));
    EXPECT_EQ(r.combined, f.conv->combined_ids());
    EXPECT_TRUE(f.ops(ZOR_NN_OP_BIAS_ADD).empty() && f.ops(r.root_op).empty());
    EXPECT_TRUE(f.ops(ZOR_NN_OP_QUANTIZE).empty());
    // The bias add must also be gone from k's consumers; an edge left behind would show up here as
    // an extra child.
    EXPECT_EQ(std::vector<zor_nn_node_base*>{f.conv}, f.children(f.k));
    if (r.root_op == ZOR_NN_OP_REQUANTIZE) {
      EXPECT_FLOAT_EQ(-2.0f, t->quantization().min);  // the requantise's encoding
      EXPECT_FLOAT_EQ(6.0f, t->quantization().max);
    } else {
      EXPECT_FLOAT_EQ(1.0f, t->quantization().max);  // a quantise keeps the tensor's own
    }
  }
}

// The first pattern refuses a convolution whose bias port is taken: the sweep ends, the second
// pattern runs. In the second pattern the same refusal fails the pass.
TEST(FoldRequantize, ABiasAlreadyConnectedIsRefused) {
  {
    // The chain with a quantize matches the first pattern, where a taken bias port only means that
    // nothing is folded, so the status stays OK.
    conv_chain f(ZOR_NN_OP_CONV2D, true, ZOR_NN_OP_REQUANTIZE, true);
    zor_nn_graph_fold_quant pass(*zor_nn_factory::get());
    const pass_result res = run_pass(pass, f);
    EXPECT_EQ(ZOR_NN_OK, res.status);
    EXPECT_FALSE(res.changed);
    EXPECT_EQ(f.conv, f.producer(f.quantize));
    // Still exactly one pair: b0 was not replaced and k was not connected beside it.
    EXPECT_EQ(1, f.conv->get_port(ZOR_NN_PORT_INPUT, 2)->pair_count());
  }
  // Without a quantize the chain reaches the second pattern, where the same taken port is an
  // error. The checks below confirm that the convolution was not touched before the refusal.
  conv_chain f(ZOR_NN_OP_CONV2D, false, ZOR_NN_OP_REQUANTIZE, true);
  zor_nn_graph_fold_quant pass(*zor_nn_factory::get());
  EXPECT_EQ(ZOR_NN_ERR_INVALID, run_pass(pass, f).status);
  EXPECT_EQ(f.conv, f.producer(f.bias_add));
  EXPECT_TRUE(f.conv->combined_ids().empty());
}

// A first-pattern failure after the convolution was edited ends the pass with its status.
TEST(FoldRequantize, AFailureAfterAnEditIsReported) {
  conv_chain f(ZOR_NN_OP_CONV2D, true, ZOR_NN_OP_REQUANTIZE);
  // An output port paired with an output port: the graph will not remove that edge.
  f.quantize->get_port(ZOR_NN_PORT_OUTPUT, 0)
      ->add_pair_port(f.pool->get_port(ZOR_NN_PORT_OUTPUT, 0));
  zor_nn_graph_fold_quant pass(*zor_nn_factory::get());
  // The status must come through unchanged as the raw value 4, not be turned into a general error.
  EXPECT_EQ(4, run_pass(pass, f).status);
  // The edit is not rolled back: k already feeds the convolution although the pass failed, so a
  // graph is not in its original state after an error.
  EXPECT_EQ(f.k, f.producer(f.conv, 2));
  // The artificial pair is taken out again before f goes out of scope, so the graph is torn down
  // without it.
  f.quantize->get_port(ZOR_NN_PORT_OUTPUT, 0)
      ->remove_pair_port(f.pool->get_port(ZOR_NN_PORT_OUTPUT, 0));
}

TEST(FoldQuantizeToInput, TheInputTakesTheQuantisedTensor) {
  for (bool complete : {true, false}) {
    small_graph f;
    // The input differs from the quantise in type, channel count (3 against 4) and range, so each
    // property checked below shows whether it was taken over from the quantise's output.
    zor_nn_node_base* in = f.input("in", {1, 4, 4, 3}, ZOR_NN_DATA_FLOAT32,
                                   zor_nn_quant(ZOR_NN_QUANT_NONE, -3.0f, 5.0f, true, false));
    zor_nn_quant q8 = small_graph::tf8(0, 2);
    // Clearing both ends makes the range incomplete while the kind, the type and the shape remain
    // usable.
    if (!complete) q8.min = q8.max = ZOR_NN_QUANT_UNSET;
    zor_nn_node_base* q =
        f.op(ZOR_NN_OP_QUANTIZE, "q", {in}, {1, 4, 4, 4}, ZOR_NN_DATA_UINT8, q8, 7);
    zor_nn_node_base* conv = f.op(ZOR_NN_OP_CONV2D, "conv", {q}, {1, 4, 4, 4});
    // An incomplete output record: the input keeps its own range under the new kind.
    zor_nn_tensor* it = f.out_tensor(in);
    zor_nn_graph_fold_quant_to_input pass(*zor_nn_factory::get());
    const pass_result res = run_pass(pass, f);
    EXPECT_EQ(ZOR_NN_OK, res.status);
    EXPECT_TRUE(res.changed);
    EXPECT_EQ(in, f.producer(conv));
    EXPECT_EQ(it, f.in_tensor(conv, 0));
    EXPECT_EQ(ZOR_NN_DATA_UINT8, it->data_type());
    EXPECT_EQ((zor_nn_tensor_shape{1, 4, 4, 4}), it->shape());
    EXPECT_EQ(ZOR_NN_QUANT_TF8, it->quantization().type);
    EXPECT_FALSE(it->quantization().is_signed);
    // A complete record brings its own maximum of 2; otherwise the input's 5 survives, although
    // the kind has become TF8 in both cases.
    EXPECT_FLOAT_EQ(complete ? 2.0f : 5.0f, it->quantization().max);
    EXPECT_EQ(1u, in->prop_container().io_info().role);
    EXPECT_EQ(std::vector<unsigned int>{7}, in->combined_ids());
    EXPECT_TRUE(f.ops(ZOR_NN_OP_QUANTIZE).empty());
  }
}

TEST(FoldDequantizeToOutput, TheOutputCarriesTheQuantisedTensor) {
  small_graph f;
  zor_nn_node_base* in = f.input("in", S);
  zor_nn_node_base* conv = f.op(ZOR_NN_OP_CONV2D, "conv", {in}, S);
  zor_nn_node_base* d =
      f.op(ZOR_NN_OP_DEQUANTIZE, "d", {conv}, S, ZOR_NN_DATA_FLOAT32, zor_nn_quant(), 8);
  zor_nn_node_base* out = f.output("out", d);
  // Fed by a graph input directly: left in place.
  zor_nn_node_base* d2 =
      f.op(ZOR_NN_OP_DEQUANTIZE, "d2", {in}, S, ZOR_NN_DATA_FLOAT32, zor_nn_quant(), 9);
  zor_nn_node_base* out2 = f.output("out2", d2);
  // Saved now because d and its tensor drop out of the graph, while the id has to live on in
  // another tensor.
  const unsigned int out_id = f.out_tensor(d)->id();
  zor_nn_tensor* ct = f.out_tensor(conv);
  zor_nn_graph_fold_dequant_to_output pass(*zor_nn_factory::get());
  const pass_result res = run_pass(pass, f);
  EXPECT_EQ(ZOR_NN_OK, res.status);
  EXPECT_TRUE(res.changed);
  EXPECT_EQ(conv, f.producer(out));
  EXPECT_EQ(ct, f.in_tensor(out, 0));
  // The convolution's tensor object stays but takes over the id of the folded output tensor, so
  // the graph output is still known by the same id.
  EXPECT_EQ(out_id, ct->id());
  EXPECT_EQ(static_cast<unsigned>(ZOR_NN_TENSOR_GRAPH_OUTPUT), ct->flag());
  EXPECT_EQ(2u, out->prop_container().io_info().role);
  EXPECT_EQ(std::vector<unsigned int>{8}, out->combined_ids());
  // d2 must survive: its producer is a graph input, so there is no operation whose tensor could
  // become the output.
  EXPECT_EQ(std::vector<zor_nn_node_base*>{d2}, f.ops(ZOR_NN_OP_DEQUANTIZE));
  EXPECT_EQ(d2, f.producer(out2));
  EXPECT_TRUE(out2->combined_ids().empty());
}
