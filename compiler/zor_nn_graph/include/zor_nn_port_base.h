/*
 * Stores what a port knows: its fixed type, its name, the node it belongs to, the ports it is
 * paired with and the one tensor it carries. The tensor is held by reference count, while the
 * owner and the paired ports are plain pointers.
 */
#ifndef ZOR_NN_PORT_BASE_H
#define ZOR_NN_PORT_BASE_H

#include <iosfwd>
#include <string>
#include <vector>

#include "npu_export.h"
#include "zor_nn_port.h"
#include "zor_nn_serializer.h"

// Ports have no model-file record of their own: the file names them by index.
class NPU_EXPORT zor_nn_port_base : public zor_nn_port, public zor_nn_serializer {
 public:
  zor_nn_port_base(zor_nn_port_type type, zor_nn_node_base* owner);
  // A copy takes a reference of its own on the tensor it carries.
  zor_nn_port_base(const zor_nn_port_base& other);
  zor_nn_port_base& operator=(const zor_nn_port_base&) = delete;
  ~zor_nn_port_base() override;

  zor_nn_port_type type() const override { return mType; }
  unsigned int set_name(const std::string& name) override;
  const std::string& name() const override { return mName; }
  unsigned int set_tensor(zor_nn_tensor* tensor) override;
  zor_nn_tensor* tensor() const override { return mTensor; }
  unsigned int set_owner(zor_nn_node_base* owner) override;
  zor_nn_node_base* owner() const override { return mOwner; }
  unsigned int add_pair_port(zor_nn_port_base* port) override;
  unsigned int remove_pair_port(zor_nn_port_base* port) override;
  zor_nn_port_base* pair_port(int i) const override;
  // Narrowed to int to match the index type of pair_port(), whose valid indices run from 0 to this
  // count minus one.
  int pair_count() const override { return static_cast<int>(mPairPorts.size()); }
  unsigned int serialize(std::ostream& os) override;
  unsigned int deserialize(std::istream& is) override;

 private:
  zor_nn_port_type mType;
  std::string mName;
  zor_nn_node_base* mOwner;
  std::vector<zor_nn_port_base*> mPairPorts;
  // Null until the first successful set_tensor(); since that call rejects null, it cannot empty
  // the port again.
  zor_nn_tensor* mTensor = nullptr;
};

#endif
