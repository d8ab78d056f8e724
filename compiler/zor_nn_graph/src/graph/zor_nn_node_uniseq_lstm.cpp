/*
 * Configures the generic node as a sequence LSTM with 20 named inputs and the same activation
 * order as the plain LSTM node.
 */
#include "zor_nn_node_uniseq_lstm.h"

namespace {

// The array length matches the 20 passed to the base constructor; a name added here needs both
// changed.
const char* const kInputNames[20] = {
    "input",
    "weight_input",
    "weight_forget",
    "weight_cell",
    "weight_output",
    "recur_weight_input",
    "recur_weight_forget",
    "recur_weight_cell",
    "recur_weight_output",
    "peephole_weight_input",
    "peephole_weight_forget",
    "peephole_weight_output",
    "bias_input",
    "bias_forget",
    "bias_cell",
    "bias_output",
    "proj_weight",
    "proj_bias",
    "activation_state",
    "cell_state",
};

}  // namespace

zor_nn_node_uniseq_lstm::zor_nn_node_uniseq_lstm()
    : zor_nn_node_generic(ZOR_NN_OP_UNISEQ_LSTM, 20, 1) {
  setup_recurrent(kInputNames, {ZOR_NN_ACTIVATION_SIGMOID, ZOR_NN_ACTIVATION_SIGMOID,
                                ZOR_NN_ACTIVATION_SIGMOID, ZOR_NN_ACTIVATION_TANH});
}

zor_nn_node_uniseq_lstm::~zor_nn_node_uniseq_lstm() {}
