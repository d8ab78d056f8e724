#include <gtest/gtest.h>

#include <vector>

#include "../graph/compiler_log_capture.h"
#include "small_graph.h"
#include "zor_nn_graph_matcher.h"
#include "zor_nn_graph_transform_base.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor_base.h"

namespace {

// The editing operations are public; the pass loop is reached through a pass of this test.
struct editor : zor_nn_graph_transform_base {
  zor_nn_graph_pattern pattern;
  match_step step;
  editor() : zor_nn_graph_transform_base(*zor_nn_factory::get(), "editor") {}
  int transform(zor_nn_graph_base&, zor_nn_graph_matcher& m, bool& changed) override {
    return transform_matches(m, pattern, changed, true, step);
  }
};

zor_nn_port_base* in0(zor_nn_node_base* n, int i = 0) { return n->get_port(ZOR_NN_PORT_INPUT, i); }
zor_nn_port_base* out0(zor_nn_node_base* n) { return n->get_port(ZOR_NN_PORT_OUTPUT, 0); }

// A chain in -> a -> b with a second consumer c of a.
struct chain : small_graph {
  zor_nn_node_base* in = input("in", {1, 2, 2, 4});
  zor_nn_node_base* a = op(ZOR_NN_OP_RELU, "a", {in}, {1, 2, 2, 4});
  zor_nn_node_base* b = op(ZOR_NN_OP_MAXPOOL, "b", {a}, {1, 2, 2, 4});
  zor_nn_node_base* c = op(ZOR_NN_OP_MAXPOOL, "c", {a}, {1, 2, 2, 4});
};

}  // namespace

TEST(GraphEditing, RemoveNodeCutsEdgesFirstAndKeepsTheNodeWhenAnEdgeWillNotGo) {
  chain f;
  editor e;
  zor_nn_tensor* t = f.out_tensor(f.a);
  EXPECT_EQ(ZOR_NN_OK, e.remove_node(*f.g, f.a));
  EXPECT_EQ(t, f.in_tensor(f.b, 0));  // consumers keep what they held
  EXPECT_EQ(t, f.in_tensor(f.c, 0));
  EXPECT_EQ(0, in0(f.b)->pair_count());
  EXPECT_TRUE(f.b->parents().empty());
  EXPECT_TRUE(f.in->children().empty());
  EXPECT_EQ(0, out0(f.in)->pair_count());
  EXPECT_TRUE(f.ops(ZOR_NN_OP_RELU).empty());
  EXPECT_EQ(ZOR_NN_ERR_INVALID, e.remove_node(*f.g, nullptr));

  // An output paired with an output: the graph refuses the edge (4) and the node survives.
  out0(f.b)->add_pair_port(out0(f.c));
  EXPECT_EQ(4, e.remove_node(*f.g, f.b));
  EXPECT_EQ(2u, f.ops(ZOR_NN_OP_MAXPOOL).size());
  EXPECT_EQ(f.b, f.ops(ZOR_NN_OP_MAXPOOL)[0]);
  out0(f.b)->remove_pair_port(out0(f.c));
}

