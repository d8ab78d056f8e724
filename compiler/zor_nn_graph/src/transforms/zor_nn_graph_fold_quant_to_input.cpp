/*
 * Takes each match of a quantise fed by a graph input, writes the quantise's output type, shape
 * and encoding into the tensor between the two, then unhooks and destroys the quantise. The
 * matcher lists producers before the root, so position 0 is the input and position 1 the quantise.
 * All reads from the quantise and its output tensor come before the graph edits that end with its
 * removal.
 */
#include "zor_nn_graph_fold_quant_to_input.h"

#include "zor_nn_graph_base.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor.h"

namespace {

const zor_nn_graph_pattern PATTERN({{ZOR_NN_NODE_OP, ZOR_NN_OP_QUANTIZE}},
                                   {zor_nn_graph_pattern({{ZOR_NN_NODE_INPUT, ZOR_NN_OP_NOP}})});

}  // namespace

zor_nn_graph_fold_quant_to_input::zor_nn_graph_fold_quant_to_input(zor_nn_factory& factory)
    : zor_nn_graph_transform_base(factory, "fold quantize to input") {}

zor_nn_graph_fold_quant_to_input::~zor_nn_graph_fold_quant_to_input() {}

int zor_nn_graph_fold_quant_to_input::transform(zor_nn_graph_base& graph,
                                                zor_nn_graph_matcher& matcher, bool& changed) {
  return transform_matches(matcher, PATTERN, changed, true, [&](zor_nn_sub_graph& sub, bool&) {
    return transform_subgraph(sub, graph);
  });
}

int zor_nn_graph_fold_quant_to_input::transform_subgraph(zor_nn_sub_graph& sub,
                                                         zor_nn_graph_base& graph) {
  zor_nn_node_base* input = subgraph_op_node(sub, 0, ZOR_NN_OP_NOP);
  zor_nn_node_base* quantize = subgraph_op_node(sub, 1, ZOR_NN_OP_QUANTIZE);
  if (input == nullptr || quantize == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_tensor* in = zor_nn_helper::get_tensor(*quantize, ZOR_NN_PORT_INPUT, 0);
  zor_nn_tensor* out = zor_nn_helper::get_tensor(*quantize, ZOR_NN_PORT_OUTPUT, 0);
  if (in == nullptr || out == nullptr) return ZOR_NN_ERR_INVALID;
  input->append_combined_id(quantize->id());
  // The record is read, changed in one field and written back, so its other fields keep their
  // values.
  zor_nn_io_prop io = input->prop_container().io_info();
  io.role = 1;
  input->prop_container().set_io_info(io);
  in->set_data_type(out->data_type());
  in->shape() = out->shape();
  zor_nn_quant& q = in->quantization();
  // A complete output record is copied whole. Otherwise only type and signedness come from the
  // quantise, and the record is recomputed from the min and max the input already held.
  if (zor_nn_helper::is_quant_complete(out->quantization())) {
    q = out->quantization();
  } else {
    q.type = out->quantization().type;
    q.is_signed = out->quantization().is_signed;
    zor_nn_helper::re_quantization(q, q.min, q.max, false);
  }
  // Destroyed only once its consumers hang off the input, so no neighbour keeps a stale port.
  const int st = bypass_node(graph, *quantize);
  if (st != 0) return st;
  return remove_node(graph, quantize);
}
