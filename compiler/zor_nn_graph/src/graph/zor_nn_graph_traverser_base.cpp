/*
 * Tests whether a traversal scheme asks for a node type, one flag per type, and adds up the sizes
 * of node lists; a type without a case, such as variable data, is not listed under any scheme.
 */
#include "zor_nn_graph_traverser_base.h"

#include "zor_nn_enums.h"
#include "zor_nn_node_base.h"

bool zor_nn_graph_traverser_base::listed(uint32_t scheme, uint32_t node_type) {
  switch (node_type) {
    case ZOR_NN_NODE_OP:
      return (scheme & TRAVERSE_OP) != 0;
    case ZOR_NN_NODE_INPUT:
      return (scheme & TRAVERSE_INPUT) != 0;
    case ZOR_NN_NODE_OUTPUT:
      return (scheme & TRAVERSE_OUTPUT) != 0;
    case ZOR_NN_NODE_CONSTANT_DATA:
      return (scheme & TRAVERSE_CONSTANT) != 0;
    default:
      return false;
  }
}

size_t zor_nn_graph_traverser_base::node_count(
    const std::vector<std::vector<zor_nn_node_base*>>& lists) {
  size_t n = 0;
  for (const std::vector<zor_nn_node_base*>& list : lists) n += list.size();
  return n;
}
