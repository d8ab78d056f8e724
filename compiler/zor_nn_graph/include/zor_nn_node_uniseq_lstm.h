/*
 * Adds only a constructor and a destructor to the generic node, whose behaviour it otherwise
 * inherits.
 */
#ifndef ZOR_NN_NODE_UNISEQ_LSTM_H
#define ZOR_NN_NODE_UNISEQ_LSTM_H

#include "npu_export.h"
#include "zor_nn_node_generic.h"

class NPU_EXPORT zor_nn_node_uniseq_lstm : public zor_nn_node_generic {
 public:
  zor_nn_node_uniseq_lstm();
  ~zor_nn_node_uniseq_lstm() override;
};

#endif
