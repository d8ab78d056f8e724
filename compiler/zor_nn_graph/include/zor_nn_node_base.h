/*
 * Keeps what the node kinds have in common: type, name, ids and two sets of connections. The port
 * lists describe the node's data inputs and outputs, while the parent and child lists link whole
 * nodes. Derived kinds supply the port objects and may replace lookup, set-up and property access.
 */
#ifndef ZOR_NN_NODE_BASE_H
#define ZOR_NN_NODE_BASE_H

#include <cstdint>
#include <iosfwd>
#include <list>
#include <string>
#include <vector>

#include "npu_export.h"
#include "zor_nn_node.h"
#include "zor_nn_serializer.h"
#include "zor_nn_status.h"

// Identity, port lists, parent and child links of a node; the ports themselves and the property
// container belong to the node kind.
class NPU_EXPORT zor_nn_node_base : public zor_nn_node, public zor_nn_serializer {
 public:
  static constexpr unsigned int NODE_VERSION = 100;
  // Start value of both mId and mUniqueId; a real id must not use it, or the node would look
  // unnumbered.
  static constexpr unsigned int NO_ID = 0xFFFFFFFFu;

  zor_nn_node_base(zor_nn_node_type type, zor_nn_op_type op);
  ~zor_nn_node_base() override;

  // Copying is barred because the port lists and node links are raw pointers: a copy would refer
  // to the ports of the original. Use clone to duplicate a node.
  zor_nn_node_base(const zor_nn_node_base&) = delete;
  zor_nn_node_base& operator=(const zor_nn_node_base&) = delete;

  zor_nn_node_type type() const override { return mNodeType; }
  zor_nn_op_type op_type() const override { return mOpType; }
  unsigned int version() const override { return mVersion; }
  unsigned int set_name(const std::string& name) override;
  const std::string& name() const override { return mName; }
  unsigned int set_id(unsigned int id) override;
  unsigned int id() const override { return mId; }
  // Kinds with on-demand ports override this method, while get_port is not virtual and is const.
  // Call port() when a missing port should be created, and get_port() only to look one up.
  zor_nn_port_base* port(zor_nn_port_type type, int i) override { return get_port(type, i); }
  int port_count(zor_nn_port_type type) const override;
  // Inherited by kinds that hold no container, such as the constant node; the others override it
  // to return their own mProps.
  zor_nn_prop_container& prop_container() override;
  unsigned int get_children(std::vector<zor_nn_node*>& nodes) const override;
  unsigned int get_parents(std::vector<zor_nn_node*>& nodes) const override;
  unsigned int init() override { return ZOR_NN_OK; }
  zor_nn_node* clone(zor_nn_port_map* port_map) override;
  // The node's part of its model-file record, after node type and op type.
  unsigned int serialize(std::ostream& os) override;
  unsigned int deserialize(std::istream& is) override;
  unsigned int dump(std::ostream& os) override;

  void set_unique_id(unsigned int id) { mUniqueId = id; }
  unsigned int unique_id() const { return mUniqueId; }
  // Hands out the live list, not a copy. Editing it changes this node's side only, so the matching
  // entry in the other node's children() needs the same change.
  std::list<zor_nn_node_base*>& parents() { return mParents; }
  std::list<zor_nn_node_base*>& children() { return mChildren; }
  unsigned int add_parent(zor_nn_node_base* node);
  unsigned int add_child(zor_nn_node_base* node);
  unsigned int remove_parent(zor_nn_node_base* node);
  unsigned int remove_child(zor_nn_node_base* node);
  zor_nn_port_base* get_port(zor_nn_port_type type, int i) const;
  int get_port_index(zor_nn_port_base& port, zor_nn_port_type type) const;
  // Appends n new ports of the direction, owned by the caller's list, with this node as owner.
  unsigned int create_ports(std::vector<zor_nn_port_base*>& list, zor_nn_port_type type, int n);
  bool has_node_in_children(zor_nn_node_type type) const;
  // Appends without looking for duplicates, so a repeated id is kept twice, in call order.
  void append_combined_id(unsigned int id) { mCombinedIds.push_back(id); }
  const std::vector<unsigned int>& combined_ids() const { return mCombinedIds; }
  // Converts the tensors of the output ports to other bit widths.
  unsigned int convert(unsigned int mode);

 protected:
  std::vector<zor_nn_port_base*>* port_list(zor_nn_port_type type);
  const std::vector<zor_nn_port_base*>* port_list(zor_nn_port_type type) const;

  // Addresses only: the ports are members of the derived kind or sit in a list it owns. A listed
  // port must therefore not move or be destroyed while the node is still in use.
  std::vector<zor_nn_port_base*> mInputs;
  std::vector<zor_nn_port_base*> mOutputs;

 private:
  unsigned int deserialize_ports(std::istream& is, zor_nn_port_type type, uint64_t limit);
  void dump_properties(std::ostream& os);

  zor_nn_node_type mNodeType;
  zor_nn_op_type mOpType;
  unsigned int mVersion = NODE_VERSION;
  std::string mName;
  unsigned int mId = NO_ID;
  unsigned int mUniqueId = NO_ID;
  std::list<zor_nn_node_base*> mParents;
  std::list<zor_nn_node_base*> mChildren;
  std::vector<unsigned int> mCombinedIds;
};

#endif
