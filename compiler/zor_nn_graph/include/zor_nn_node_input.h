/*
 * Adds no state: port, buffer id and batch number come from zor_nn_node_io.
 */
#ifndef ZOR_NN_NODE_INPUT_H
#define ZOR_NN_NODE_INPUT_H

#include "npu_export.h"
#include "zor_nn_node_io.h"

class NPU_EXPORT zor_nn_node_input : public zor_nn_node_io {
 public:
  zor_nn_node_input();
  ~zor_nn_node_input() override;
};

#endif
