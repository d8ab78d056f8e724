/*
 * A constant-data node: no inputs, and one member output port that init() puts in the port list.
 */
#include "zor_nn_node_const.h"

#include "zor_nn_status.h"

zor_nn_node_const::zor_nn_node_const()
    : zor_nn_node_base(ZOR_NN_NODE_CONSTANT_DATA, ZOR_NN_OP_NOP),
      mOutput(ZOR_NN_PORT_OUTPUT, this) {}

zor_nn_node_const::~zor_nn_node_const() {}

unsigned int zor_nn_node_const::init() {
  mOutputs.push_back(&mOutput);
  return ZOR_NN_OK;
}
