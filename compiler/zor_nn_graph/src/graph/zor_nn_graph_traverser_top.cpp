#include "zor_nn_graph_traverser_top.h"

#include <algorithm>
#include <deque>

#include "zor_nn_node_base.h"

zor_nn_graph_traverser_top::zor_nn_graph_traverser_top(const zor_nn_graph& graph, uint32_t scheme)
    : mScheme(scheme), mNodeLists(static_cast<const zor_nn_graph_base&>(graph).node_lists()) {}

zor_nn_graph_traverser_top::~zor_nn_graph_traverser_top() {}

unsigned int zor_nn_graph_traverser_top::init() {
  mOrder.clear();
  mVisited.clear();
  std::deque<zor_nn_node_base*> queue;
  for (zor_nn_node_type type : {ZOR_NN_NODE_INPUT, ZOR_NN_NODE_CONSTANT_DATA}) {
    for (zor_nn_node_base* n : mNodeLists[type]) {
      if (n != nullptr) queue.push_back(n);
    }
  }
  while (!queue.empty()) {
    zor_nn_node_base* node = queue.front();
    queue.pop_front();
    if (mVisited[node]) continue;
    if (!ready(node, mVisited)) {
      if (queue.empty()) return 5;
      auto is_ready = [this](zor_nn_node_base* n) { return ready(n, mVisited); };
      if (std::none_of(queue.begin(), queue.end(), is_ready)) return 5;
      queue.push_back(node);
      continue;
    }
    mark(node, mScheme, mVisited, mOrder);
    for (zor_nn_node_base* child : node->children()) {
      if (child != nullptr) queue.push_back(child);
    }
  }
  return 0;
}
