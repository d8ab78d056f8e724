#ifndef ZOR_NN_MACC_H
#define ZOR_NN_MACC_H

#include <cstdint>

#include "zor_nn_compile_info.h"

class zor_nn_node;
class zor_nn_graph_traverser_base;

// Counts the multiply-accumulate operations of every node of an order twice: from the logical
// shapes, and from the allocated extents of the storage layouts, so that the padding the
// accelerator's layouts add counts as work. The meta-data stage makes one on its stack over its
// record and calls analyze once with the compiler's node order.
class zor_nn_macc {
 public:
  explicit zor_nn_macc(zor_nn_macc_info& info);
  virtual ~zor_nn_macc();

  // Restarts the totals and appends one item per node, also for a node that fails (with the
  // counts its handler wrote). ZOR_NN_OK; ZOR_NN_ERR_INVALID for a null order or node, a missing
  // tensor, a shape that is not four-dimensional, or a stride or pooling vector under three
  // entries or a stride below 1; the walk stops at the first failure.
  unsigned int analyze(zor_nn_graph_traverser_base* order);

  // One per family of op types; each checks what it reads before writing either count.
  unsigned int handle_conv2d(zor_nn_node& node, uint64_t& count, uint64_t& hw_count);
  unsigned int handle_depthwise_conv2d(zor_nn_node& node, uint64_t& count, uint64_t& hw_count);
  unsigned int handle_deconv(zor_nn_node& node, uint64_t& count, uint64_t& hw_count);
  unsigned int handle_depthwise_deconv(zor_nn_node& node, uint64_t& count, uint64_t& hw_count);
  unsigned int handle_pool(zor_nn_node& node, uint64_t& count, uint64_t& hw_count);
  unsigned int handle_fully_connected(zor_nn_node& node, uint64_t& count, uint64_t& hw_count);
  unsigned int handle_elementwise_op(zor_nn_node& node, uint64_t& count, uint64_t& hw_count);
  // Nearest neighbour; four times that for bilinear; ZOR_NN_ERR_NOT_SUPPORTED (unscaled counts)
  // for any other op type.
  unsigned int handle_scaling(zor_nn_node& node, uint64_t& count, uint64_t& hw_count);
  unsigned int handle_batchnorm(zor_nn_node& node, uint64_t& count, uint64_t& hw_count);

 private:
  unsigned int count_node(zor_nn_node& node, uint64_t& count, uint64_t& hw_count);

  zor_nn_macc_info& mInfo;
};

#endif
