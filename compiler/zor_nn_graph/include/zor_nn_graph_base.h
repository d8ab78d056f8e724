/*
 * Holds one network as lists of owned nodes, kept by node type and by operation, and moves it to
 * and from a model file. Writing first gathers nodes, tensors, edges and port numbers into a
 * zor_nn_graph_flat, which feeds the header, node, tensor and edge steps; the metadata ends the
 * file. Reading has matching steps that share one list of ports, since a file cannot hold
 * pointers. Lookup by id or name uses two maps kept beside the lists.
 */
#ifndef ZOR_NN_GRAPH_BASE_H
#define ZOR_NN_GRAPH_BASE_H

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "npu_export.h"
#include "zor_nn_graph.h"
#include "zor_nn_graph_meta.h"
#include "zor_nn_lut.h"
#include "zor_nn_serializer.h"

class zor_nn_node_base;
class zor_nn_tensor;
class zor_nn_lut_base;

// Emptied slots count in size(), so it is no node count, and an entry is tested for null before
// use.
typedef std::vector<zor_nn_node_base*> zor_nn_node_list;

// The writer's working record of a model file.
struct zor_nn_graph_flat {
  uint32_t version = 105;
  std::string name;
  // Borrowed pointers: the record owns nothing and goes stale once the graph changes.
  std::vector<zor_nn_node_base*> nodes;
  std::vector<zor_nn_tensor*> tensors;  // one per output port holding a tensor
  // Keyed by address, so walking this map can give a different order in each run.
  std::map<zor_nn_tensor*, std::vector<zor_nn_port_base*>> tensor_ports;
  std::vector<std::pair<zor_nn_port_base*, zor_nn_port_base*>> edges;
  std::map<zor_nn_port_base*, uint32_t> port_index;
  std::map<zor_nn_tensor*, bool> constant;  // produced by a constant or variable node
};

// Graph lists keep an empty slot where a node was removed; every walk skips empty slots.
class NPU_EXPORT zor_nn_graph_base : public zor_nn_graph, public zor_nn_serializer {
 public:
  static constexpr unsigned int GRAPH_VERSION = 105;
  static constexpr unsigned int NODE_TYPES = ZOR_NN_NODE_INVALID;
  static constexpr unsigned int OP_TYPES = ZOR_NN_OP_INVALID;

  zor_nn_graph_base();
  ~zor_nn_graph_base() override;
  // The graph deletes its nodes through raw pointers, so a memberwise copy would delete each one
  // twice; clone() makes the copy.
  zor_nn_graph_base(const zor_nn_graph_base&) = delete;
  zor_nn_graph_base& operator=(const zor_nn_graph_base&) = delete;

  unsigned int version() const override { return mVersion; }
  unsigned int set_name(const std::string& name) override;
  const std::string& name() const override { return mName; }
  unsigned int add_node(zor_nn_node* node) override;
  unsigned int remove_node(zor_nn_node* node) override;
  unsigned int add_edge(zor_nn_port_base* from, zor_nn_port_base* to) override;
  unsigned int remove_edge(zor_nn_port_base* from, zor_nn_port_base* to) override;
  unsigned int serialize(std::ostream& os) override;
  unsigned int serialize(std::ostream& os, bool with_data) override;
  unsigned int deserialize(std::istream& is) override;
  unsigned int get_input_nodes(std::vector<zor_nn_node*>& nodes) const override;
  unsigned int get_output_nodes(std::vector<zor_nn_node*>& nodes) const override;
  unsigned int set_zor_lut(zor_nn_lut& lut) override;
  unsigned int get_op_nodes(std::vector<zor_nn_node*>& nodes, zor_nn_op_type op) const override;
  zor_nn_node* get_node_by_id(unsigned int id) override;
  zor_nn_node* get_node_by_name(const std::string& name) override;
  unsigned int set_graph_output_ids(const std::vector<unsigned int>& ids) override;
  std::vector<unsigned int>& get_graph_output_ids() override;

  unsigned int init();
  // Deletes the nodes, so node pointers obtained earlier are dead afterwards.
  void clear();
  // A deep copy sharing tensor data and the lookup table; null on failure.
  zor_nn_graph_base* clone();
  unsigned int convert(unsigned int mode);
  zor_nn_lut_base* zor_lut(zor_nn_platform platform) const;
  unsigned int set_transformed_flag(bool flag);
  bool get_transfomed_flag() const;
  unsigned int get_constant_nodes(std::vector<zor_nn_node*>& nodes) const;
  unsigned int setup_id_to_node();
  unsigned int setup_name_to_node();

  zor_nn_graph_meta& meta() { return mMeta; }
  // The lists the traversers walk, indexed by node type and by op type.
  const std::vector<zor_nn_node_list>& node_lists() const { return mNodeLists; }
  const std::vector<zor_nn_node_list>& op_lists() const { return mOpLists; }

  // Model-file steps.
  unsigned int gather_info(zor_nn_graph_flat& flat);
  unsigned int gather_node_info(zor_nn_graph_flat& flat, zor_nn_node_base* node);
  unsigned int serialize_header(std::ostream& os, const zor_nn_graph_flat& flat);
  unsigned int serialize_nodes(std::ostream& os, const zor_nn_graph_flat& flat);
  // The only writing step that takes with_data; the others write the same either way.
  unsigned int serialize_tensors(std::ostream& os, zor_nn_graph_flat& flat, bool with_data);
  unsigned int serialize_edges(std::ostream& os, zor_nn_graph_flat& flat);
  unsigned int serialize_meta(std::ostream& os);
  // Has to come first: the layout of the metadata record depends on the graph version.
  unsigned int deserialize_header(std::istream& is);
  // Runs before the tensor and edge steps, which find their ports in this list.
  unsigned int deserialize_nodes(std::istream& is, std::vector<zor_nn_port_base*>& ports);
  unsigned int deserialize_tensors(std::istream& is, std::vector<zor_nn_port_base*>& ports);
  unsigned int deserialize_edges(std::istream& is, std::vector<zor_nn_port_base*>& ports);
  unsigned int deserialize_meta(std::istream& is);

 private:
  zor_nn_node_list* list_of(const zor_nn_node_base* node);
  unsigned int check_edge(zor_nn_port_base* from, zor_nn_port_base* to) const;
  unsigned int append_list(std::vector<zor_nn_node*>& nodes, const zor_nn_node_list& list) const;
  unsigned int deserialize_node(std::istream& is, std::vector<zor_nn_port_base*>& ports);
  unsigned int deserialize_tensor(std::istream& is, std::vector<zor_nn_port_base*>& ports);

  unsigned int mVersion = GRAPH_VERSION;
  std::string mName;
  // A node's index stays valid because removal empties its slot. Erasing slot 1 of 4 instead would
  // shift slots 2 and 3 down and make their entries in mNodeIndex wrong.
  std::vector<zor_nn_node_list> mNodeLists;
  std::vector<zor_nn_node_list> mOpLists;
  // Keyed by the interface pointer: a removed node is looked up without touching it.
  std::map<const zor_nn_node*, int32_t> mNodeIndex;
  zor_nn_graph_meta mMeta;
  std::unordered_map<uint32_t, zor_nn_node_base*> mIdMap;
  // One node per name: of two nodes with the same name, only one can be found here.
  std::unordered_map<std::string, zor_nn_node_base*> mNameMap;
};

#endif
