/*
 * Serves graph nodes by position from one vector: count, indexing and get_traversed_nodes all work
 * on mOrder, so a change made through one shows in the others.
 */
#ifndef ZOR_NN_GRAPH_TRAVERSER_RUVO_H
#define ZOR_NN_GRAPH_TRAVERSER_RUVO_H

#include <vector>

#include "npu_export.h"
#include "zor_nn_graph_base.h"
#include "zor_nn_graph_traverser_base.h"

// The op nodes, and with scheme 3 also the input nodes, in ascending node id.
class NPU_EXPORT zor_nn_graph_traverser_ruvo : public zor_nn_graph_traverser_base {
 public:
  zor_nn_graph_traverser_ruvo(const zor_nn_graph& graph, uint32_t scheme);
  ~zor_nn_graph_traverser_ruvo() override;

  unsigned int init() override;
  int count() const override { return static_cast<int>(mOrder.size()); }
  // No bounds check: i must lie in 0 to count() - 1. The result is the slot itself, so assigning
  // to it replaces that node in the order.
  zor_nn_node_base*& operator[](int i) override { return mOrder[static_cast<size_t>(i)]; }
  std::vector<zor_nn_node_base*>& get_traversed_nodes() { return mOrder; }

 private:
  uint32_t mScheme;
  const std::vector<zor_nn_node_list>& mOpLists;
  const std::vector<zor_nn_node_list>& mNodeLists;
  std::vector<zor_nn_node_base*> mOrder;
};

#endif
