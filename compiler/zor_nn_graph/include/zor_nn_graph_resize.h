#ifndef ZOR_NN_GRAPH_RESIZE_H
#define ZOR_NN_GRAPH_RESIZE_H

#include "npu_export.h"
#include "zor_nn_tensor_layout.h"

class zor_nn_graph;

// What a resize asks for.
struct zor_nn_resize_param {
  zor_nn_tensor_shape shape;  // the new input shape, N, H, W, C; only H and W may differ
};

// Gives a built graph a new input height and width and carries them through the output shapes
// of every node; tensor data, quantisation and storage layouts are not touched. The driver's
// resize request makes one through the factory, calls graph_resize once with the graph rebuilt
// from the model blob and deletes it; on a non-zero status the graph is half resized and is
// discarded.
class NPU_EXPORT zor_nn_graph_resize {
 public:
  virtual ~zor_nn_graph_resize() {}

  // Statuses: ZOR_NN_OK every node resized; ZOR_NN_ERR_NOT_SUPPORTED an op kind or change that
  // cannot be resized; ZOR_NN_ERR_INVALID a null argument, a graph without topological order, or a
  // missing or inconsistent tensor, property or extent.
  virtual unsigned int graph_resize(const zor_nn_graph* graph, zor_nn_resize_param* param) = 0;
};

#endif
