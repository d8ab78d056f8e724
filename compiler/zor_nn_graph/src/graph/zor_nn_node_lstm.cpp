/*
 * Configures the generic node as an LSTM, with three sigmoid activations followed by one tanh.
 */
#include "zor_nn_node_lstm.h"

zor_nn_node_lstm::zor_nn_node_lstm() : zor_nn_node_generic(ZOR_NN_OP_LSTM, 5, 1) {
  setup_recurrent(RECURRENT_INPUT_NAMES, {ZOR_NN_ACTIVATION_SIGMOID, ZOR_NN_ACTIVATION_SIGMOID,
                                          ZOR_NN_ACTIVATION_SIGMOID, ZOR_NN_ACTIVATION_TANH});
}

zor_nn_node_lstm::~zor_nn_node_lstm() {}
