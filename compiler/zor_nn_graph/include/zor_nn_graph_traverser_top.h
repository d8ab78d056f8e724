#ifndef ZOR_NN_GRAPH_TRAVERSER_TOP_H
#define ZOR_NN_GRAPH_TRAVERSER_TOP_H

#include <map>
#include <vector>

#include "npu_export.h"
#include "zor_nn_graph_base.h"
#include "zor_nn_graph_traverser_base.h"

// Breadth-first order from the graph's inputs and constants: a node comes once all its op-node
// parents have come.
class NPU_EXPORT zor_nn_graph_traverser_top : public zor_nn_graph_traverser_base {
 public:
  zor_nn_graph_traverser_top(const zor_nn_graph& graph, uint32_t scheme);
  ~zor_nn_graph_traverser_top() override;

  unsigned int init() override;
  int count() const override { return static_cast<int>(mOrder.size()); }
  zor_nn_node_base*& operator[](int i) override { return mOrder[static_cast<size_t>(i)]; }

 private:
  uint32_t mScheme;
  const std::vector<zor_nn_node_list>& mNodeLists;
  const std::vector<zor_nn_node_list>& mOpLists;  // counted only, for the room the walk takes
  std::vector<zor_nn_node_base*> mOrder;
};

#endif
