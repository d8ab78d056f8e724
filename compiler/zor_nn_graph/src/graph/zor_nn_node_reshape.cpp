/*
 * Builds a one-input, one-output node that enables the reshape property, without which set_reshape
 * would be refused; init() lists the ports.
 */
#include "zor_nn_node_reshape.h"

#include "zor_nn_status.h"

zor_nn_node_reshape::zor_nn_node_reshape()
    : zor_nn_node_base(ZOR_NN_NODE_OP, ZOR_NN_OP_RESHAPE),
      mInput(ZOR_NN_PORT_INPUT, this),
      mOutput(ZOR_NN_PORT_OUTPUT, this) {
  mProps.enable_property(ZOR_NN_PROP_RESHAPE);
}

zor_nn_node_reshape::~zor_nn_node_reshape() {}

unsigned int zor_nn_node_reshape::init() {
  mInputs.push_back(&mInput);
  mOutputs.push_back(&mOutput);
  return ZOR_NN_OK;
}
