/*
 * Sets up convolution nodes with three fixed inputs and one output. The constructor enables the
 * properties and sets defaults; init() then lists the ports.
 */
#include "zor_nn_node_conv2d.h"

#include "zor_nn_status.h"

zor_nn_node_conv2d::zor_nn_node_conv2d(zor_nn_op_type op)
    : zor_nn_node_base(ZOR_NN_NODE_OP, op),
      mInput(ZOR_NN_PORT_INPUT, this),
      mOutput(ZOR_NN_PORT_OUTPUT, this),
      mWeight(ZOR_NN_PORT_INPUT, this),
      mBias(ZOR_NN_PORT_INPUT, this) {
  mWeight.set_name("Weight");
  mBias.set_name("Bias");
  mProps.enable_property(ZOR_NN_PROP_STRIDE);
  mProps.enable_property(ZOR_NN_PROP_PADDING);
  mProps.enable_property(ZOR_NN_PROP_FUSED_ACTIVATION);
  mProps.enable_property(ZOR_NN_PROP_DILATION);
  mProps.enable_property(ZOR_NN_PROP_CUBIC_INPUT_RANGE);
  mProps.enable_property(ZOR_NN_PROP_LEAKYRELU_ALPHA);
  // Group and channel multiplier exclude each other: a depthwise node gets multiplier 1 and no
  // group, the two ops tested here get group 1.
  if (op == ZOR_NN_OP_CONV2D || op == ZOR_NN_OP_DECONV) {
    mProps.enable_property(ZOR_NN_PROP_GROUP);
    mProps.set_group(1);
  }
  if (op == ZOR_NN_OP_DEPTHWISE_CONV2D) {
    mProps.enable_property(ZOR_NN_PROP_CHANNEL_MULTIPLIER);
    mProps.set_channel_multiplier(1);
  }
  mProps.set_dilation(zor_nn_dims_info{1, 1, 1, 1});
}

zor_nn_node_conv2d::~zor_nn_node_conv2d() {}

unsigned int zor_nn_node_conv2d::init() {
  // This order fixes the indices: input 0, weight 1, bias 2.
  mInputs.push_back(&mInput);
  mInputs.push_back(&mWeight);
  mInputs.push_back(&mBias);
  mOutputs.push_back(&mOutput);
  return ZOR_NN_OK;
}
