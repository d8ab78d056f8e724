/*
 * Gives graph inputs and outputs one shared node with a single port that faces the graph: an input
 * node feeds it through an output port, an output node drains it through an input port. The
 * constructor only builds mPort; init() lists it.
 */
#include "zor_nn_node_io.h"

#include "zor_nn_status.h"

zor_nn_node_io::zor_nn_node_io(bool is_input)
    : zor_nn_node_base(is_input ? ZOR_NN_NODE_INPUT : ZOR_NN_NODE_OUTPUT, ZOR_NN_OP_NOP),
      mPort(is_input ? ZOR_NN_PORT_OUTPUT : ZOR_NN_PORT_INPUT, this) {
  mProps.enable_property(ZOR_NN_PROP_IO);
}

zor_nn_node_io::~zor_nn_node_io() {}

unsigned int zor_nn_node_io::init() {
  if (type() == ZOR_NN_NODE_INPUT) {
    mOutputs.push_back(&mPort);
    return ZOR_NN_OK;
  }
  if (type() == ZOR_NN_NODE_OUTPUT) {
    mInputs.push_back(&mPort);
    return ZOR_NN_OK;
  }
  return ZOR_NN_ERR_INVALID;
}

unsigned int zor_nn_node_io::set_buffer_id(unsigned int id) {
  mBufferId = id;
  return ZOR_NN_OK;
}

unsigned int zor_nn_node_io::set_batch_num(unsigned int n) {
  mBatchNum = n;
  return ZOR_NN_OK;
}
