/*
 * Holds a reshape node's input port, output port and properties by value, so a reference taken
 * from prop_container() dangles once the node is destroyed.
 */
#ifndef ZOR_NN_NODE_RESHAPE_H
#define ZOR_NN_NODE_RESHAPE_H

#include "npu_export.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_prop_container_base.h"

class NPU_EXPORT zor_nn_node_reshape : public zor_nn_node_base {
 public:
  zor_nn_node_reshape();
  ~zor_nn_node_reshape() override;

  zor_nn_prop_container& prop_container() override { return mProps; }
  unsigned int init() override;

 private:
  zor_nn_port_base mInput;
  zor_nn_port_base mOutput;
  zor_nn_prop_container_base mProps;
};

#endif
