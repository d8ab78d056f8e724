#ifndef ZOR_NN_PORT_H
#define ZOR_NN_PORT_H

#include <iosfwd>
#include <string>

#include "npu_export.h"
#include "zor_nn_enums.h"

class zor_nn_tensor;
class zor_nn_node_base;
class zor_nn_port_base;

// An input or output connection point of a node, carrying one tensor.
class NPU_EXPORT zor_nn_port {
 public:
  virtual ~zor_nn_port() {}

  virtual zor_nn_port_type type() const = 0;
  virtual unsigned int set_name(const std::string& name) = 0;
  virtual const std::string& name() const = 0;
  // Takes a reference on the tensor and drops the one on the tensor held before; 5 for null.
  virtual unsigned int set_tensor(zor_nn_tensor* tensor) = 0;
  virtual zor_nn_tensor* tensor() const = 0;
  virtual unsigned int set_owner(zor_nn_node_base* owner) = 0;
  virtual zor_nn_node_base* owner() const = 0;
  virtual unsigned int add_pair_port(zor_nn_port_base* port) = 0;
  virtual unsigned int remove_pair_port(zor_nn_port_base* port) = 0;
  virtual zor_nn_port_base* pair_port(int i) const = 0;
  virtual int pair_count() const = 0;
  virtual unsigned int serialize(std::ostream& os) = 0;
  virtual unsigned int deserialize(std::istream& is) = 0;
};

#endif
