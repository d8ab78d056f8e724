#ifndef ZOR_NN_GRAPH_FOLD_QUANT_H
#define ZOR_NN_GRAPH_FOLD_QUANT_H

#include <vector>

#include "zor_nn_graph_transform_base.h"
#include "zor_nn_status.h"

class zor_nn_node;

// Pass 5: a convolution followed by a bias addition with a constant bias and a requantise or
// quantise (first pattern: with a quantise between convolution and bias addition) becomes one
// convolution carrying the bias and the output encoding.
class zor_nn_graph_fold_quant : public zor_nn_graph_transform_base {
 public:
  explicit zor_nn_graph_fold_quant(zor_nn_factory& factory);
  ~zor_nn_graph_fold_quant() override;

  int transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher, bool& changed) override;
  // Matches of the first pattern: convolution, quantise, constant, bias addition, root.
  int transform_conv_q_bias_req(zor_nn_sub_graph& sub, zor_nn_graph_base& graph);
  // Matches of the second pattern: convolution, constant, bias addition, root.
  int transform_conv_bias_req(zor_nn_sub_graph& sub, zor_nn_graph_base& graph);
  int merge_into_conv2d(zor_nn_node* conv, zor_nn_node* bias_add, zor_nn_node* root,
                        zor_nn_graph_base& graph, bool requantize);
  // Removes every node of the list but constants, recording it in target's combined ids.
  int remove_nodes(std::vector<zor_nn_node_base*>& nodes, zor_nn_graph_base& graph,
                   zor_nn_node_base* target);

 private:
  // The match's nodes at the pattern's positions; false when one is missing.
  bool pick(zor_nn_sub_graph& sub, int bias_at, zor_nn_node_base*& conv,
            zor_nn_node_base*& bias_add, zor_nn_node_base*& root);
  // What merge_into_conv2d checks, without editing: ZOR_NN_OK when it can run.
  int refusal(zor_nn_sub_graph& sub, int bias_at);
  int fold(zor_nn_sub_graph& sub, zor_nn_graph_base& graph, int bias_at);
};

#endif
