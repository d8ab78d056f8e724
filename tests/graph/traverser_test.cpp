/*
 * Checks three graph walkers, breadth-first, depth-first and by ascending id, on small graphs
 * built through graph_fixture. Each test constructs a walker over a graph with a scheme, runs
 * init() and compares the listed nodes with an expected order or count. The scheme is a bit mask
 * of node kinds: 1 lists op nodes, 2 inputs, 4 outputs and 8 constants, so 7 lists everything but
 * constants. The depth-first walker also walks once in its constructor, so its list and status can
 * be read before init().
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph_fixture.h"
#include "zor_nn_graph_traverser_dftop.h"
#include "zor_nn_graph_traverser_ruvo.h"
#include "zor_nn_graph_traverser_top.h"
#include "zor_nn_status.h"

namespace {

std::string names(zor_nn_graph_traverser_base& t) {
  std::string s;
  for (zor_nn_node_base* n : t) s += (s.empty() ? "" : " ") + n->name();
  return s;
}

// in -> a -> {b, c} -> d -> out, with a constant k feeding b's weight port.
struct diamond : graph_fixture {
  // Members initialise in declaration order, so the nodes exist before the constructor body
  // connects them. The ids fall from a (4) to d (1), which makes id order the reverse of
  // dependency order and keeps the two kinds of walk apart in the expected strings.
  zor_nn_node_base* in = add(ZOR_NN_NODE_INPUT, ZOR_NN_OP_NOP, "in", 9);
  zor_nn_node_base* a = op("a", 4);
  zor_nn_node_base* b = op("b", 3, ZOR_NN_OP_CONV2D);
  zor_nn_node_base* c = op("c", 2);
  zor_nn_node_base* d = op("d", 1, ZOR_NN_OP_ELEMENTWISE_ADD);
  zor_nn_node_base* out = add(ZOR_NN_NODE_OUTPUT, ZOR_NN_OP_NOP, "out");
  zor_nn_node_base* k = add(ZOR_NN_NODE_CONSTANT_DATA, ZOR_NN_OP_NOP, "k");
  diamond() {
    connect(in, a);
    connect(a, b);
    connect(a, c);
    connect(k, b, 1);
    connect(b, d, 0);
    connect(c, d, 1);
    connect(d, out);
  }
};

}  // namespace

TEST(Traverser, OrdersOfADiamondWithAConstantForEachScheme) {
  diamond f;
  struct row {
    uint32_t scheme;
    const char* top;
    const char* dftop;
  } rows[] = {
      {1, "a b c d", "a b c d"},
      {7, "in a b c d out", "in a b c d out"},
      {8, "k", "k"},
      {15, "in k a b c d out", "in a b c d out k"},
  };
  // With scheme 15 the breadth-first walk queues in and k before it visits either, giving "in k a
  // ...", while the depth-first walk finishes everything below in before it turns to k. b is
  // listed ahead of k there, so a constant parent does not hold a node back. d does wait for both
  // b and c.
  for (const row& r : rows) {
    zor_nn_graph_traverser_top top(*f.g, r.scheme);
    EXPECT_EQ(ZOR_NN_OK, top.init());
    EXPECT_EQ(r.top, names(top)) << r.scheme;
    zor_nn_graph_traverser_dftop df(*f.g, r.scheme);  // computed on construction
    EXPECT_EQ(r.dftop, names(df)) << r.scheme;
    // A second walk has to replace the list made by the constructor, not append to it.
    EXPECT_EQ(ZOR_NN_OK, df.init());
    EXPECT_EQ(r.dftop, names(df)) << r.scheme;
  }
  zor_nn_graph_traverser_ruvo by_id(*f.g, 1);
  EXPECT_EQ(ZOR_NN_OK, by_id.init());
  EXPECT_EQ("d c b a", names(by_id));
  zor_nn_graph_traverser_ruvo with_inputs(*f.g, 3);
  EXPECT_EQ(ZOR_NN_OK, with_inputs.init());
  EXPECT_EQ("d c b a in", names(with_inputs));
  // 7 adds the output bit to the accepted 3; init() refuses it and the list stays empty.
  zor_nn_graph_traverser_ruvo refused(*f.g, 7);
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, refused.init());
  EXPECT_EQ(0, refused.count());
}

TEST(Traverser, RemovedNodesAndUnreachedOpsAreSkipped) {
  diamond f;
  f.op("island", 7);  // no parents: reached from no input or constant
  f.g->remove_edge(f.d->get_port(ZOR_NN_PORT_OUTPUT, 0), f.out->get_port(ZOR_NN_PORT_INPUT, 0));
  EXPECT_EQ(ZOR_NN_OK, f.g->remove_node(f.out));
  zor_nn_graph_traverser_top top(*f.g, 7);
  EXPECT_EQ(ZOR_NN_OK, top.init());
  EXPECT_EQ("in a b c d", names(top));
}

TEST(Traverser, CyclesAndNeverReadyNodesStopWithFive) {
  // x and y feed each other.
  graph_fixture cyc;
  zor_nn_node_base* in = cyc.add(ZOR_NN_NODE_INPUT, ZOR_NN_OP_NOP, "in");
  zor_nn_node_base* x = cyc.op("x", 1, ZOR_NN_OP_ELEMENTWISE_ADD);
  zor_nn_node_base* y = cyc.op("y", 2);
  cyc.connect(in, x, 0);
  cyc.connect(y, x, 1);
  cyc.connect(x, y);
  zor_nn_graph_traverser_top top(*cyc.g, 7);
  // x needs y and y needs x, so the walk ends after in.
  EXPECT_EQ(ZOR_NN_ERR_INVALID, top.init());
  EXPECT_EQ("in", names(top));
  zor_nn_graph_traverser_dftop df(*cyc.g, 7);
  EXPECT_EQ(ZOR_NN_ERR_INVALID, df.init_status());  // the constructor's walk
  EXPECT_EQ(ZOR_NN_ERR_INVALID, df.init());
  // end() points past the nodes listed before the failure.
  EXPECT_EQ(1, df.count());
  EXPECT_TRUE(df.end() == ++df.begin());

  // r waits for q, which nothing reaches; x is queued twice and visited in between, which leaves
  // an already visited node in the pending queue behind r.
  graph_fixture g;
  zor_nn_node_base* in2 = g.add(ZOR_NN_NODE_INPUT, ZOR_NN_OP_NOP, "in");
  zor_nn_node_base* r = g.op("r", 1, ZOR_NN_OP_ELEMENTWISE_ADD);
  zor_nn_node_base* q = g.op("q", 2);
  zor_nn_node_base* p1 = g.op("p1", 3);
  zor_nn_node_base* p2 = g.op("p2", 4);
  zor_nn_node_base* x2 = g.op("x", 5, ZOR_NN_OP_ELEMENTWISE_ADD);
  g.connect(in2, r, 0);
  g.connect(q, r, 1);
  g.connect(in2, p1);
  g.connect(in2, p2);
  g.connect(p1, x2, 0);
  g.connect(p2, x2, 1);
  zor_nn_graph_traverser_dftop stuck(*g.g, 1);
  EXPECT_EQ(ZOR_NN_ERR_INVALID, stuck.init());
  EXPECT_EQ("p1 p2 x", names(stuck));
  zor_nn_graph_traverser_top stuck_top(*g.g, 1);
  EXPECT_EQ(ZOR_NN_ERR_INVALID, stuck_top.init());
  // Once q is reached, a new walk finishes and its status replaces the constructor's.
  g.connect(in2, q);
  // Adding an edge does not rerun the walk; the stored status is the failed one until init() is
  // called.
  EXPECT_EQ(ZOR_NN_ERR_INVALID, stuck.init_status());
  EXPECT_EQ(ZOR_NN_OK, stuck.init());
  EXPECT_EQ(ZOR_NN_OK, stuck.init_status());
}

TEST(Traverser, DepthFirstWalksAChainLongerThanTheStackAllows) {
  graph_fixture f;
  zor_nn_node_base* prev = f.add(ZOR_NN_NODE_INPUT, ZOR_NN_OP_NOP, "in");
  // A walk that recursed once per node would nest 200000 calls here. Ids equal chain positions, so
  // the first and last entries reveal a wrong order.
  const int n = 200000;
  for (int i = 0; i < n; ++i) {
    zor_nn_node_base* next = f.op("n", static_cast<unsigned int>(i));
    f.connect(prev, next);
    prev = next;
  }
  zor_nn_graph_traverser_dftop df(*f.g, 1);
  EXPECT_EQ(ZOR_NN_OK, df.init_status());
  EXPECT_EQ(ZOR_NN_OK, df.init());
  ASSERT_EQ(n, df.count());
  EXPECT_EQ(0u, df[0]->id());
  EXPECT_EQ(static_cast<unsigned int>(n - 1), df[n - 1]->id());
}

TEST(Traverser, PostfixIncrementReturnsTheAdvancedIterator) {
  diamond f;
  zor_nn_graph_traverser_top top(*f.g, 1);
  ASSERT_EQ(ZOR_NN_OK, top.init());
  zor_nn_graph_traverser_base::iterator it = top.begin();
  // Binding to a non-const reference compiles because it++ returns the iterator itself, not a copy
  // of its old position. From a, it++ therefore gives b and the next ++it gives c.
  zor_nn_graph_traverser_base::iterator& same = it++;
  EXPECT_EQ(&it, &same);
  EXPECT_EQ("b", (*it)->name());
  EXPECT_EQ("c", (*++it)->name());
}
