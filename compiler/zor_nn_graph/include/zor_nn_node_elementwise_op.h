#ifndef ZOR_NN_NODE_ELEMENTWISE_OP_H
#define ZOR_NN_NODE_ELEMENTWISE_OP_H

#include <vector>

#include "npu_export.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_prop_container_base.h"

// Element-wise operation: one output port, input ports created when first asked for.
class NPU_EXPORT zor_nn_node_elementwise_op : public zor_nn_node_base {
 public:
  explicit zor_nn_node_elementwise_op(zor_nn_op_type op);
  ~zor_nn_node_elementwise_op() override;

  zor_nn_port_base* port(zor_nn_port_type type, int i) override;
  zor_nn_prop_container& prop_container() override { return mProps; }
  unsigned int init() override;
  // Destroys input port i; later ports move down. The caller removes its edges first.
  unsigned int remove_input_port(int i);

 private:
  std::vector<zor_nn_port_base*> mOwnedInputs;
  zor_nn_port_base mOutput;
  zor_nn_prop_container_base mProps;
};

#endif
