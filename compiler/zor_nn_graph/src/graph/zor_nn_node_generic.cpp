/*
 * An operation node whose port counts are set at construction. Ports live in two vectors and
 * init() lists pointers to their elements, so those vectors must not grow afterwards. Recurrent
 * nodes call setup_recurrent() before init(), which names only ports still unnamed.
 */
#include "zor_nn_node_generic.h"

#include <string>

#include "zor_nn_status.h"

zor_nn_node_generic::zor_nn_node_generic(zor_nn_op_type op) : zor_nn_node_generic(op, 1, 1) {}

zor_nn_node_generic::zor_nn_node_generic(zor_nn_op_type op, unsigned int n_in, unsigned int n_out)
    : zor_nn_node_base(ZOR_NN_NODE_OP, op),
      mInputPorts(n_in, zor_nn_port_base(ZOR_NN_PORT_INPUT, this)),
      mOutputPorts(n_out, zor_nn_port_base(ZOR_NN_PORT_OUTPUT, this)) {}

// Destroys the ports from last to first, outputs before inputs.
zor_nn_node_generic::~zor_nn_node_generic() {
  while (!mOutputPorts.empty()) mOutputPorts.pop_back();
  while (!mInputPorts.empty()) mInputPorts.pop_back();
}

const char* const zor_nn_node_generic::RECURRENT_INPUT_NAMES[5] = {
    "input", "weight_input", "weight_recurrent", "bias_input", "bias_recurrent"};

namespace {

// Registers the ports in order; unnamed ones become <prefix><n>, n counting only those.
void register_ports(std::vector<zor_nn_port_base>& ports, std::vector<zor_nn_port_base*>& list,
                    const char* prefix) {
  // Ports named "a", "" and "" with prefix Input end up as a, Input0 and Input1.
  unsigned int counter = 0;
  for (zor_nn_port_base& p : ports) {
    if (p.name().empty()) p.set_name(prefix + std::to_string(counter++));
    list.push_back(&p);
  }
}

}  // namespace

unsigned int zor_nn_node_generic::init() {
  register_ports(mInputPorts, mInputs, "Input");
  register_ports(mOutputPorts, mOutputs, "Output");
  return ZOR_NN_OK;
}

void zor_nn_node_generic::setup_recurrent(
    const char* const* input_names, std::initializer_list<zor_nn_fused_activation> activations) {
  // input_names must hold at least as many names as there are input ports.
  for (size_t i = 0; i < mInputPorts.size(); ++i) mInputPorts[i].set_name(input_names[i]);
  for (zor_nn_port_base& p : mOutputPorts) p.set_name("output");
  mProps.enable_property(ZOR_NN_PROP_RNN_CONFIG);
  zor_nn_rnn_config config;
  config.activations.assign(activations.begin(), activations.end());
  mProps.set_rnn_config(config);
}
