#ifndef ZOR_NN_GRAPH_RESIZE_UTIL_H
#define ZOR_NN_GRAPH_RESIZE_UTIL_H

class zor_nn_node_base;

// Output-shape rules per operation, used by shape inference and by the graph input resize. Each
// writes only output 0's shape. ZOR_NN_ERR_INVALID for a missing tensor, a shape that is not four
// entries, an axis outside 0..3, a stride, window or dilation vector under three entries or below
// 1, or a result outside 1..INT_MAX; ZOR_NN_ERR_NOT_SUPPORTED for a padding type without rule.
class zor_nn_graph_resize_util {
 public:
  zor_nn_graph_resize_util() = delete;

  static unsigned int prop_input(zor_nn_node_base& node);
  static unsigned int handle_elewise(zor_nn_node_base& node);
  static unsigned int handle_concat(zor_nn_node_base& node);
  static unsigned int handle_reshape(zor_nn_node_base& node);
  static unsigned int handle_pooling(zor_nn_node_base& node);
  static unsigned int handle_conv(zor_nn_node_base& node);
};

#endif
