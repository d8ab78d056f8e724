#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "graph_fixture.h"
#include "zor_nn_graph_traverser_top.h"
#include "zor_nn_status.h"

namespace {

// The breadth-first walk step by step: a node that is not ready goes to the back of the queue,
// and the walk stops with 5 when no queued node is ready.
unsigned int reference_order(zor_nn_graph_base& g, uint32_t scheme,
                             std::vector<zor_nn_node_base*>& order) {
  std::map<zor_nn_node_base*, bool> visited;
  auto ready = [&](zor_nn_node_base* n) {
    for (zor_nn_node_base* p : n->parents()) {
      if (p->type() == ZOR_NN_NODE_OP && !visited[p]) return false;
    }
    return true;
  };
  std::deque<zor_nn_node_base*> queue;
  for (zor_nn_node_type type : {ZOR_NN_NODE_INPUT, ZOR_NN_NODE_CONSTANT_DATA}) {
    for (zor_nn_node_base* n : g.node_lists()[type]) {
      if (n != nullptr) queue.push_back(n);
    }
  }
  while (!queue.empty()) {
    zor_nn_node_base* n = queue.front();
    queue.pop_front();
    if (visited[n]) continue;
    if (!ready(n)) {
      if (queue.empty() || std::none_of(queue.begin(), queue.end(), ready))
        return ZOR_NN_ERR_INVALID;
      queue.push_back(n);
      continue;
    }
    visited[n] = true;
    if (zor_nn_graph_traverser_base::listed(scheme, n->type())) order.push_back(n);
    for (zor_nn_node_base* c : n->children()) {
      if (c != nullptr) queue.push_back(c);
    }
  }
  return ZOR_NN_OK;
}

// Random graphs of inputs, constants and op nodes; op nodes read earlier nodes, and with
// `back_edges` sometimes later ones, which makes cycles and nodes that never become ready.
void random_graph(graph_fixture& f, std::mt19937& rng, int ops, bool back_edges) {
  std::vector<zor_nn_node_base*> sources;
  for (int i = 0; i < 2; ++i) sources.push_back(f.add(ZOR_NN_NODE_INPUT, ZOR_NN_OP_NOP, "in"));
  for (int i = 0; i < 3; ++i)
    sources.push_back(f.add(ZOR_NN_NODE_CONSTANT_DATA, ZOR_NN_OP_NOP, "k"));
  std::vector<zor_nn_node_base*> nodes;
  for (int i = 0; i < ops; ++i) {
    nodes.push_back(
        f.op("n" + std::to_string(i), static_cast<unsigned int>(i), ZOR_NN_OP_ELEMENTWISE_ADD));
  }
  for (int i = 0; i < ops; ++i) {
    const int inputs = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < inputs; ++k) {
      zor_nn_node_base* from;
      const uint32_t pick = rng() % 10;
      if (pick < 2 || i == 0) {
        from = sources[rng() % sources.size()];
      } else if (back_edges && pick == 9) {
        from = nodes[rng() % nodes.size()];
      } else {
        from = nodes[rng() % static_cast<uint32_t>(i)];
      }
      if (from != nodes[i]) f.connect(from, nodes[i], k);
    }
  }
  f.add(ZOR_NN_NODE_OUTPUT, ZOR_NN_OP_NOP, "out");
  f.connect(nodes.back(), f.g->node_lists()[ZOR_NN_NODE_OUTPUT][0]);
}

