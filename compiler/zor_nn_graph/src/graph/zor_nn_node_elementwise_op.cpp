#include "zor_nn_node_elementwise_op.h"

#include <algorithm>
#include <memory>

#include "zor_nn_status.h"

zor_nn_node_elementwise_op::zor_nn_node_elementwise_op(zor_nn_op_type op)
    : zor_nn_node_base(ZOR_NN_NODE_OP, op), mOutput(ZOR_NN_PORT_OUTPUT, this) {
  mProps.enable_property(ZOR_NN_PROP_ELEMENTWISE_COEFFICIENT);
  mProps.enable_property(ZOR_NN_PROP_FUSED_ACTIVATION);
  mProps.enable_property(ZOR_NN_PROP_CUBIC_INPUT_RANGE);
  mProps.enable_property(ZOR_NN_PROP_LEAKYRELU_ALPHA);
}

zor_nn_node_elementwise_op::~zor_nn_node_elementwise_op() {
  for (zor_nn_port_base* p : mOwnedInputs) delete p;
}

unsigned int zor_nn_node_elementwise_op::init() {
  mOutputs.push_back(&mOutput);
  return ZOR_NN_OK;
}

zor_nn_port_base* zor_nn_node_elementwise_op::port(zor_nn_port_type type, int i) {
  if (type != ZOR_NN_PORT_INPUT || i < 0) return get_port(type, i);
  const size_t want = static_cast<size_t>(i) + 1;
  // Room in the port list first: a port kept but not listed would put the two lists out of step.
  // It grows by doubling, as push_back would: a record asking for its ports one by one must not
  // move the whole list for each.
  if (mInputs.capacity() < want) mInputs.reserve(std::max(want, 2 * mInputs.capacity()));
  while (mInputs.size() < want) {
    std::unique_ptr<zor_nn_port_base> p(new zor_nn_port_base(ZOR_NN_PORT_INPUT, this));
    mOwnedInputs.push_back(p.get());
    mInputs.push_back(p.release());
  }
  return get_port(type, i);
}

unsigned int zor_nn_node_elementwise_op::remove_input_port(int i) {
  if (i < 0 || static_cast<size_t>(i) >= mOwnedInputs.size()) return ZOR_NN_ERR_INVALID;
  delete mOwnedInputs[static_cast<size_t>(i)];
  mOwnedInputs.erase(mOwnedInputs.begin() + i);
  mInputs.erase(mInputs.begin() + i);
  return ZOR_NN_OK;
}
