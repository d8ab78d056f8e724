/*
 * Owns the nodes of a network graph and connects their ports. add_node files a node by node type,
 * or by op type for operations, and remembers its slot; remove_node uses that to delete the node
 * and leaves a null hole, so code walking the lists must expect nulls. Edges are recorded in the
 * ports and nodes themselves, not in the graph. Lookup by id or name goes through maps of the op
 * nodes that are built on first use and dropped when a node is removed. clone() rebuilds nodes and
 * edges in traversal order in a second graph.
 */
#include "zor_nn_graph_base.h"

#include <memory>

#include "zor_nn_factory.h"
#include "zor_nn_graph_traverser_top.h"
#include "zor_nn_logging.h"
#include "zor_nn_lut_base.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_status.h"

namespace {

zor_nn_node_base* as_base(zor_nn_node* node) { return static_cast<zor_nn_node_base*>(node); }

bool is_data_node(const zor_nn_node_base* node) {
  return node->type() == ZOR_NN_NODE_CONSTANT_DATA || node->type() == ZOR_NN_NODE_VARIABLE_DATA;
}

}  // namespace

zor_nn_graph_base::zor_nn_graph_base() : mNodeLists(NODE_TYPES), mOpLists(OP_TYPES) {
  mIdMap.max_load_factor(1.0f);
  mNameMap.max_load_factor(1.0f);
}

zor_nn_graph_base::~zor_nn_graph_base() { clear(); }

unsigned int zor_nn_graph_base::init() { return mMeta.init(); }

unsigned int zor_nn_graph_base::set_name(const std::string& name) {
  if (&name != &mName) mName = name;
  return ZOR_NN_OK;
}

// The list follows from the node's current type, and remove_node computes it again, so a node's
// type or op type must not change while the graph holds it. Null means the type is out of range.
zor_nn_node_list* zor_nn_graph_base::list_of(const zor_nn_node_base* node) {
  if (node->type() == ZOR_NN_NODE_OP) {
    return static_cast<uint32_t>(node->op_type()) < OP_TYPES ? &mOpLists[node->op_type()] : nullptr;
  }
  return static_cast<uint32_t>(node->type()) < NODE_TYPES ? &mNodeLists[node->type()] : nullptr;
}

