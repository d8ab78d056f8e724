#ifndef ZOR_NN_SUB_GRAPH_H
#define ZOR_NN_SUB_GRAPH_H

#include <cstddef>
#include <vector>

class zor_nn_node_base;

// One occurrence of a pattern: producers before their consumers, the pattern's root last.
// The nodes belong to the graph.
struct zor_nn_sub_graph {
  std::vector<zor_nn_node_base*> nodes;

  size_t size() const { return nodes.size(); }
  zor_nn_node_base* operator[](size_t i) const { return nodes[i]; }
};

#endif
