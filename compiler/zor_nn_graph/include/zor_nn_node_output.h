/*
 * Adds only a constructor and a destructor to zor_nn_node_io, which supplies the rest.
 */
#ifndef ZOR_NN_NODE_OUTPUT_H
#define ZOR_NN_NODE_OUTPUT_H

#include "npu_export.h"
#include "zor_nn_node_io.h"

class NPU_EXPORT zor_nn_node_output : public zor_nn_node_io {
 public:
  zor_nn_node_output();
  ~zor_nn_node_output() override;
};

#endif
