#ifndef ZOR_NN_GRAPH_CHECK_H
#define ZOR_NN_GRAPH_CHECK_H

class zor_nn_graph_base;

// Shapes a model may state but no accelerator buffer can hold. The partitioner asks before it
// transforms its clone and the shape-inference stage after it has filled the placeholders, so
// that neither the transformations nor the kernel searches ever see such a tensor.
class zor_nn_graph_check {
 public:
  zor_nn_graph_check() = delete;

  // ZOR_NN_OK, or ZOR_NN_ERR_INVALID with an error line for the first tensor found with an extent
  // below 1, with more than 2^32 - 1 bytes, or serving as weights without data. With `placeholders`
  // an all-zero four-entry shape passes the extent test: an output still to be inferred.
  static unsigned int buildable(zor_nn_graph_base& graph, bool placeholders);
};

#endif
