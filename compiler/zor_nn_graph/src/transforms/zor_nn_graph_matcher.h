#ifndef ZOR_NN_GRAPH_MATCHER_H
#define ZOR_NN_GRAPH_MATCHER_H

#include <vector>

#include "npu_export.h"
#include "zor_nn_graph_base.h"
#include "zor_nn_graph_pattern.h"
#include "zor_nn_status.h"
#include "zor_nn_sub_graph.h"

// Finds every occurrence of a pattern in one graph. The transformation stage creates one per
// compilation and hands it to each pass; a pass calls match() with its own pattern. The matcher
// reads the graph's node lists at each call, so it sees the edits made before that call, and never
// changes the graph. A producer inside an occurrence feeds no node but its consumer there.
class NPU_EXPORT zor_nn_graph_matcher {
 public:
  explicit zor_nn_graph_matcher(const zor_nn_graph_base& graph);
  virtual ~zor_nn_graph_matcher();
  zor_nn_graph_matcher(const zor_nn_graph_matcher&) = delete;
  zor_nn_graph_matcher& operator=(const zor_nn_graph_matcher&) = delete;

  // Appends the occurrences grouped by root alternative; ZOR_NN_ERR_INVALID for a root kind with no
  // node list.
  int match(const zor_nn_graph_pattern& pattern, std::vector<zor_nn_sub_graph>& out);
  // Appends the occurrences whose root is one of the candidates; empty entries are skipped.
  int match_nodes(const zor_nn_graph_pattern& pattern, std::vector<zor_nn_sub_graph>& out,
                  const std::vector<zor_nn_node_base*>& candidates);
  // Whether the node's producers match the input patterns; appends them in post-order.
  bool match_node_inputs(const zor_nn_graph_pattern& pattern, zor_nn_node_base* node,
                         zor_nn_sub_graph& sub);
  bool match_node(const zor_nn_graph_pattern& pattern, zor_nn_node_base* node,
                  zor_nn_sub_graph& sub);
  bool match_node_type(const zor_nn_graph_pattern& pattern, const zor_nn_node_base* node) const;

 private:
  const std::vector<zor_nn_node_list>& mNodeLists;
  const std::vector<zor_nn_node_list>& mOpLists;
};

#endif
