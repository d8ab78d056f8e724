/*
 * Lets one class serve the whole convolution family, with the op given at construction telling the
 * members apart. Weight and bias are ports like the data input, so they are reached as tensors,
 * not as properties.
 */
#ifndef ZOR_NN_NODE_CONV2D_H
#define ZOR_NN_NODE_CONV2D_H

#include "npu_export.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_prop_container_base.h"

// Convolution family: input, output, "Weight" and "Bias" ports.
class NPU_EXPORT zor_nn_node_conv2d : public zor_nn_node_base {
 public:
  explicit zor_nn_node_conv2d(zor_nn_op_type op);
  ~zor_nn_node_conv2d() override;

  zor_nn_prop_container& prop_container() override { return mProps; }
  unsigned int init() override;

 private:
  zor_nn_port_base mInput;
  zor_nn_port_base mOutput;
  zor_nn_port_base mWeight;
  zor_nn_port_base mBias;
  zor_nn_prop_container_base mProps;
};

#endif
