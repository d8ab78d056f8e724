#ifndef ZOR_NN_GRAPH_TRANSFORM_HELPER_H
#define ZOR_NN_GRAPH_TRANSFORM_HELPER_H

#include <vector>

#include "npu_export.h"
#include "zor_nn_enums.h"
#include "zor_nn_quant.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor_layout.h"

class zor_nn_factory;
class zor_nn_graph_base;
class zor_nn_node_base;
class zor_nn_port_base;
class zor_nn_tensor;

// Builds the small nodes passes insert: a 1x1 max pool that copies a tensor, and a 1x1 convolution
// with generated weights and zero bias that copies and re-packs channels. A pass makes one on the
// stack over its factory inside transform_subgraph. Every node made is added to the graph at once
// (id 0xFFFFFFFF) and stays there when a later step fails. Statuses: ZOR_NN_ERR_ALLOC the factory
// failed, ZOR_NN_ERR_NOT_SUPPORTED a constant for an unsupported data type, ZOR_NN_ERR_INVALID a
// missing port, peer, owner or tensor, a bad shape or kind; graph edge statuses are passed on.
class NPU_EXPORT zor_nn_graph_transform_helper {
 public:
  explicit zor_nn_graph_transform_helper(zor_nn_factory& factory);
  virtual ~zor_nn_graph_transform_helper();

  // Null on failure.
  zor_nn_node_base* create_pool_node(zor_nn_graph_base& graph, zor_nn_data_type type,
                                     const zor_nn_tensor_shape& shape, const zor_nn_quant& quant);
  // Moves every consumer of the output port behind a new pool.
  int insert_1x1_maxpool_after(zor_nn_graph_base& graph, zor_nn_port_base& out);
  // Puts a new pool between the input port and its producer.
  int insert_1x1_maxpool(zor_nn_graph_base& graph, zor_nn_port_base& in);
  // kind 1: "Weights" on input 1, kind 2: "Bias" on input 2; storage left uninitialised.
  int create_const_node(zor_nn_graph_base& graph, zor_nn_node_base& target,
                        zor_nn_tensor_shape& shape, int kind);
  // Identity-like weights; each group's fourth entry is its channel count.
  int generate_weights_data(zor_nn_node_base& conv, std::vector<std::vector<int>>& groups);
  int generate_bias_data(zor_nn_node_base& conv);
  int insert_1x1_conv2d(zor_nn_graph_base& graph, zor_nn_node_base& producer,
                        std::vector<zor_nn_port_base*>& consumers,
                        std::vector<std::vector<int>>& groups, int out_channels, int in_channels);
  // Consumers chosen by node: all of the producer's when consumer is null.
  int insert_1x1_conv2d(zor_nn_graph_base& graph, zor_nn_node_base& producer,
                        zor_nn_node_base* consumer, std::vector<std::vector<int>>& groups,
                        int out_channels, int in_channels);

 private:
  // A new pool with a tensor like t; its two ports.
  int pool_copying(zor_nn_graph_base& graph, zor_nn_tensor* t, zor_nn_port_base*& in,
                   zor_nn_port_base*& out);

  zor_nn_factory& mFactory;
};

#endif