TEST(GraphEditing, DisconnectAndBypassKeepNeighboursConsistent) {
  small_graph f;
  editor e;
  zor_nn_node_base* in = f.input("in", {1, 2, 2, 4});
  zor_nn_node_base* a = f.op(ZOR_NN_OP_RELU, "a", {in}, {1, 2, 2, 4});
  zor_nn_node_base* add = f.op(ZOR_NN_OP_ELEMENTWISE_ADD, "add", {a, a}, {1, 2, 2, 4});
  EXPECT_EQ(ZOR_NN_OK, e.disconnect_node(*f.g, *a, *add));
  EXPECT_EQ(0, out0(a)->pair_count());
  EXPECT_EQ(0, in0(add, 0)->pair_count() + in0(add, 1)->pair_count());
  EXPECT_TRUE(add->parents().empty());
  EXPECT_EQ(ZOR_NN_ERR_INVALID, e.disconnect_node(*f.g, *a, *add));

  // Bypass into a graph output: the producer's tensor takes the output's id and role.
  zor_nn_node_base* q = f.op(ZOR_NN_OP_QUANTIZE, "q", {a}, {1, 2, 2, 4});
  zor_nn_node_base* out = f.output("out", q);
  const unsigned int out_id = f.out_tensor(q)->id();
  zor_nn_tensor* a_t = f.out_tensor(a);
  EXPECT_EQ(ZOR_NN_OK, e.bypass_node(*f.g, *q));
  EXPECT_EQ(a_t, f.in_tensor(out, 0));
  EXPECT_EQ(out_id, a_t->id());
  EXPECT_EQ(static_cast<unsigned>(ZOR_NN_TENSOR_GRAPH_OUTPUT), a_t->flag());
  EXPECT_EQ(a, f.producer(out));
  EXPECT_TRUE(q->parents().empty() && q->children().empty());

  // Two connected inputs: refused, nothing changed.
  zor_nn_node_base* two = f.op(ZOR_NN_OP_ELEMENTWISE_ADD, "two", {in, a}, {1, 2, 2, 4});
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, e.bypass_node(*f.g, *two));
  EXPECT_EQ(2u, two->parents().size());
}

TEST(GraphEditing, InjectReplaceAndReplaceTensor) {
  chain f;
  editor e;
  // Two free inputs on the new node: refused.
  zor_nn_node_base* add = f.node(ZOR_NN_NODE_OP, ZOR_NN_OP_ELEMENTWISE_ADD, "add", 5);
  in0(add, 1);
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, e.inject_node(*f.g, *add, *f.a));
  EXPECT_EQ(2u, f.a->children().size());

  // A pool injected after a: both former consumers read the pool's tensor.
  zor_nn_node_base* pool = f.node(ZOR_NN_NODE_OP, ZOR_NN_OP_MAXPOOL, "pool", 6);
  zor_nn_tensor* pt = f.produce(pool, {1, 2, 2, 4}, ZOR_NN_DATA_UINT8, small_graph::tf8());
  EXPECT_EQ(ZOR_NN_OK, e.inject_node(*f.g, *pool, *f.a));
  EXPECT_EQ(pool, f.producer(f.b));
  EXPECT_EQ(pool, f.producer(f.c));
  EXPECT_EQ(pt, f.in_tensor(f.c, 0));
  EXPECT_EQ(f.a, f.producer(pool));

  // A replacement with one input fewer than the batch normalisation: 2, old left unconnected.
  zor_nn_node_base* k1 = f.constant("k1", {1, 1, 1, 4});
  zor_nn_node_base* k2 = f.constant("k2", {1, 1, 1, 4});
  zor_nn_node_base* bn = f.op(ZOR_NN_OP_BATCHNORM, "bn", {f.b, k1, k2}, {1, 2, 2, 4});
  zor_nn_node_base* tail = f.op(ZOR_NN_OP_MAXPOOL, "tail", {bn}, {1, 2, 2, 4});
  zor_nn_node_base* relu = f.node(ZOR_NN_NODE_OP, ZOR_NN_OP_RELU, "r", 7);
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, e.replace_node(*f.g, *bn, *relu));
  EXPECT_TRUE(bn->parents().empty() && bn->children().empty());
  EXPECT_TRUE(k1->children().empty() && tail->parents().empty());

  // replace_tensor on an output with two consumers reaches all three ports.
  zor_nn_node_base* d = f.op(ZOR_NN_OP_MAXPOOL, "d", {f.b}, {1, 2, 2, 4});
  f.link(f.b, tail, 0);
  zor_nn_tensor* fresh = zor_nn_factory::get()->create_tensor("fresh", ZOR_NN_DATA_UINT8,
                                                              {1, 2, 2, 4}, small_graph::tf8());
  EXPECT_EQ(ZOR_NN_OK, e.replace_tensor(out0(f.b), fresh));
  for (zor_nn_node_base* n : {d, tail}) EXPECT_EQ(fresh, f.in_tensor(n, 0));
  EXPECT_EQ(fresh, f.out_tensor(f.b));
  EXPECT_EQ(3, static_cast<zor_nn_tensor_base*>(fresh)->ref_count());
  zor_nn_tensor* kept = f.out_tensor(relu);
  EXPECT_EQ(ZOR_NN_OK, e.replace_tensor(out0(relu), fresh));  // unconnected: unchanged
  EXPECT_EQ(kept, f.out_tensor(relu));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, e.replace_tensor(nullptr, ZOR_NN_PORT_OUTPUT, 0, fresh));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, e.replace_tensor(relu, ZOR_NN_PORT_OUTPUT, 3, fresh));
}

