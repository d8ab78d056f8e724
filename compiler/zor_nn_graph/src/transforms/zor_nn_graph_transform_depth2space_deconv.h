#ifndef ZOR_NN_GRAPH_TRANSFORM_DEPTH2SPACE_DECONV_H
#define ZOR_NN_GRAPH_TRANSFORM_DEPTH2SPACE_DECONV_H

#include "zor_nn_graph_transform_base.h"
#include "zor_nn_prop_types.h"
#include "zor_nn_tensor_layout.h"

// Replaces a stride-1 CONV2D followed by a DEPTH2SPACE of block s by the equivalent DECONV of
// stride s, whose kernel is the convolution kernel scattered into an s-times larger, flipped one.
// The transformation stage constructs it and calls transform() once per compilation.
class NPU_EXPORT zor_nn_graph_transform_depth2space_deconv : public zor_nn_graph_transform_base {
 public:
  explicit zor_nn_graph_transform_depth2space_deconv(zor_nn_factory& factory);
  int transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher, bool& changed) override;
  int transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base& graph);

  // Float data all within 1.1920929e-7 of zero (or under four bytes), integer data all 0 with
  // every offset 0.
  static bool is_zero_bias(const zor_nn_tensor& bias);
  static int get_original_padding(const zor_nn_padding& padding, int in_w, int in_h, int k_w,
                                  int k_h, int out_w, int out_h, int stride_w, int stride_h,
                                  int& pad_w, int& pad_h);
  // Weights (kind 1) or bias (kind 2) constant of node, like model but of the given shape,
  // channel-major.
  int create_deconv_wb_node(zor_nn_graph_base& graph, zor_nn_node_base& node, zor_nn_tensor& model,
                            zor_nn_tensor_shape& shape, int kind);
  int generate_deconv_weights_data(zor_nn_node_base& deconv, zor_nn_tensor& conv_weights, int s);
  int generate_deconv_bias_data(zor_nn_node_base& deconv);

 private:
  // The block size when the pair is a deconvolution in disguise, else 0; reads only.
  static int block_size(zor_nn_node_base& conv, zor_nn_node_base& d2s);
};

#endif
