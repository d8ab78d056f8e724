/*
 * Adds no state to the generic node, which holds the ports and properties.
 */
#ifndef ZOR_NN_NODE_GRU_H
#define ZOR_NN_NODE_GRU_H

#include "npu_export.h"
#include "zor_nn_node_generic.h"

class NPU_EXPORT zor_nn_node_gru : public zor_nn_node_generic {
 public:
  zor_nn_node_gru();
  ~zor_nn_node_gru() override;
};

#endif
