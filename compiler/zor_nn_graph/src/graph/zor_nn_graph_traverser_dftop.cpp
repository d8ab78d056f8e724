/*
 * Orders a graph's nodes depth first, with each node placed after its op parents. The walk starts
 * from a queue of input and constant nodes, and a node met too early goes to the back of that
 * queue to be tried again. Visiting marks a node and adds it to the order if the scheme lists its
 * type. Nodes that cannot be reached from the starting ones are left out without an error.
 */
#include "zor_nn_graph_traverser_dftop.h"

#include <list>
#include <utility>

#include "zor_nn_node_base.h"
#include "zor_nn_status.h"

zor_nn_graph_traverser_dftop::zor_nn_graph_traverser_dftop(const zor_nn_graph& graph,
                                                           uint32_t scheme)
    : mScheme(scheme),
      mNodeLists(static_cast<const zor_nn_graph_base&>(graph).node_lists()),
      mOpLists(static_cast<const zor_nn_graph_base&>(graph).op_lists()) {
  init();
}

zor_nn_graph_traverser_dftop::~zor_nn_graph_traverser_dftop() {}

zor_nn_graph_traverser_dftop::visit_result zor_nn_graph_traverser_dftop::traverse_subtree_dfs(
    zor_nn_node_base* node) {
  if (is_visited(node)) return ALREADY_VISITED;
  if (!is_ready(node)) {
    mPending.push_back(node);
    return DEFERRED;
  }
  visit(node);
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
    // Advanced before the push below, which may move the stack's storage and leave frame dangling.
    ++frame.second;
    if (child == nullptr || is_visited(child)) continue;
    if (!is_ready(child)) {
      // A node may be queued once for each parent that meets it too early; the extra entries later
      // come back as ALREADY_VISITED.
      mPending.push_back(child);
      continue;
    }
    visit(child);
    stack.emplace_back(child, child->children().begin());
  }
  return VISITED;
}

bool zor_nn_graph_traverser_dftop::is_visited(const zor_nn_node_base* node) const {
  const uint32_t k = mNumbers.find(node);
  return k != zor_nn_node_numbers::NONE && mVisited[k];
}

bool zor_nn_graph_traverser_dftop::is_ready(zor_nn_node_base* node) const {
  for (zor_nn_node_base* parent : node->parents()) {
    // Only op parents hold a node back; inputs and constants do not.
    if (parent->type() == ZOR_NN_NODE_OP && !is_visited(parent)) return false;
  }
  return true;
}

void zor_nn_graph_traverser_dftop::visit(zor_nn_node_base* node) {
  const uint32_t k = mNumbers.add(node);
  if (k >= mVisited.size()) mVisited.resize(k + 1, false);
  mVisited[k] = true;
  // A node outside the scheme is still marked and its children are still walked, so filtering does
  // not cut off what lies behind it.
  if (listed(mScheme, node->type())) mOrder.push_back(node);
}

unsigned int zor_nn_graph_traverser_dftop::init() {
  mInitStatus = walk();
  return mInitStatus;
}

unsigned int zor_nn_graph_traverser_dftop::walk() {
  mOrder.clear();
  mPending.clear();
  const size_t nodes = node_count(mNodeLists) + node_count(mOpLists);
  mNumbers.reset(nodes);
  mVisited.assign(nodes, false);
  mOrder.reserve(nodes);
  for (zor_nn_node_type type : {ZOR_NN_NODE_INPUT, ZOR_NN_NODE_CONSTANT_DATA}) {
    for (zor_nn_node_base* n : mNodeLists[type]) {
      if (n != nullptr) mPending.push_back(n);
    }
  }
  // Two nodes that wait for each other show the limit: the first deferral gives 1 against 2
  // pending and goes on, the second gives 2 and ends the walk with an error.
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
