/*
 * Matches a pattern tree from its root back through the producers. Candidates for the root come
 * from the graph's per-kind lists, and each input pattern is then tried against the producer on
 * the port of the same index, recursively. Nodes are recorded after their own producers, so the
 * root is the last entry of a sub-graph and passes can address nodes by fixed positions.
 */
#include "zor_nn_graph_matcher.h"

#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_status.h"

// Both members are references into the graph, which must therefore outlive the matcher.
zor_nn_graph_matcher::zor_nn_graph_matcher(const zor_nn_graph_base& graph)
    : mNodeLists(graph.node_lists()), mOpLists(graph.op_lists()) {}

zor_nn_graph_matcher::~zor_nn_graph_matcher() {}

int zor_nn_graph_matcher::match(const zor_nn_graph_pattern& pattern,
                                std::vector<zor_nn_sub_graph>& out) {
  for (const zor_nn_graph_pattern::kind& alt : pattern.alternatives) {
    // ANY is far above both list sizes, so a wildcard root ends here. Occurrences found for
    // earlier alternatives stay in the output.
    if (alt.second >= mOpLists.size() || alt.first >= mNodeLists.size()) return ZOR_NN_ERR_INVALID;
    const zor_nn_node_list& candidates =
        alt.first == ZOR_NN_NODE_OP ? mOpLists[alt.second] : mNodeLists[alt.first];
    match_nodes(pattern, out, candidates);
  }
  return ZOR_NN_OK;
}

int zor_nn_graph_matcher::match_nodes(const zor_nn_graph_pattern& pattern,
                                      std::vector<zor_nn_sub_graph>& out,
                                      const std::vector<zor_nn_node_base*>& candidates) {
  for (zor_nn_node_base* node : candidates) {
    if (node == nullptr || !match_node_type(pattern, node)) continue;
    // A new sub-graph for each candidate, since a failed match may leave some producers in it.
    zor_nn_sub_graph sub;
    if (!match_node_inputs(pattern, node, sub)) continue;
    sub.nodes.push_back(node);
    out.push_back(std::move(sub));
  }
  return ZOR_NN_OK;
}

bool zor_nn_graph_matcher::match_node_inputs(const zor_nn_graph_pattern& pattern,
                                             zor_nn_node_base* node, zor_nn_sub_graph& sub) {
  for (size_t k = 0; k < pattern.inputs.size(); ++k) {
    // get_port: the node kinds that grow ports on demand must not grow one here.
    zor_nn_port_base* in = node->get_port(ZOR_NN_PORT_INPUT, static_cast<int>(k));
    // The port must have exactly one peer, and its producer no second child: a quantise whose
    // input also feeds another node is no match, because rewriting the pair would disturb that
    // node. The root's own consumers are not restricted, and input ports beyond the pattern's are
    // not looked at.
    if (in == nullptr || in->pair_count() != 1) return false;
    zor_nn_port_base* peer = in->pair_port(0);
    zor_nn_node_base* producer = peer == nullptr ? nullptr : peer->owner();
    if (producer == nullptr || producer->children().size() > 1) return false;
    if (!match_node(pattern.inputs[k], producer, sub)) return false;
  }
  return true;
}

bool zor_nn_graph_matcher::match_node(const zor_nn_graph_pattern& pattern, zor_nn_node_base* node,
                                      zor_nn_sub_graph& sub) {
  if (node == nullptr || !match_node_type(pattern, node)) return false;
  if (!match_node_inputs(pattern, node, sub)) return false;
  sub.nodes.push_back(node);
  return true;
}

bool zor_nn_graph_matcher::match_node_type(const zor_nn_graph_pattern& pattern,
                                           const zor_nn_node_base* node) const {
  const uint32_t type = static_cast<uint32_t>(node->type());
  const uint32_t op = static_cast<uint32_t>(node->op_type());
  // Type and op must fit within the same alternative, each half being free to be ANY.
  for (const zor_nn_graph_pattern::kind& alt : pattern.alternatives) {
    if ((alt.first == zor_nn_graph_pattern::ANY || alt.first == type) &&
        (alt.second == zor_nn_graph_pattern::ANY || alt.second == op))
      return true;
  }
  return false;
}
