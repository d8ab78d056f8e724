/*
 * Builds an op node with two inputs and one output. init() pushes mInput before mAux, so the port
 * named "aux" is second.
 */
#include "zor_nn_node_one_aux.h"

#include "zor_nn_status.h"

zor_nn_node_one_aux::zor_nn_node_one_aux(zor_nn_op_type op)
    : zor_nn_node_base(ZOR_NN_NODE_OP, op),
      mInput(ZOR_NN_PORT_INPUT, this),
      mOutput(ZOR_NN_PORT_OUTPUT, this),
      mAux(ZOR_NN_PORT_INPUT, this) {
  mAux.set_name("aux");
}

zor_nn_node_one_aux::~zor_nn_node_one_aux() {}

unsigned int zor_nn_node_one_aux::init() {
  mInputs.push_back(&mInput);
  mInputs.push_back(&mAux);
  mOutputs.push_back(&mOutput);
  return ZOR_NN_OK;
}
