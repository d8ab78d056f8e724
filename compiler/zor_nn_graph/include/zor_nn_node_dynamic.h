/*
 * Suits operations whose number of ports is not known at construction: the port lists grow as
 * callers ask for indices.
 */
#ifndef ZOR_NN_NODE_DYNAMIC_H
#define ZOR_NN_NODE_DYNAMIC_H

#include <vector>

#include "npu_export.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_prop_container_base.h"
#include "zor_nn_status.h"

// An operation whose input and output ports are created when first asked for.
class NPU_EXPORT zor_nn_node_dynamic : public zor_nn_node_base {
 public:
  explicit zor_nn_node_dynamic(zor_nn_op_type op);
  ~zor_nn_node_dynamic() override;

  // Not a pure lookup: asking for an index that has no port yet changes the node. Use get_port to
  // probe without creating.
  zor_nn_port_base* port(zor_nn_port_type type, int i) override;
  zor_nn_prop_container& prop_container() override { return mProps; }
  // Nothing to prepare here, since ports come into being in port().
  unsigned int init() override { return ZOR_NN_OK; }
  virtual void enable_property(zor_nn_op_prop prop) { mProps.enable_property(prop); }

 private:
  std::vector<zor_nn_port_base*> mOwnedInputs;
  std::vector<zor_nn_port_base*> mOwnedOutputs;
  zor_nn_prop_container_base mProps;
};

#endif
