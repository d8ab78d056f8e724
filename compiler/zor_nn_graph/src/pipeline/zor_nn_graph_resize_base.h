#ifndef ZOR_NN_GRAPH_RESIZE_BASE_H
#define ZOR_NN_GRAPH_RESIZE_BASE_H

#include "npu_export.h"
#include "zor_nn_graph_resize.h"

class zor_nn_node_base;

// The graph resize over a top-down topological order. Holds no state: the input shapes that the
// scaling, reshape and channel-shuffle rules need from before the resize are recorded at the
// start of each call. Each handler writes only the node's output 0 shape (the deconvolution
// also its padding property) and returns a status; R is the node's input shape before the
// resize.
class NPU_EXPORT zor_nn_graph_resize_base : public zor_nn_graph_resize {
 public:
  zor_nn_graph_resize_base();
  ~zor_nn_graph_resize_base() override;

  unsigned int graph_resize(const zor_nn_graph* graph, zor_nn_resize_param* param) override;

  // Input, output and NOP op nodes; `shape` is the requested input shape.
  unsigned int handle_nop(zor_nn_node_base& node, const zor_nn_tensor_shape& shape);
  unsigned int handle_batchnorm(zor_nn_node_base& node);
  unsigned int handle_deconvolution(zor_nn_node_base& node);
  unsigned int handle_reshape(zor_nn_node_base& node, const zor_nn_tensor_shape& R);
  unsigned int handle_scaling(zor_nn_node_base& node, const zor_nn_tensor_shape& R);
  unsigned int handle_argmax(zor_nn_node_base& node);
  unsigned int handle_pad(zor_nn_node_base& node);
  // DEPTH2SPACE and SPACE2DEPTH: one ratio, taken from the width, for both spatial dimensions.
  unsigned int handle_pixel_shuffle(zor_nn_node_base& node, const zor_nn_tensor_shape& R);
  unsigned int handle_space2depth(zor_nn_node_base& node, const zor_nn_tensor_shape& R);
  unsigned int handle_permute(zor_nn_node_base& node);
};

#endif
