#ifndef ZOR_NN_NODE_H
#define ZOR_NN_NODE_H

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "npu_export.h"
#include "zor_nn_enums.h"

class zor_nn_port_base;
class zor_nn_prop_container;

// Maps the ports of a node to the matching ports of its copy.
typedef std::map<zor_nn_port_base*, zor_nn_port_base*> zor_nn_port_map;

// One vertex of a compiler graph.
class NPU_EXPORT zor_nn_node {
 public:
  virtual ~zor_nn_node() {}

  virtual zor_nn_node_type type() const = 0;
  virtual zor_nn_op_type op_type() const = 0;
  virtual unsigned int version() const = 0;
  virtual unsigned int set_name(const std::string& name) = 0;
  virtual const std::string& name() const = 0;
  virtual unsigned int set_id(unsigned int id) = 0;
  virtual unsigned int id() const = 0;
  // Port i of a direction, or null; kinds with on-demand ports create missing ones.
  virtual zor_nn_port_base* port(zor_nn_port_type type, int i) = 0;
  virtual int port_count(zor_nn_port_type type) const = 0;
  virtual zor_nn_prop_container& prop_container() = 0;
  virtual unsigned int get_children(std::vector<zor_nn_node*>& nodes) const = 0;
  virtual unsigned int get_parents(std::vector<zor_nn_node*>& nodes) const = 0;
  virtual unsigned int init() = 0;
  // A node of the same kind sharing this node's output data; null on failure.
  virtual zor_nn_node* clone(zor_nn_port_map* port_map) = 0;
  virtual unsigned int serialize(std::ostream& os) = 0;
  virtual unsigned int deserialize(std::istream& is) = 0;
  virtual unsigned int dump(std::ostream& os) = 0;
};

#endif