TEST(GraphEditing, SubgraphLookupAndTheSingleInputRequirement) {
  chain f;
  editor e;
  zor_nn_sub_graph sub{{f.a, f.b}};
  EXPECT_EQ(f.a, e.subgraph_op_node(sub, 0, -1));
  EXPECT_EQ(f.b, e.subgraph_op_node(sub, 1, ZOR_NN_OP_MAXPOOL));
  EXPECT_EQ(nullptr, e.subgraph_op_node(sub, 1, ZOR_NN_OP_RELU));
  EXPECT_EQ(nullptr, e.subgraph_op_node(sub, 2, -1));
  EXPECT_EQ(nullptr, e.subgraph_op_node(sub, -1, -1));

  zor_nn_node_base* add = f.op(ZOR_NN_OP_ELEMENTWISE_ADD, "add", {f.b, f.c}, {1, 2, 2, 4});
  int st = 0;
  const std::string log = compiler_log_of([&] { st = e.disconnect_nodes(*f.g, *add, *add); });
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, st);
  EXPECT_NE(std::string::npos,
            log.find("disconnect_nodes only works on nodes single input and output port"));
  EXPECT_EQ(2u, add->parents().size());

  // The activation a is spliced out: in feeds b and c with a's tensor.
  zor_nn_tensor* t = f.out_tensor(f.a);
  EXPECT_EQ(ZOR_NN_OK, e.disconnect_nodes(*f.g, *f.a, *f.a));
  EXPECT_EQ(f.in, f.producer(f.b));
  EXPECT_EQ(t, f.out_tensor(f.in));
  EXPECT_TRUE(f.ops(ZOR_NN_OP_RELU).empty());
}

// The first occurrence's step destroys a node of the second: the loop passes over the second.
TEST(GraphEditing, LoopPassesOverOccurrencesHoldingARemovedNode) {
  small_graph f;
  editor e;
  zor_nn_node_base* in = f.input("in", {1, 2, 2, 4});
  zor_nn_node_base* r1 = f.op(ZOR_NN_OP_RELU, "r1", {in}, {1, 2, 2, 4});
  zor_nn_node_base* r2 = f.op(ZOR_NN_OP_RELU, "r2", {r1}, {1, 2, 2, 4});
  zor_nn_node_base* r3 = f.op(ZOR_NN_OP_RELU, "r3", {r2}, {1, 2, 2, 4});
  f.output("out", r3);
  e.pattern = zor_nn_graph_pattern({{ZOR_NN_NODE_OP, ZOR_NN_OP_RELU}},
                                   {zor_nn_graph_pattern({{ZOR_NN_NODE_OP, ZOR_NN_OP_RELU}})});
  std::vector<std::string> seen;
  e.step = [&](zor_nn_sub_graph& sub, bool&) {
    seen.push_back(sub[1]->name());
    return e.disconnect_nodes(*f.g, *sub[1], *sub[1]);
  };
  zor_nn_graph_matcher m(*f.g);
  bool changed = false;
  EXPECT_EQ(ZOR_NN_OK, e.transform(*f.g, m, changed));
  EXPECT_TRUE(changed);
  EXPECT_EQ(std::vector<std::string>{"r2"}, seen);  // (r2, r3) held r2, removed by the first
  EXPECT_EQ(r1, f.producer(r3));

  // A failing step ends the loop with its status and does not mark the graph changed.
  e.step = [](zor_nn_sub_graph&, bool&) { return ZOR_NN_ERR_NOT_READY; };
  changed = false;
  EXPECT_EQ(ZOR_NN_ERR_NOT_READY, e.transform(*f.g, m, changed));
  EXPECT_FALSE(changed);
}
