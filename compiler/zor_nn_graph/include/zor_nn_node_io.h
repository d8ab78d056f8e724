/*
 * Represents either end of a graph with one class and a single port, whose direction is settled at
 * construction.
 */
#ifndef ZOR_NN_NODE_IO_H
#define ZOR_NN_NODE_IO_H

#include <cstdint>

#include "npu_export.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_prop_container_base.h"

// Graph input (one output port) or graph output (one input port).
class NPU_EXPORT zor_nn_node_io : public zor_nn_node_base {
 public:
  // The flag names the node's role, not the port's direction: true makes a graph input, whose port
  // is an output.
  explicit zor_nn_node_io(bool is_input);
  ~zor_nn_node_io() override;

  zor_nn_prop_container& prop_container() override { return mProps; }
  unsigned int init() override;

  virtual unsigned int set_buffer_id(unsigned int id);
  virtual unsigned int get_buffer_id() const { return mBufferId; }
  virtual unsigned int set_batch_num(unsigned int n);
  virtual unsigned int get_batch_num() const { return mBatchNum; }

 private:
  zor_nn_port_base mPort;
  zor_nn_prop_container_base mProps;
  // Reads as 0 until set_buffer_id stores another value.
  uint32_t mBufferId = 0;
  // Starts at 1, so an unconfigured node stands for a single batch.
  uint32_t mBatchNum = 1;
};

#endif
