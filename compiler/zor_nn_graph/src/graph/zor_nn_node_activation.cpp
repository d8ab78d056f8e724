/*
 * An operation node with one input and one output held as members. init() lists both ports, so it
 * must run once before they can be looked up.
 */
#include "zor_nn_node_activation.h"

#include "zor_nn_status.h"

zor_nn_node_activation::zor_nn_node_activation(zor_nn_op_type op)
    : zor_nn_node_base(ZOR_NN_NODE_OP, op),
      mInput(ZOR_NN_PORT_INPUT, this),
      mOutput(ZOR_NN_PORT_OUTPUT, this) {
  if (op == ZOR_NN_OP_LEAKYRELU) mProps.enable_property(ZOR_NN_PROP_LEAKYRELU_ALPHA);
}

zor_nn_node_activation::~zor_nn_node_activation() {}

unsigned int zor_nn_node_activation::init() {
  mInputs.push_back(&mInput);
  mOutputs.push_back(&mOutput);
  return ZOR_NN_OK;
}
