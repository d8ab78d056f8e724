/*
 * Lists op nodes, and input nodes if the scheme asks for them, by ascending id and without looking
 * at edges. The constructor only stores its arguments; init builds the order.
 */
#include "zor_nn_graph_traverser_ruvo.h"

#include <algorithm>
#include <map>

#include "zor_nn_node_base.h"
#include "zor_nn_status.h"

zor_nn_graph_traverser_ruvo::zor_nn_graph_traverser_ruvo(const zor_nn_graph& graph, uint32_t scheme)
    : mScheme(scheme),
      mOpLists(static_cast<const zor_nn_graph_base&>(graph).op_lists()),
      mNodeLists(static_cast<const zor_nn_graph_base&>(graph).node_lists()) {}

zor_nn_graph_traverser_ruvo::~zor_nn_graph_traverser_ruvo() {}

unsigned int zor_nn_graph_traverser_ruvo::init() {
  // Adding the input flag to both sides makes it optional: op alone and op with input pass, while
  // input alone or op with constant is refused.
  if ((mScheme | TRAVERSE_INPUT) != (TRAVERSE_OP | TRAVERSE_INPUT)) return ZOR_NN_ERR_NOT_SUPPORTED;
  mOrder.clear();
  std::vector<uint32_t> ids;
  std::map<uint32_t, zor_nn_node_base*> by_id;
  auto record = [&](const zor_nn_node_list& list) {
    for (zor_nn_node_base* n : list) {
      if (n == nullptr) continue;
      ids.push_back(n->id());
      by_id[n->id()] = n;
    }
  };
  for (const zor_nn_node_list& list : mOpLists) record(list);
  if (mScheme == (TRAVERSE_OP | TRAVERSE_INPUT)) record(mNodeLists[ZOR_NN_NODE_INPUT]);
  std::sort(ids.begin(), ids.end());
  for (uint32_t id : ids) mOrder.push_back(by_id[id]);
  return ZOR_NN_OK;
}
