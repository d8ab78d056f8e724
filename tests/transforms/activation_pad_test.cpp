/*
 * Runs two graph passes over small hand-built graphs: one merges an activation into the operation
 * that feeds it, the other merges a padding operation into the operations that read it. Each test
 * builds a small_graph, keeps pointers to nodes and tensors, runs the pass through run_pass, then
 * follows the links again. Comparing pointers shows which object survived and which tensor changed
 * hands. The refusal cases check the links as well as the status, because a pass that fails must
 * leave the graph as it found it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "pass_fixture.h"
#include "zor_nn_graph_fold_activation.h"
#include "zor_nn_graph_fold_pad.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"

namespace {

// It is also the shape in front of the pad: one extra row and column on each side of the 4x4 plane
// give the 6x6 that the pad nodes declare.
const zor_nn_tensor_shape S{1, 4, 4, 4};

// Only the range is unset; type and scale stay as tf8() made them, so a pass has to take min and
// max from somewhere else.
zor_nn_quant incomplete() {
  zor_nn_quant q = small_graph::tf8();
  q.min = q.max = ZOR_NN_QUANT_UNSET;
  return q;
}

// A convolution kind whose property container carries no fused activation.
struct bare_conv : zor_nn_node_base {
  std::vector<zor_nn_port_base*> owned;
  // The node is not built by small_graph::op, so it makes its own ports: one input and one output,
  // with no port for weights.
  bare_conv() : zor_nn_node_base(ZOR_NN_NODE_OP, ZOR_NN_OP_CONV2D) {
    create_ports(mInputs, ZOR_NN_PORT_INPUT, 1);
    create_ports(mOutputs, ZOR_NN_PORT_OUTPUT, 1);
  }
  // The ports were created by this class's constructor and are released here with the node.
  ~bare_conv() override {
    for (zor_nn_port_base* p : mInputs) delete p;
    for (zor_nn_port_base* p : mOutputs) delete p;
  }
};

// One pair per dimension, in the order of the shape. The vector is taken by value and moved, so
// callers can pass a braced list.
zor_nn_padding custom(float value, std::vector<std::pair<uint32_t, uint32_t>> pads) {
  zor_nn_padding p;
  p.type = ZOR_NN_PADDING_CUSTOM;
  p.custom.value = value;
  p.custom.mode = 3;
  p.custom.pads = std::move(pads);
  return p;
}

// The custom part stays as default-constructed. The table test compares value and pads for these
// kinds too, so both sides must start from the same defaults.
zor_nn_padding of_type(zor_nn_padding_type t) {
  zor_nn_padding p;
  p.type = t;
  return p;
}

// A new pass object for each call, so a test that runs the pass repeatedly carries nothing over
// except the graph.
pass_result fold_pad(small_graph& f) {
  zor_nn_graph_fold_pad pass(*zor_nn_factory::get());
  return run_pass(pass, f);
}

}  // namespace

TEST(FoldActivation, TheActivationBecomesTheProducersFusedActivation) {
  struct row {
    zor_nn_op_type producer, activation;
    zor_nn_fused_activation fused;
  } rows[] = {
      {ZOR_NN_OP_CONV2D, ZOR_NN_OP_RELUX, ZOR_NN_ACTIVATION_RELU6},
      {ZOR_NN_OP_ELEMENTWISE_ADD, ZOR_NN_OP_RELU, ZOR_NN_ACTIVATION_RELU},
      {ZOR_NN_OP_DECONV, ZOR_NN_OP_CLAMP, ZOR_NN_ACTIVATION_CLAMP},
  };
  for (const row& r : rows) {
    small_graph f;
    zor_nn_node_base* in = f.input("in", S);
    zor_nn_node_base* p = f.op(r.producer, "p", {in}, S);
    // The id 44 differs from the default so that it can be recognised later in the producer's
    // combined ids.
    zor_nn_node_base* act =
        f.op(r.activation, "act", {p}, S, ZOR_NN_DATA_UINT8, small_graph::tf8(0, 6), 44);
    zor_nn_node_base* out = f.output("out", act);
    // Fetched before the run, because the activation node is gone afterwards. The producer must
    // take over this very tensor, so that readers of the activation need no new one.
    zor_nn_tensor* t = f.out_tensor(act);
    zor_nn_graph_fold_activation pass(*zor_nn_factory::get());
    const pass_result res = run_pass(pass, f);
    EXPECT_EQ(ZOR_NN_OK, res.status);
    EXPECT_TRUE(res.changed);
    EXPECT_EQ(r.fused, p->prop_container().fused_activation());
    EXPECT_EQ(t, f.out_tensor(p));
    EXPECT_EQ(p, f.producer(out));
    EXPECT_EQ(std::vector<unsigned int>{44}, p->combined_ids());
    EXPECT_TRUE(f.ops(r.activation).empty());
    EXPECT_FLOAT_EQ(6.0f, t->quantization().max);  // complete: kept
  }
}

TEST(FoldActivation, QuantisationComesFromThePoolsInputAndSharedOrBareProducersStay) {
  small_graph f;
  zor_nn_node_base* in = f.input("in", S, ZOR_NN_DATA_UINT8, small_graph::tf8(-1, 4));
  zor_nn_node_base* pool =
      f.op(ZOR_NN_OP_MAXPOOL, "pool", {in}, S, ZOR_NN_DATA_UINT8, incomplete());
  zor_nn_node_base* relu = f.op(ZOR_NN_OP_RELU, "relu", {pool}, S, ZOR_NN_DATA_UINT8, incomplete());
  f.output("out", relu);
  zor_nn_tensor* t = f.out_tensor(relu);
  // A convolution that also feeds a second node does not match.
  zor_nn_node_base* conv = f.op(ZOR_NN_OP_CONV2D, "conv", {in}, S);
  zor_nn_node_base* relu2 = f.op(ZOR_NN_OP_RELU, "relu2", {conv}, S);
  // If relu2 were merged into conv, this pool would receive activated values, so relu2 has to stay
  // a separate node.
  f.op(ZOR_NN_OP_MAXPOOL, "other", {conv}, S);
  zor_nn_graph_fold_activation pass(*zor_nn_factory::get());
  ASSERT_EQ(ZOR_NN_OK, run_pass(pass, f).status);
  EXPECT_EQ(t, f.out_tensor(pool));
  // The pool's input has the range -1..4. RELU removes the negative part, so the completed record
  // is 0..4: the minimum is raised from -1 to 0 and the maximum is kept.
  EXPECT_FLOAT_EQ(0.0f, t->quantization().min);
  EXPECT_FLOAT_EQ(4.0f, t->quantization().max);
  EXPECT_EQ(conv, f.producer(relu2));

  // A producer without a fused activation: 2 before anything changes.
  small_graph g;
  zor_nn_node_base* gin = g.input("in", S);
  auto* bare = new bare_conv();
  bare->set_name("bare");
  // Wired by hand: the node joins the graph, gets its input link, then its output tensor, which
  // the activation below reads.
  g.g->add_node(bare);
  g.link(gin, bare, 0);
  g.produce(bare, S, ZOR_NN_DATA_UINT8, small_graph::tf8());
  zor_nn_node_base* act = g.op(ZOR_NN_OP_RELU, "act", {bare}, S);
  g.output("out", act);
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, run_pass(pass, g).status);
  EXPECT_EQ(bare, g.producer(act));
  EXPECT_TRUE(bare->combined_ids().empty());
}

// One CUSTOM pad in front of a consumer of each padding kind.
TEST(FoldPad, FoldsIntoConsumersThatCanTakeItAndKeepsTheOthers) {
  const zor_nn_padding pad = custom(0.0f, {{0, 0}, {1, 1}, {1, 1}, {0, 0}});
  // Pads add up per dimension and side: {1, 1} with {2, 0} gives {3, 1}, and {1, 1} with {0, 3}
  // gives {1, 4}. A VALID or NONE consumer simply takes over the pad's own padding.
  struct row {
    const char* what;
    zor_nn_padding pad, consumer;
    bool folded;
    zor_nn_padding expect;
  } rows[] = {
      {"valid", pad, of_type(ZOR_NN_PADDING_VALID), true, pad},
      {"none", pad, of_type(ZOR_NN_PADDING_NONE), true, pad},
      {"custom, same value", pad, custom(0.0f, {{0, 0}, {2, 0}, {0, 3}, {0, 0}}), true,
       custom(0.0f, {{0, 0}, {3, 1}, {1, 4}, {0, 0}})},
      {"custom, other value", pad, custom(1.0f, {{0, 0}, {2, 0}, {0, 3}, {0, 0}}), false,
       custom(1.0f, {{0, 0}, {2, 0}, {0, 3}, {0, 0}})},
      {"custom, other length", pad, custom(0.0f, {{1, 1}}), false, custom(0.0f, {{1, 1}})},
      {"same, covered", pad, of_type(ZOR_NN_PADDING_SAME), true, of_type(ZOR_NN_PADDING_SAME)},
      {"pad not custom", of_type(ZOR_NN_PADDING_VALID), of_type(ZOR_NN_PADDING_VALID), false,
       of_type(ZOR_NN_PADDING_VALID)},
  };
  for (const row& r : rows) {
    small_graph f;
    zor_nn_node_base* in = f.input("in", S);
    zor_nn_node_base* p =
        f.op(ZOR_NN_OP_PAD, "pad", {in}, {1, 6, 6, 4}, ZOR_NN_DATA_UINT8, small_graph::tf8(), 50);
    p->prop_container().set_padding(r.pad);
    zor_nn_node_base* conv = f.op(ZOR_NN_OP_CONV2D, "conv", {p}, S);
    conv->prop_container().set_padding(r.consumer);
    // The SAME row needs the stride. Without the pad, a 4x4 input at stride 1 gives 4x4 under
    // SAME, which is the declared output, so the pad can go.
    conv->prop_container().set_stride({1, 1, 1, 1});
    const pass_result res = fold_pad(f);
    EXPECT_EQ(ZOR_NN_OK, res.status) << r.what;
    EXPECT_EQ(r.folded, res.changed) << r.what;
    const zor_nn_padding& got = conv->prop_container().padding();
    EXPECT_EQ(r.expect.type, got.type) << r.what;
    EXPECT_EQ(r.expect.custom.pads, got.custom.pads) << r.what;
    EXPECT_FLOAT_EQ(r.expect.custom.value, got.custom.value) << r.what;
    if (r.folded) {
      EXPECT_EQ(in, f.producer(conv)) << r.what;
      EXPECT_TRUE(f.ops(ZOR_NN_OP_PAD).empty()) << r.what;
      EXPECT_EQ(std::vector<unsigned int>{50}, conv->combined_ids()) << r.what;
    } else {
      EXPECT_EQ(p, f.producer(conv)) << r.what;
      EXPECT_EQ(in, f.producer(p)) << r.what;
    }
  }
}

TEST(FoldPad, JudgesEveryConsumerBeforeCuttingThePad) {
  // One foldable and one unknown-padding consumer: 5, graph as it was.
  small_graph f;
  zor_nn_node_base* in = f.input("in", S);
  zor_nn_node_base* p = f.op(ZOR_NN_OP_PAD, "pad", {in}, {1, 6, 6, 4});
  p->prop_container().set_padding(custom(0.0f, {{0, 0}, {1, 1}, {1, 1}, {0, 0}}));
  zor_nn_node_base* good = f.op(ZOR_NN_OP_CONV2D, "good", {p}, S);
  good->prop_container().set_padding(of_type(ZOR_NN_PADDING_VALID));
  zor_nn_node_base* bad = f.op(ZOR_NN_OP_CONV2D, "bad", {p}, S);
  bad->prop_container().set_padding(of_type(ZOR_NN_PADDING_UNKNOWN));
  // A SAME consumer whose shape says the pad matters, and one without stride entries.
  zor_nn_node_base* same = f.op(ZOR_NN_OP_CONV2D, "same", {p}, {1, 3, 3, 4});
  // The declared 3x3 output differs from the 4x4 that SAME gives at stride 1 on the unpadded
  // input, so dropping the pad would change the result.
  same->prop_container().set_padding(of_type(ZOR_NN_PADDING_SAME));
  same->prop_container().set_stride({1, 1, 1, 1});
  const pass_result res = fold_pad(f);
  EXPECT_EQ(ZOR_NN_ERR_INVALID, res.status);
  EXPECT_FALSE(res.changed);
  for (zor_nn_node_base* c : {good, bad, same}) EXPECT_EQ(p, f.producer(c));
  EXPECT_EQ(in, f.producer(p));
  EXPECT_EQ(ZOR_NN_PADDING_VALID, good->prop_container().padding().type);

  bad->prop_container().set_padding(of_type(ZOR_NN_PADDING_VALID));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, fold_pad(f).status);  // the SAME consumer alone still refuses
  // With no stride entries the expected output size cannot be worked out, and the pass must refuse
  // instead of guessing.
  same->prop_container().set_stride({});
  EXPECT_EQ(ZOR_NN_ERR_INVALID, fold_pad(f).status);

  // Without consumers the pad goes, and nothing counts as changed.
  small_graph g;
  zor_nn_node_base* gin = g.input("in", S);
  g.op(ZOR_NN_OP_PAD, "lonely", {gin}, S);
  const pass_result lonely = fold_pad(g);
  EXPECT_EQ(ZOR_NN_OK, lonely.status);
  // The pad was removed all the same, so a caller cannot read this flag as proof that the node
  // list is untouched.
  EXPECT_FALSE(lonely.changed);
  EXPECT_TRUE(g.ops(ZOR_NN_OP_PAD).empty());
  // The input must lose its link as well, or it would still list a deleted node as its reader.
  EXPECT_TRUE(gin->children().empty());
}
