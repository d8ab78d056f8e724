/*
 * Describes an op node with one input and one output port, held by value with its properties so
 * that they live exactly as long as the node.
 */
#ifndef ZOR_NN_NODE_ACTIVATION_H
#define ZOR_NN_NODE_ACTIVATION_H

#include "npu_export.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_prop_container_base.h"

class NPU_EXPORT zor_nn_node_activation : public zor_nn_node_base {
 public:
  explicit zor_nn_node_activation(zor_nn_op_type op);
  ~zor_nn_node_activation() override;

  zor_nn_prop_container& prop_container() override { return mProps; }
  unsigned int init() override;
  /* Acts on the same container that prop_container() returns. */
  virtual void enable_property(zor_nn_op_prop prop) { mProps.enable_property(prop); }

 private:
  zor_nn_port_base mInput;
  zor_nn_port_base mOutput;
  zor_nn_prop_container_base mProps;
};

#endif
