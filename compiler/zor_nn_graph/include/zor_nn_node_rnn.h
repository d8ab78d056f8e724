/*
 * Adds only a constructor and a destructor to zor_nn_node_generic, which supplies the rest.
 */
#ifndef ZOR_NN_NODE_RNN_H
#define ZOR_NN_NODE_RNN_H

#include "npu_export.h"
#include "zor_nn_node_generic.h"

class NPU_EXPORT zor_nn_node_rnn : public zor_nn_node_generic {
 public:
  zor_nn_node_rnn();
  ~zor_nn_node_rnn() override;
};

#endif
