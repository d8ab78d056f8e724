/*
 * Runs a table of patterns against one graph and compares the status and the matched nodes of
 * each. A pattern lists alternatives for its root and, optionally, one sub-pattern per input,
 * which the matcher follows back to the producers. Matches are turned into strings of node names,
 * so one comparison covers which nodes were found, their order inside a match and the order of the
 * matches.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "small_graph.h"
#include "zor_nn_graph_matcher.h"
#include "zor_nn_status.h"

namespace {

typedef zor_nn_graph_pattern pat;
constexpr uint32_t OP = ZOR_NN_NODE_OP;
constexpr uint32_t ANY = zor_nn_graph_pattern::ANY;

// Joins the nodes of each match with commas in the order the matcher stored them. Producers come
// before their consumer, so the pattern's root is the last name, as R is in "Q,P,S,R".
std::vector<std::string> names(const std::vector<zor_nn_sub_graph>& subs) {
  std::vector<std::string> out;
  for (const zor_nn_sub_graph& s : subs) {
    std::string line;
    for (zor_nn_node_base* n : s.nodes) line += (line.empty() ? "" : ",") + n->name();
    out.push_back(line);
  }
  return out;
}

}  // namespace

// One small graph, many patterns:
//   in -> Q -> P ---.
//   in -> S -------> R (ELEMENTWISE_ADD) -> out
//   in -> relu1 -> out2 and -> M (MAXPOOL); relu2 removed; C a convolution with an unconnected
//   input port; T feeds both ports of D.
TEST(GraphMatcher, FindsPatternsInPostOrderAndRefusesSharedOrMissingProducers) {
  small_graph f;
  zor_nn_node_base* in = f.input("in", {1, 4, 4, 8});
  zor_nn_node_base* q = f.op(ZOR_NN_OP_NOP, "Q", {in}, {1, 4, 4, 8});
  zor_nn_node_base* p = f.op(ZOR_NN_OP_RELU, "P", {q}, {1, 4, 4, 8});
  zor_nn_node_base* s = f.op(ZOR_NN_OP_CLAMP, "S", {in}, {1, 4, 4, 8});
  zor_nn_node_base* r = f.op(ZOR_NN_OP_ELEMENTWISE_ADD, "R", {p, s}, {1, 4, 4, 8});
  f.output("out", r);
  zor_nn_node_base* relu1 = f.op(ZOR_NN_OP_RELU, "relu1", {in}, {1, 4, 4, 8});
  zor_nn_node_base* relu2 = f.op(ZOR_NN_OP_RELU, "relu2", {in}, {1, 4, 4, 8});
  f.output("out2", relu1);
  f.op(ZOR_NN_OP_MAXPOOL, "M", {relu1}, {1, 4, 4, 8});
  f.op(ZOR_NN_OP_CONV2D, "C", {nullptr}, {1, 4, 4, 8});
  // Both of T's edges end at the root D, inside the match, so T is accepted and listed once per
  // port as "T,T,D". In contrast, relu1 also feeds out2, outside the match, and is refused as a
  // producer for M.
  zor_nn_node_base* twice = f.op(ZOR_NN_OP_CLAMP, "T", {in}, {1, 4, 4, 8});
  f.op(ZOR_NN_OP_ELEMENTWISE_MUL, "D", {twice, twice}, {1, 4, 4, 8});
  // The edge is cut before the node is removed. relu2 was created after relu1, so a matcher that
  // failed to skip it would list a third RELU behind "P" and "relu1".
  ASSERT_EQ(ZOR_NN_OK, f.g->remove_edge(in->get_port(ZOR_NN_PORT_OUTPUT, 0),
                                        relu2->get_port(ZOR_NN_PORT_INPUT, 0)));
  ASSERT_EQ(ZOR_NN_OK, f.g->remove_node(relu2));

  // The wildcard is accepted for a producer, but as the root's operation or node type it gives
  // ZOR_NN_ERR_INVALID.
  const pat any_op({{OP, ANY}});
  // The found list is also compared when the status is an error. In the row with alternatives
  // MAXPOOL and 78, M is matched first and stays in the result although the second alternative
  // fails, so callers have to check the status before using the matches.
  struct row {
    const char* what;
    pat pattern;
    int status;
    std::vector<std::string> found;
  } rows[] = {
      {"post order Q, P, S, R",
       pat({{OP, ZOR_NN_OP_ELEMENTWISE_ADD}},
           {pat({{OP, ZOR_NN_OP_RELU}}, {pat({{OP, ZOR_NN_OP_NOP}})}), any_op}),
       ZOR_NN_OK,
       {"Q,P,S,R"}},
      {"list order, removed entry skipped", pat({{OP, ZOR_NN_OP_RELU}}), ZOR_NN_OK, {"P", "relu1"}},
      {"alternatives grouped in order",
       pat({{OP, ZOR_NN_OP_MAXPOOL}, {OP, ZOR_NN_OP_RELU}}),
       ZOR_NN_OK,
       {"M", "P", "relu1"}},
      {"repeated alternative gives the node twice",
       pat({{OP, ZOR_NN_OP_MAXPOOL}, {OP, ZOR_NN_OP_MAXPOOL}}),
       ZOR_NN_OK,
       {"M", "M"}},
      {"producer also feeding a graph output",
       pat({{OP, ZOR_NN_OP_MAXPOOL}}, {any_op}),
       ZOR_NN_OK,
       {}},
      {"producer feeding two ports of the root",
       pat({{OP, ZOR_NN_OP_ELEMENTWISE_MUL}}, {any_op, any_op}),
       ZOR_NN_OK,
       {"T,T,D"}},
      {"unconnected input port", pat({{OP, ZOR_NN_OP_CONV2D}}, {pat({{ANY, ANY}})}), ZOR_NN_OK, {}},
      {"fewer ports than inputs", pat({{OP, ZOR_NN_OP_MAXPOOL}}, {any_op, any_op}), ZOR_NN_OK, {}},
      {"graph nodes by node type",
       pat({{ZOR_NN_NODE_OUTPUT, ZOR_NN_OP_NOP}}, {any_op}),
       ZOR_NN_OK,
       {"R,out"}},
      {"any op at the root", pat({{OP, ANY}}), ZOR_NN_ERR_INVALID, {}},
      {"any node type at the root", pat({{ANY, ZOR_NN_OP_RELU}}), ZOR_NN_ERR_INVALID, {}},
      {"earlier alternatives stay",
       pat({{OP, ZOR_NN_OP_MAXPOOL}, {OP, 78}}),
       ZOR_NN_ERR_INVALID,
       {"M"}},
      {"no alternatives", pat(), ZOR_NN_OK, {}},
  };
  for (const row& c : rows) {
    // A new matcher and an empty result list per row keep one pattern's matches out of the next
    // comparison.
    zor_nn_graph_matcher m(*f.g);
    std::vector<zor_nn_sub_graph> subs;
    EXPECT_EQ(c.status, m.match(c.pattern, subs)) << c.what;
    EXPECT_EQ(c.found, names(subs)) << c.what;
  }
  // Matching grew no port on the node kinds that grow them on demand.
  EXPECT_EQ(2, r->port_count(ZOR_NN_PORT_INPUT));
}