// On success the graph owns the node and deletes it in remove_node or clear(); on an error it
// stays with the caller.
unsigned int zor_nn_graph_base::add_node(zor_nn_node* node) {
  if (node == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_node_base* n = as_base(node);
  zor_nn_node_list* list = list_of(n);
  if (list == nullptr) return ZOR_NN_ERR_INVALID;
  // Throwing leaves the node with the caller, as a refusal does.
  list->push_back(n);
  try {
    mNodeIndex[node] = static_cast<int32_t>(list->size() - 1);
  } catch (...) {
    list->pop_back();
    throw;
  }
  return ZOR_NN_OK;
}

unsigned int zor_nn_graph_base::remove_node(zor_nn_node* node) {
  if (node == nullptr) return ZOR_NN_ERR_INVALID;
  // A node removed before is deleted: only its address may be used.
  auto it = mNodeIndex.find(node);
  // -1 marks an address whose node was removed, so a second removal is refused without touching
  // the freed object.
  if (it == mNodeIndex.end() || it->second < 0) return ZOR_NN_ERR_INVALID;
  zor_nn_node_base* n = as_base(node);
  zor_nn_node_list* list = list_of(n);
  if (list == nullptr || static_cast<size_t>(it->second) >= list->size()) return ZOR_NN_ERR_INVALID;
  zor_nn_node_base*& slot = (*list)[static_cast<size_t>(it->second)];
  if (slot != nullptr) delete slot;
  // The slot is emptied, not erased, so later indexes stay true: removing B from A, B, C leaves C
  // at 2.
  slot = nullptr;
  it->second = -1;
  mIdMap.clear();
  mNameMap.clear();
  return ZOR_NN_OK;
}

// Null is tested before the types and owners are read. An edge runs from an output port to an
// input port, and both need an owning node.
unsigned int zor_nn_graph_base::check_edge(zor_nn_port_base* from, zor_nn_port_base* to) const {
  if (from == nullptr || to == nullptr) return ZOR_NN_ERR_INVALID;
  if (from->type() != ZOR_NN_PORT_OUTPUT || to->type() != ZOR_NN_PORT_INPUT) return 4;
  if (from->owner() == nullptr || to->owner() == nullptr) return ZOR_NN_ERR_INVALID;
  return ZOR_NN_OK;
}

unsigned int zor_nn_graph_base::add_edge(zor_nn_port_base* from, zor_nn_port_base* to) {
  const unsigned int st = check_edge(from, to);
  if (st != 0) return st;
  to->set_tensor(from->tensor());
  from->owner()->add_child(to->owner());
  to->owner()->add_parent(from->owner());
  // The single | runs both calls even if one fails, so the result is zero only when both succeed;
  // codes can mix, 1 and 4 giving 5. Nothing is rolled back.
  return from->add_pair_port(to) | to->add_pair_port(from);
}

unsigned int zor_nn_graph_base::remove_edge(zor_nn_port_base* from, zor_nn_port_base* to) {
  const unsigned int st = check_edge(from, to);
  if (st != 0) return st;
  const unsigned int pairs = from->remove_pair_port(to) | to->remove_pair_port(from);
  from->owner()->remove_child(to->owner());
  to->owner()->remove_parent(from->owner());
  return pairs;
}

// Appends without clearing, so callers can gather several lists into one vector. Null slots are
// those of removed nodes.
unsigned int zor_nn_graph_base::append_list(std::vector<zor_nn_node*>& nodes,
                                            const zor_nn_node_list& list) const {
  for (zor_nn_node_base* n : list) {
    if (n != nullptr) nodes.push_back(n);
  }
  return ZOR_NN_OK;
}

unsigned int zor_nn_graph_base::get_input_nodes(std::vector<zor_nn_node*>& nodes) const {
  return append_list(nodes, mNodeLists[ZOR_NN_NODE_INPUT]);
}

unsigned int zor_nn_graph_base::get_output_nodes(std::vector<zor_nn_node*>& nodes) const {
  return append_list(nodes, mNodeLists[ZOR_NN_NODE_OUTPUT]);
}

unsigned int zor_nn_graph_base::get_constant_nodes(std::vector<zor_nn_node*>& nodes) const {
  return append_list(nodes, mNodeLists[ZOR_NN_NODE_CONSTANT_DATA]);
}

unsigned int zor_nn_graph_base::get_op_nodes(std::vector<zor_nn_node*>& nodes,
                                             zor_nn_op_type op) const {
  if (static_cast<uint32_t>(op) >= OP_TYPES) return ZOR_NN_OK;
  return append_list(nodes, mOpLists[op]);
}

unsigned int zor_nn_graph_base::setup_id_to_node() {
  mIdMap.clear();
  for (const zor_nn_node_list& list : mOpLists) {
    for (zor_nn_node_base* n : list) {
      if (n == nullptr) continue;
      // Nodes without an id may repeat. A real duplicate empties the map, so no lookup works from
      // a half-built one.
      if (n->id() != zor_nn_node_base::NO_ID && mIdMap.count(n->id()) != 0) {
        mIdMap.clear();
        zor_nn_logging::error("Duplicated node id: %d\n", static_cast<int>(n->id()));
        return ZOR_NN_ERR_INVALID;
      }
      mIdMap[n->id()] = n;
    }
  }
  return ZOR_NN_OK;
}

unsigned int zor_nn_graph_base::setup_name_to_node() {
  mNameMap.clear();
  for (const zor_nn_node_list& list : mOpLists) {
    for (zor_nn_node_base* n : list) {
      if (n == nullptr) continue;
      // emplace leaves an existing entry alone and reports false, which exposes the duplicate.
      // Unlike ids, names have no exempt value.
      if (!mNameMap.emplace(n->name(), n).second) {
        mNameMap.clear();
        zor_nn_logging::error("Duplicated node name: %s\n", n->name());
        return ZOR_NN_ERR_INVALID;
      }
    }
  }
  return ZOR_NN_OK;
}

zor_nn_node* zor_nn_graph_base::get_node_by_id(unsigned int id) {
  if (mMeta.get_transfomed_flag())
    zor_nn_logging::warn("Warn: Graph has been transformed, nodes may be folded.");
  // Built on demand from the op lists only, so input, output and constant nodes are not found
  // here.
  if (mIdMap.empty() && (setup_id_to_node() != 0 || mIdMap.empty())) return nullptr;
  auto it = mIdMap.find(id);
  return it == mIdMap.end() ? nullptr : it->second;
}

zor_nn_node* zor_nn_graph_base::get_node_by_name(const std::string& name) {
  if (mMeta.get_transfomed_flag())
    zor_nn_logging::warn("Warn: Graph has been transformed, nodes may be folded.");
  if (mNameMap.empty() && (setup_name_to_node() != 0 || mNameMap.empty())) return nullptr;
  auto it = mNameMap.find(name);
  return it == mNameMap.end() ? nullptr : it->second;
}

unsigned int zor_nn_graph_base::set_zor_lut(zor_nn_lut& lut) {
  return mMeta.set_lut(dynamic_cast<zor_nn_lut_base*>(&lut));
}

zor_nn_lut_base* zor_nn_graph_base::zor_lut(zor_nn_platform platform) const {
  return mMeta.lut(platform);
}

unsigned int zor_nn_graph_base::set_transformed_flag(bool flag) {
  return mMeta.set_transformed_flag(flag);
}

bool zor_nn_graph_base::get_transfomed_flag() const { return mMeta.get_transfomed_flag(); }

unsigned int zor_nn_graph_base::set_graph_output_ids(const std::vector<unsigned int>& ids) {
  return mMeta.set_graph_output_ids(ids);
}

std::vector<unsigned int>& zor_nn_graph_base::get_graph_output_ids() {
  return mMeta.get_graph_output_ids();
}

// Deleting null slots is harmless. The outer vectors keep their size, since list_of indexes them
// by type, so the graph can be filled again.
void zor_nn_graph_base::clear() {
  for (std::vector<zor_nn_node_list>* lists : {&mNodeLists, &mOpLists}) {
    for (zor_nn_node_list& list : *lists) {
      for (zor_nn_node_base* n : list) delete n;
      list.clear();
    }
  }
  mNodeIndex.clear();
  mIdMap.clear();
  mNameMap.clear();
}

// Stops at the first failure; nodes handled before it stay converted.
unsigned int zor_nn_graph_base::convert(unsigned int mode) {
  for (const zor_nn_node_list& list : mNodeLists) {
    for (zor_nn_node_base* n : list) {
      if (n == nullptr) continue;
      const unsigned int st = n->convert(mode);
      if (st != 0) return st;
    }
  }
  // Op type 0 (unknown) carries nothing to convert.
  for (size_t op = 1; op < mOpLists.size(); ++op) {
    for (zor_nn_node_base* n : mOpLists[op]) {
      if (n == nullptr) continue;
      const unsigned int st = n->convert(mode);
      if (st != 0) return st;
    }
  }
  return ZOR_NN_OK;
}

zor_nn_graph_base* zor_nn_graph_base::clone() {
  // Data nodes are not in this mask; the loop below clones them through the nodes they feed.
  zor_nn_graph_traverser_top order(*this, TRAVERSE_OP | TRAVERSE_INPUT | TRAVERSE_OUTPUT);
  if (order.init() != 0) return nullptr;
  zor_nn_graph* made = zor_nn_factory::get()->create_graph(mName);
  if (made == nullptr) return nullptr;
  // Held until returned, and each node until the copy owns it, so that unwinding frees them.
  std::unique_ptr<zor_nn_graph_base> copy(static_cast<zor_nn_graph_base*>(made));
  // Maps ports of this graph to their copies; the node clones fill it.
  zor_nn_port_map ports;
  // Takes a cloned node: null counts as an allocation error, and a node the copy refuses is
  // deleted.
  const auto adopt = [&copy](zor_nn_node* made_node) -> unsigned int {
    if (made_node == nullptr) return ZOR_NN_ERR_ALLOC;
    std::unique_ptr<zor_nn_node_base> held(static_cast<zor_nn_node_base*>(made_node));
    const unsigned int st = copy->add_node(made_node);
    if (st == 0) held.release();
    return st;
  };
  for (zor_nn_node_base* node : order) {
    unsigned int parents_st = 0;
    for (zor_nn_node_base* parent : node->parents()) {
      if (!is_data_node(parent)) continue;
      zor_nn_node* data = parent->clone(&ports);
      if (data == nullptr) return nullptr;
      parents_st |= adopt(data);
    }
    if ((adopt(node->clone(&ports)) | parents_st) != 0) return nullptr;
    // Edges are made from the input side as soon as the consumer is copied, so the traversal has
    // to deliver producers before consumers.
    for (int i = 0; i < node->port_count(ZOR_NN_PORT_INPUT); ++i) {
      zor_nn_port_base* in = node->get_port(ZOR_NN_PORT_INPUT, i);
      if (in == nullptr) continue;
      for (int k = 0; k < in->pair_count(); ++k) {
        // A producer the copy does not hold leaves the input unconnected.
        auto from = ports.find(in->pair_port(k));
        auto to = ports.find(in);
        if (from == ports.end() || to == ports.end()) continue;
        copy->add_edge(from->second, to->second);
      }
    }
  }
  zor_nn_lut_base* lut = mMeta.lut(ZOR_NN_PLATFORM_ANY);
  if (lut != nullptr && copy->set_zor_lut(*lut) != 0) return nullptr;
  // Carried over so that lookups by id and name warn in the copy as they do here.
  copy->set_transformed_flag(get_transfomed_flag());
  return copy.release();
}
