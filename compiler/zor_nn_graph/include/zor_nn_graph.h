#ifndef ZOR_NN_GRAPH_H
#define ZOR_NN_GRAPH_H

#include <iosfwd>
#include <string>
#include <vector>

#include "npu_export.h"
#include "zor_nn_enums.h"

class zor_nn_node;
class zor_nn_port_base;
class zor_nn_lut;

// One network: nodes by kind, the edges between their ports, metadata, and its model file.
// Statuses: ZOR_NN_OK success, ZOR_NN_ERR_NOT_SUPPORTED not supported (a newer model file),
// ZOR_NN_ERR_STREAM stream failure, 4 a port of the wrong direction for an edge or bytes after a
// model file, ZOR_NN_ERR_INVALID invalid argument or data.
class NPU_EXPORT zor_nn_graph {
 public:
  virtual ~zor_nn_graph() {}

  virtual unsigned int version() const = 0;
  virtual unsigned int set_name(const std::string& name) = 0;
  virtual const std::string& name() const = 0;
  // The graph owns an added node and deletes it on removal, clearing and destruction.
  virtual unsigned int add_node(zor_nn_node* node) = 0;
  virtual unsigned int remove_node(zor_nn_node* node) = 0;
  virtual unsigned int add_edge(zor_nn_port_base* from, zor_nn_port_base* to) = 0;
  virtual unsigned int remove_edge(zor_nn_port_base* from, zor_nn_port_base* to) = 0;
  virtual unsigned int serialize(std::ostream& os) = 0;
  virtual unsigned int serialize(std::ostream& os, bool with_data) = 0;
  virtual unsigned int deserialize(std::istream& is) = 0;
  // The list getters append to the caller's list.
  virtual unsigned int get_input_nodes(std::vector<zor_nn_node*>& nodes) const = 0;
  virtual unsigned int get_output_nodes(std::vector<zor_nn_node*>& nodes) const = 0;
  virtual unsigned int set_zor_lut(zor_nn_lut& lut) = 0;
  virtual unsigned int get_op_nodes(std::vector<zor_nn_node*>& nodes, zor_nn_op_type op) const = 0;
  // Operation nodes only.
  virtual zor_nn_node* get_node_by_id(unsigned int id) = 0;
  virtual zor_nn_node* get_node_by_name(const std::string& name) = 0;
  virtual unsigned int set_graph_output_ids(const std::vector<unsigned int>& ids) = 0;
  virtual std::vector<unsigned int>& get_graph_output_ids() = 0;
};

#endif
