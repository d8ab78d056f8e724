#ifndef ZOR_NN_GRAPH_TRAVERSER_DFTOP_H
#define ZOR_NN_GRAPH_TRAVERSER_DFTOP_H

#include <deque>
#include <list>
#include <map>
#include <utility>
#include <vector>

#include "npu_export.h"
#include "zor_nn_graph_base.h"
#include "zor_nn_graph_traverser_base.h"
#include "zor_nn_node_numbers.h"
#include "zor_nn_status.h"

// Depth-first order along the children lists; a node that is not ready yet waits at the back of
// the pending queue. The constructor computes the order at once; init_status() is what that
// (or a later init()) returned, so a caller that walks the graph as it was built need not walk
// it twice.
class NPU_EXPORT zor_nn_graph_traverser_dftop : public zor_nn_graph_traverser_base {
 public:
  enum visit_result { VISITED, ALREADY_VISITED, DEFERRED };

  zor_nn_graph_traverser_dftop(const zor_nn_graph& graph, uint32_t scheme);
  ~zor_nn_graph_traverser_dftop() override;

  unsigned int init() override;
  unsigned int init_status() const { return mInitStatus; }
  int count() const override { return static_cast<int>(mOrder.size()); }
  zor_nn_node_base*& operator[](int i) override { return mOrder[static_cast<size_t>(i)]; }

  // Visits a node and, depth first, the ready nodes below it. Walks with an explicit stack, so
  // a long chain read from a file cannot exhaust the thread's stack.
  visit_result traverse_subtree_dfs(zor_nn_node_base* node);

 private:
  unsigned int walk();
  bool is_visited(const zor_nn_node_base* node) const;
  // Ready when every op-node parent is visited; inputs and constants never hold a node back.
  bool is_ready(zor_nn_node_base* node) const;
  void visit(zor_nn_node_base* node);

  uint32_t mScheme;
  const std::vector<zor_nn_node_list>& mNodeLists;
  const std::vector<zor_nn_node_list>& mOpLists;  // counted only, for the room the walk takes
  std::vector<zor_nn_node_base*> mOrder;
  zor_nn_node_numbers mNumbers{0};
  std::vector<bool> mVisited;  // by node number
  std::deque<zor_nn_node_base*> mPending;
  unsigned int mInitStatus = ZOR_NN_OK;
  // The explicit stack of traverse_subtree_dfs, kept for the next call.
  typedef std::pair<zor_nn_node_base*, std::list<zor_nn_node_base*>::iterator> dfs_frame;
  std::vector<dfs_frame> mStack;
};

#endif
