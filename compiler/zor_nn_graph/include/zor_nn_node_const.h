#ifndef ZOR_NN_NODE_CONST_H
#define ZOR_NN_NODE_CONST_H

#include "npu_export.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"

// Constant data source: one output port and no properties of its own.
class NPU_EXPORT zor_nn_node_const : public zor_nn_node_base {
 public:
  zor_nn_node_const();
  ~zor_nn_node_const() override;

  unsigned int init() override;

 private:
  zor_nn_port_base mOutput;
};

#endif