TEST(TraverserTopOrder, MatchesTheStepByStepWalk) {
  std::mt19937 rng(7);
  int stuck = 0;
  for (int round = 0; round < 300; ++round) {
    graph_fixture f;
    random_graph(f, rng, 1 + round % 40, round % 3 == 0);
    for (uint32_t scheme : {7u, 15u}) {
      std::vector<zor_nn_node_base*> expected;
      const unsigned int expected_status = reference_order(*f.g, scheme, expected);
      stuck += expected_status != 0;
      zor_nn_graph_traverser_top top(*f.g, scheme);
      ASSERT_EQ(expected_status, top.init()) << round;
      std::vector<zor_nn_node_base*> got;
      for (int i = 0; i < top.count(); ++i) got.push_back(top[i]);
      ASSERT_EQ(expected, got) << round << " scheme " << scheme;
    }
  }
  EXPECT_GT(stuck, 0);  // the cases that stop with 5 are among them
}

// Every node of the second layer reads every node of the first, so each is queued once per
// parent: the walk keeps far more entries than nodes, past the room it starts with.
TEST(TraverserTopOrder, DenseLayersMatchTheStepByStepWalk) {
  for (int width : {3, 40, 120}) {
    graph_fixture f;
    zor_nn_node_base* in = f.add(ZOR_NN_NODE_INPUT, ZOR_NN_OP_NOP, "in");
    std::vector<zor_nn_node_base*> first, second;
    for (int i = 0; i < width; ++i) {
      first.push_back(f.op("a" + std::to_string(i)));
      f.connect(in, first.back());
    }
    for (int i = 0; i < width; ++i) {
      second.push_back(
          f.op("b" + std::to_string(i), zor_nn_node_base::NO_ID, ZOR_NN_OP_ELEMENTWISE_ADD));
      for (int k = 0; k < width; ++k) f.connect(first[k], second.back(), k);
    }
    std::vector<zor_nn_node_base*> expected;
    ASSERT_EQ(ZOR_NN_OK, reference_order(*f.g, 7, expected)) << width;
    zor_nn_graph_traverser_top top(*f.g, 7);
    ASSERT_EQ(ZOR_NN_OK, top.init()) << width;
    std::vector<zor_nn_node_base*> got;
    for (int i = 0; i < top.count(); ++i) got.push_back(top[i]);
    EXPECT_EQ(expected, got) << width;
  }
}

// Each side node reads a constant and the end of a chain, so it is queued early and waits at
// the front while the chain is walked: the queue turns every side node once per chain node.
// Short, the walk stays on the queue; long, the turns pass what the queue walk allows and the
// ring walks instead. Both give the step-by-step order.
TEST(TraverserTopOrder, NodesWaitingAlongAChainMatchTheStepByStepWalk) {
  for (int length : {20, 60, 100}) {
    graph_fixture f;
    zor_nn_node_base* x = f.add(ZOR_NN_NODE_INPUT, ZOR_NN_OP_NOP, "in");
    std::vector<zor_nn_node_base*> constants;
    for (int i = 0; i < length; ++i) {
      constants.push_back(f.add(ZOR_NN_NODE_CONSTANT_DATA, ZOR_NN_OP_NOP, "k" + std::to_string(i)));
    }
    for (int i = 0; i < length; ++i) {
      zor_nn_node_base* next = f.op("c" + std::to_string(i));
      f.connect(x, next);
      x = next;
    }
    for (int i = 0; i < length; ++i) {
      zor_nn_node_base* side =
          f.op("s" + std::to_string(i), zor_nn_node_base::NO_ID, ZOR_NN_OP_ELEMENTWISE_ADD);
      f.connect(constants[i], side, 0);
      f.connect(x, side, 1);
    }
    for (uint32_t scheme : {7u, 15u}) {
      std::vector<zor_nn_node_base*> expected;
      ASSERT_EQ(ZOR_NN_OK, reference_order(*f.g, scheme, expected)) << length;
      zor_nn_graph_traverser_top top(*f.g, scheme);
      ASSERT_EQ(ZOR_NN_OK, top.init()) << length;
      std::vector<zor_nn_node_base*> got;
      for (int i = 0; i < top.count(); ++i) got.push_back(top[i]);
      EXPECT_EQ(expected, got) << length << " scheme " << scheme;
    }
  }
}

}  // namespace
