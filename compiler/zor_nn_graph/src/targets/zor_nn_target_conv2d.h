#ifndef ZOR_NN_TARGET_CONV2D_H
#define ZOR_NN_TARGET_CONV2D_H

#include "npu_export.h"
#include "zor_nn_target_base.h"

class zor_nn_node;
class zor_nn_node_base;

// Lowering of CONV2D and FULLY_CONNECTED nodes. The static predicates answer the graph
// transformations and the partitioner before any target exists; they only read the graph.
class NPU_EXPORT zor_nn_target_conv2d : public zor_nn_target_base {
 public:
  // Whether the lowering will put the node on the txtn convolution kernel (the kernel that reads
  // a few-channel graph input in image-major order). False for other op kinds and when the
  // weight or output tensor is missing or not four-dimensional.
  static bool will_use_txtn_kernel(zor_nn_node_base& node);
  // Whether the producer of input 0 feeds more than one node.
  static bool parent_has_multiple_consumer(zor_nn_node_base& node);
  // Unit dilation, weights whose extent exceeds the input's by at most the DMA padding limit,
  // at most one group and weights that fit TCM 0.
  static bool is_supported_conv(zor_nn_node& node);
  // Unit vertical and horizontal dilation and weights that fit TCM 0.
  static bool is_supported_fully_connected(zor_nn_node& node);
};

#endif
