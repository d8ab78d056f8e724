#ifndef ZOR_NN_GRAPH_INSERT_CROP_H
#define ZOR_NN_GRAPH_INSERT_CROP_H

#include "zor_nn_graph_transform_base.h"

// Pass 20: a deconvolution or bilinear resize that computes more than its output tensor holds gets
// a 1x1 max pool behind it when it feeds a concatenation, an element-wise node or a graph output,
// so that the cropped tensor has a producer of its own.
class zor_nn_graph_insert_crop : public zor_nn_graph_transform_base {
 public:
  explicit zor_nn_graph_insert_crop(zor_nn_factory& factory);
  ~zor_nn_graph_insert_crop() override;

  int transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher, bool& changed) override;
  int transform_subgraph(zor_nn_sub_graph& sub, zor_nn_graph_base& graph, bool& changed);
};

#endif
