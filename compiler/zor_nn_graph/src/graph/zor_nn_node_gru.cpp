/*
 * A generic node with five inputs and one output, given the recurrent input names and three
 * activations.
 */
#include "zor_nn_node_gru.h"

zor_nn_node_gru::zor_nn_node_gru() : zor_nn_node_generic(ZOR_NN_OP_GRU, 5, 1) {
  setup_recurrent(RECURRENT_INPUT_NAMES,
                  {ZOR_NN_ACTIVATION_SIGMOID, ZOR_NN_ACTIVATION_SIGMOID, ZOR_NN_ACTIVATION_TANH});
}

zor_nn_node_gru::~zor_nn_node_gru() {}
