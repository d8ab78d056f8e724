#include "zor_nn_graph_traverser_dftop.h"

#include <list>
#include <utility>

#include "zor_nn_node_base.h"
#include "zor_nn_status.h"

zor_nn_graph_traverser_dftop::zor_nn_graph_traverser_dftop(const zor_nn_graph& graph,
                                                           uint32_t scheme)
    : mScheme(scheme), mNodeLists(static_cast<const zor_nn_graph_base&>(graph).node_lists()) {
  init();
}

zor_nn_graph_traverser_dftop::~zor_nn_graph_traverser_dftop() {}

zor_nn_graph_traverser_dftop::visit_result zor_nn_graph_traverser_dftop::traverse_subtree_dfs(
    zor_nn_node_base* node) {
  if (mVisited[node]) return ALREADY_VISITED;
  if (!ready(node, mVisited)) {
    mPending.push_back(node);
    return DEFERRED;
  }
  mark(node, mScheme, mVisited, mOrder);
  // Each frame is a node and the next of its children to visit: the order of the recursive walk.
  std::vector<dfs_frame>& stack = mStack;
  stack.clear();
  stack.emplace_back(node, node->children().begin());
  while (!stack.empty()) {
    auto& frame = stack.back();
    if (frame.second == frame.first->children().end()) {
      stack.pop_back();
      continue;
    }
    zor_nn_node_base* child = *frame.second;
    ++frame.second;
    if (child == nullptr || mVisited[child]) continue;
    if (!ready(child, mVisited)) {
      mPending.push_back(child);
      continue;
    }
    mark(child, mScheme, mVisited, mOrder);
    stack.emplace_back(child, child->children().begin());
  }
  return VISITED;
}

unsigned int zor_nn_graph_traverser_dftop::init() {
  mInitStatus = walk();
  return mInitStatus;
}

unsigned int zor_nn_graph_traverser_dftop::walk() {
  mOrder.clear();
  mPending.clear();
  mVisited.clear();
  mVisited.reserve(node_count(mNodeLists));
  for (zor_nn_node_type type : {ZOR_NN_NODE_INPUT, ZOR_NN_NODE_CONSTANT_DATA}) {
    for (zor_nn_node_base* n : mNodeLists[type]) {
      if (n != nullptr) mPending.push_back(n);
    }
  }
  size_t deferrals = 0;
  while (!mPending.empty()) {
    zor_nn_node_base* node = mPending.front();
    mPending.pop_front();
    switch (traverse_subtree_dfs(node)) {
      case VISITED:
        deferrals = 0;
        break;
      case ALREADY_VISITED:
        break;
      case DEFERRED:
        // At least as many deferrals as pending nodes since the last visit: every pending node
        // was tried and none can go on. (An equality test alone never ends when a node that is
        // already visited leaves the queue meanwhile.)
        if (++deferrals >= mPending.size()) return ZOR_NN_ERR_INVALID;
        break;
    }
  }
  return ZOR_NN_OK;
}
