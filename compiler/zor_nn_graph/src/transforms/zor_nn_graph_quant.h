#ifndef ZOR_NN_GRAPH_QUANT_H
#define ZOR_NN_GRAPH_QUANT_H

#include <cstdint>
#include <map>

#include "zor_nn_enums.h"
#include "zor_nn_graph_transform_base.h"
#include "zor_nn_quant.h"

// Group of an operation kind in the quantisation walk; bit values tested against the enable
// mask. Bit 4 also enables the graph inputs.
enum zor_nn_propagate_quant_config : uint32_t {
  ZOR_NN_PROPAGATE_QUANT_1 = 1,
  ZOR_NN_PROPAGATE_QUANT_2 = 2,
  ZOR_NN_PROPAGATE_QUANT_4 = 4,
};

// The operation kinds the pass touches, built at library load.
extern const std::map<zor_nn_op_type, zor_nn_propagate_quant_config> quant_propagation_map;

// Pass 15: walks the graph in topological order (the matcher is not used) and makes the tensors'
// quantisation consistent before lowering: missing records are filled from inputs, RELU and
// SOFTMAX get fixed ranges, concatenation inputs one common range, cubic activations a narrowed
// input range, element-wise multiplications scales that fit the accumulator, and a convolution's
// input scale is raised to bias scale over weight scale. The registry enables all groups.
class zor_nn_graph_quant : public zor_nn_graph_transform_base {
 public:
  explicit zor_nn_graph_quant(zor_nn_factory& factory);
  ~zor_nn_graph_quant() override;

  void enable_quant(unsigned int bits) { mEnabled |= bits; }

  int transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher, bool& changed) override;
  int propagate_op_node_quant(zor_nn_node_base& node, bool& changed);
  int propagate_input_node_quant(zor_nn_node_base& node, bool& changed);
  int adjust_input_quant(zor_nn_node_base& node);
  int handle_concat(zor_nn_node_base& node, zor_nn_quant& out, bool& changed);
  int handle_relu(zor_nn_quant& in, zor_nn_quant& out, bool& changed);
  int handle_cubic(zor_nn_node_base& node, zor_nn_quant& out, bool& changed);
  int handle_elementwise_mul(zor_nn_node_base& node, zor_nn_quant& out, bool& changed);

 private:
  uint32_t mEnabled = 0;
  zor_nn_graph_base* mGraph = nullptr;  // the graph of the running transform, for insertions
};

#endif
