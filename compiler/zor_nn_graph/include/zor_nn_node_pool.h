/*
 * Holds a pooling node's two ports and its properties by value, so they live exactly as long as
 * the node.
 */
#ifndef ZOR_NN_NODE_POOL_H
#define ZOR_NN_NODE_POOL_H

#include "npu_export.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_prop_container_base.h"

// Pooling: one input, one output; INCLUDE_PADDING only for average pooling.
class NPU_EXPORT zor_nn_node_pool : public zor_nn_node_base {
 public:
  // The operator type comes from the caller, so one class serves several pooling kinds.
  explicit zor_nn_node_pool(zor_nn_op_type op);
  ~zor_nn_node_pool() override;

  zor_nn_prop_container& prop_container() override { return mProps; }
  unsigned int init() override;

 private:
  zor_nn_port_base mInput;
  zor_nn_port_base mOutput;
  zor_nn_prop_container_base mProps;
};

#endif
