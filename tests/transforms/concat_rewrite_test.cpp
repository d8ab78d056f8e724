/*
 * Tests the pass that rewrites concatenations so that each input can be written straight into its
 * slice of the output. The merge tests check that nested concatenations collapse into the
 * outermost one with the input order kept. The slice tests check where the pass inserts a pool or
 * a packing convolution because a producer, a consumer or an alignment rules out direct writing.
 * Tests build the graph, run the pass through a runner that keeps its changed flag, and then read
 * the concatenation's inputs port by port.
 */
#include <gtest/gtest.h>

#include "pass_runner.h"
#include "zor_nn_graph_transform_concat.h"
#include "zor_nn_status.h"

namespace {

// Leaves: convolutions of c channels off graph inputs; no weights, so never on the txtn kernel.
struct concat_graph : small_graph {
  // Numbers the leaves so that each convolution and its graph input get names of their own.
  int leaves = 0;
  zor_nn_node_base* leaf(int c) {
    const std::string n = "l" + std::to_string(leaves++);
    return op(ZOR_NN_OP_CONV2D, n, {input("in_" + n, {1, 4, 4, 8})}, {1, 4, 4, c});
  }
  // The channel count c is not computed from the inputs; the caller must pass their sum.
  zor_nn_node_base* concat(const std::string& name, const std::vector<zor_nn_node_base*>& ins,
                           unsigned int id, int c = 32) {
    return op(ZOR_NN_OP_CONCAT, name, ins, {1, 4, 4, c}, ZOR_NN_DATA_UINT8, tf8(), id);
  }
  // Lists producers in port order, which is also slice order. A node connected to two ports
  // appears twice.
  std::vector<zor_nn_node_base*> inputs_of(zor_nn_node_base* n) {
    std::vector<zor_nn_node_base*> v;
    for (int i = 0; i < n->port_count(ZOR_NN_PORT_INPUT); ++i) v.push_back(producer(n, i));
    return v;
  }
};

TEST(ConcatMerge, NestedConcatenationBecomesOne) {
  concat_graph g;
  zor_nn_node_base* a = g.leaf(32);
  zor_nn_node_base* x = g.leaf(32);
  zor_nn_node_base* y = g.leaf(32);
  zor_nn_node_base* d = g.leaf(32);
  // The inner node yields 32 + 32 = 64 channels, and the outer one 32 + 64 + 32 = 128.
  zor_nn_node_base* inner = g.concat("inner", {x, y}, 20, 64);
  zor_nn_node_base* outer = g.concat("outer", {a, inner, d}, 21, 128);
  // Held from before the run, to show that the merged node writes the very same tensor.
  zor_nn_tensor* T = small_graph::out_tensor(outer);
  zor_nn_node_base* out = g.op(ZOR_NN_OP_RELU, "after", {outer}, {1, 4, 4, 128});
  pass_runner<zor_nn_graph_transform_concat> run;
  ASSERT_EQ(ZOR_NN_OK, run(g));
  EXPECT_TRUE(run.changed);
  ASSERT_EQ(1u, g.ops(ZOR_NN_OP_CONCAT).size());
  zor_nn_node_base* m = g.ops(ZOR_NN_OP_CONCAT)[0];
  EXPECT_EQ(21u, m->id());
  EXPECT_EQ("outer", m->name());
  EXPECT_EQ((std::vector<unsigned int>{20}), m->combined_ids());
  // The inner inputs must land where the inner node stood, between a and d; any other order would
  // permute the output channels.
  EXPECT_EQ((std::vector<zor_nn_node_base*>{a, x, y, d}), g.inputs_of(m));
  EXPECT_EQ(T, small_graph::out_tensor(m));
  EXPECT_EQ(m, small_graph::producer(out));
}

TEST(ConcatMerge, InnerWithAnotherConsumerStays) {
  concat_graph g;
  zor_nn_node_base* inner = g.concat("inner", {g.leaf(32), g.leaf(32)}, 20, 64);
  g.concat("outer", {g.leaf(32), inner}, 21, 96);
  // This second reader still needs the inner result as a tensor of its own, so the inner node
  // cannot be dissolved.
  g.op(ZOR_NN_OP_RELU, "tap", {inner}, {1, 4, 4, 64});
  pass_runner<zor_nn_graph_transform_concat> run;
  ASSERT_EQ(ZOR_NN_OK, run(g));
  EXPECT_EQ(2u, g.ops(ZOR_NN_OP_CONCAT).size());
}

TEST(ConcatMerge, ThreeDeepGivesOneResultInEitherListOrder) {
  for (bool outer_first : {false, true}) {
    concat_graph g;
    zor_nn_node_base* x = g.leaf(32);
    zor_nn_node_base* y = g.leaf(32);
    zor_nn_node_base* z = g.leaf(32);
    zor_nn_node_base* w = g.leaf(32);
    // Creating the outer node first, without inputs, puts it ahead of its parents in the node
    // list. Its inputs are linked once they exist, so both rounds have the same edges and differ
    // in creation order.
    zor_nn_node_base* outer = outer_first ? g.concat("outer", {}, 3, 128) : nullptr;
    zor_nn_node_base* inner = g.concat("inner", {x, y}, 1, 64);
    zor_nn_node_base* middle = g.concat("middle", {inner, z}, 2, 96);
    if (outer_first) {
      g.link(middle, outer, 0);
      g.link(w, outer, 1);
    } else {
      outer = g.concat("outer", {middle, w}, 3, 128);
    }
    g.op(ZOR_NN_OP_RELU, "after", {outer}, {1, 4, 4, 128});
    pass_runner<zor_nn_graph_transform_concat> run;
    ASSERT_EQ(ZOR_NN_OK, run(g)) << outer_first;
    ASSERT_EQ(1u, g.ops(ZOR_NN_OP_CONCAT).size()) << outer_first;
    zor_nn_node_base* m = g.ops(ZOR_NN_OP_CONCAT)[0];
    EXPECT_EQ(3u, m->id());
    EXPECT_EQ((std::vector<zor_nn_node_base*>{x, y, z, w}), g.inputs_of(m)) << outer_first;
    // The absorbed ids run from the nearest level inwards, middle (2) before inner (1), whichever
    // node the pass met first.
    EXPECT_EQ((std::vector<unsigned int>{2, 1}), m->combined_ids()) << outer_first;
  }
}

TEST(ConcatMerge, ParentOnTwoPortsIsExpandedAtEachAndRemovedOnce) {
  concat_graph g;
  zor_nn_node_base* x = g.leaf(32);
  zor_nn_node_base* y = g.leaf(32);
  zor_nn_node_base* q = g.concat("q", {x, y}, 1, 64);
  // Both ports read q, so 64 + 64 = 128 channels, and the expansion must give x, y, x, y.
  g.op(ZOR_NN_OP_RELU, "after", {g.concat("c", {q, q}, 2, 128)}, {1, 4, 4, 128});
  pass_runner<zor_nn_graph_transform_concat> run;
  ASSERT_EQ(ZOR_NN_OK, run(g));
  ASSERT_EQ(1u, g.ops(ZOR_NN_OP_CONCAT).size());
  zor_nn_node_base* m = g.ops(ZOR_NN_OP_CONCAT)[0];
  EXPECT_EQ(4, m->port_count(ZOR_NN_PORT_INPUT));
  const std::vector<zor_nn_node_base*> ins = g.inputs_of(m);
  // x and y each feed two slices now: every slice reads a pool of its own.
  for (int i = 0; i < 4; ++i) {
    ASSERT_NE(nullptr, ins[i]);
    EXPECT_EQ(ZOR_NN_OP_MAXPOOL, ins[i]->op_type());
    EXPECT_EQ(i % 2 == 0 ? x : y, small_graph::producer(ins[i]));
  }
  // The id of q is recorded once although it was expanded at two ports.
  EXPECT_EQ((std::vector<unsigned int>{1}), m->combined_ids());
}

TEST(ConcatSlices, PoolsInFrontOfProducersThatCannotWriteASlice) {
  concat_graph g;
  zor_nn_node_base* in = g.input("gin", {1, 4, 4, 32});
  zor_nn_node_base* add =
      g.op(ZOR_NN_OP_ELEMENTWISE_ADD, "add", {g.leaf(32), g.leaf(32)}, {1, 4, 4, 32});
  zor_nn_node_base* shared = g.leaf(32);
  // The extra reader is what sets this leaf apart from the one named ok, which needs no pool.
  g.op(ZOR_NN_OP_RELU, "tap", {shared}, {1, 4, 4, 32});
  zor_nn_node_base* txtn_in = g.input("img", {1, 4, 4, 3});
  // Three input channels, constant 3x3 weights and stride 1 make this convolution a case for the
  // txtn kernel, unlike the leaves.
  zor_nn_node_base* txtn =
      g.op(ZOR_NN_OP_CONV2D, "txtn", {txtn_in, g.constant("w", {32, 3, 3, 3})}, {1, 4, 4, 32});
  txtn->prop_container().set_stride({1, 1, 1, 1});
  // The two relus differ in what feeds them: this one sits behind the txtn convolution and gets a
  // pool, while the one behind a plain leaf does not.
  zor_nn_node_base* relu_txtn = g.op(ZOR_NN_OP_RELU, "rt", {txtn}, {1, 4, 4, 32});
  zor_nn_node_base* plain = g.leaf(32);
  zor_nn_node_base* relu_plain = g.op(ZOR_NN_OP_RELU, "rp", {plain}, {1, 4, 4, 32});
  zor_nn_node_base* ok = g.leaf(32);
  zor_nn_node_base* c = g.concat("c", {in, add, shared, txtn, relu_txtn, relu_plain, ok}, 5, 224);
  pass_runner<zor_nn_graph_transform_concat> run;
  ASSERT_EQ(ZOR_NN_OK, run(g));
  EXPECT_TRUE(run.changed);
  const std::vector<zor_nn_node_base*> ins = g.inputs_of(c);
  // In the order of the concatenation's inputs, seven slices of 32 channels, 224 in all.
  const bool pooled[] = {true, true, true, true, true, false, false};
  for (int i = 0; i < 7; ++i) {
    // The id 0xFFFFFFFF tells a pool inserted by the pass from one that belongs to the model.
    EXPECT_EQ(pooled[i], ins[i]->op_type() == ZOR_NN_OP_MAXPOOL && ins[i]->id() == 0xFFFFFFFFu)
        << i;
  }
  EXPECT_EQ(relu_plain, ins[5]);
}

TEST(ConcatSlices, UnalignedSlicesArePackedByAConvolution) {
  const struct {
    std::vector<int> channels;
    bool packed;
  } rows[] = {
      {{16, 32}, true},      // S = 48, A = 64
      {{32, 40}, false},     // only the last slice is unaligned
      {{4000, 100}, false},  // beyond 4096 channels
  };
  for (const auto& r : rows) {
    concat_graph g;
    std::vector<zor_nn_node_base*> ins;
    int sum = 0;
    for (int ch : r.channels) {
      ins.push_back(g.leaf(ch));
      sum += ch;
    }
    zor_nn_node_base* c = g.concat("c", ins, 5, sum);
    zor_nn_node_base* after = g.op(ZOR_NN_OP_RELU, "after", {c}, {1, 4, 4, sum});
    pass_runner<zor_nn_graph_transform_concat> run;
    ASSERT_EQ(ZOR_NN_OK, run(g));
    EXPECT_EQ(r.packed, run.changed) << sum;
    zor_nn_node_base* p = small_graph::producer(after);
    // Without packing, the consumer must still read the concatenation itself.
    if (!r.packed) {
      EXPECT_EQ(c, p);
      continue;
    }
    ASSERT_EQ(ZOR_NN_OP_CONV2D, p->op_type());
    EXPECT_EQ(c, small_graph::producer(p));
    // The concatenation now has the padded width, and the 1x1 convolution behind it maps 64
    // channels back to the 48 that the consumer expects.
    EXPECT_EQ(64, small_graph::out_tensor(c)->shape()[3]);
    EXPECT_EQ(48, small_graph::out_tensor(p)->shape()[3]);
    EXPECT_EQ((zor_nn_tensor_shape{48, 1, 1, 64}), small_graph::in_tensor(p, 1)->shape());
    // A second run finds the packing convolution and adds none.
    pass_runner<zor_nn_graph_transform_concat> again;
    ASSERT_EQ(ZOR_NN_OK, again(g));
    EXPECT_FALSE(again.changed);
  }
}

TEST(ConcatSlices, AlignedConcatenationFeedingAGraphOutputGetsAPool) {
  concat_graph g;
  // Both slices are aligned, so the pool can only come from the graph output that reads the
  // concatenation.
  zor_nn_node_base* c = g.concat("c", {g.leaf(32), g.leaf(32)}, 5, 64);
  zor_nn_node_base* out = g.output("out", c);
  pass_runner<zor_nn_graph_transform_concat> run;
  ASSERT_EQ(ZOR_NN_OK, run(g));
  zor_nn_node_base* p = small_graph::producer(out);
  ASSERT_EQ(ZOR_NN_OP_MAXPOOL, p->op_type());
  EXPECT_EQ(c, small_graph::producer(p));
}

}  // namespace
