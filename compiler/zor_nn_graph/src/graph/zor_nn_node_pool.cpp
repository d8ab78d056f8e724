/*
 * Builds a pooling node with one input and one output. The constructor enables the properties its
 * container will accept, and init() lists the two ports.
 */
#include "zor_nn_node_pool.h"

#include "zor_nn_status.h"

zor_nn_node_pool::zor_nn_node_pool(zor_nn_op_type op)
    : zor_nn_node_base(ZOR_NN_NODE_OP, op),
      mInput(ZOR_NN_PORT_INPUT, this),
      mOutput(ZOR_NN_PORT_OUTPUT, this) {
  mProps.enable_property(ZOR_NN_PROP_STRIDE);
  mProps.enable_property(ZOR_NN_PROP_PADDING);
  mProps.enable_property(ZOR_NN_PROP_POOLING_SIZE);
  mProps.enable_property(ZOR_NN_PROP_FUSED_ACTIVATION);
  // For other pooling ops set_include_padding keeps answering ZOR_NN_ERR_NOT_SUPPORTED.
  if (op == ZOR_NN_OP_AVGPOOL) mProps.enable_property(ZOR_NN_PROP_INCLUDE_PADDING);
  mProps.enable_property(ZOR_NN_PROP_CUBIC_INPUT_RANGE);
  mProps.enable_property(ZOR_NN_PROP_LEAKYRELU_ALPHA);
}

zor_nn_node_pool::~zor_nn_node_pool() {}

unsigned int zor_nn_node_pool::init() {
  mInputs.push_back(&mInput);
  mOutputs.push_back(&mOutput);
  return ZOR_NN_OK;
}
