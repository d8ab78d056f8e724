/*
 * Configures the generic node as an RNN with one tanh activation.
 */
#include "zor_nn_node_rnn.h"

zor_nn_node_rnn::zor_nn_node_rnn() : zor_nn_node_generic(ZOR_NN_OP_RNN, 5, 1) {
  setup_recurrent(RECURRENT_INPUT_NAMES, {ZOR_NN_ACTIVATION_TANH});
}

zor_nn_node_rnn::~zor_nn_node_rnn() {}
