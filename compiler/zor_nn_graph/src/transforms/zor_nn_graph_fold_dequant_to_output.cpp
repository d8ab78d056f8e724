/*
 * Takes a dequantise out from between its producer and a graph output, so that the output node
 * reads the producer directly. transform() passes matches to transform_subgraph(), which checks
 * the ports and tensors, updates the output node's properties, bypasses the dequantise and removes
 * it. An invalid match, or a dequantise fed by a graph input, returns with nothing edited and
 * changed untouched.
 */
#include "zor_nn_graph_fold_dequant_to_output.h"

#include "zor_nn_graph_base.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"

namespace {

const zor_nn_graph_pattern PATTERN({{ZOR_NN_NODE_OUTPUT, ZOR_NN_OP_NOP}},
                                   {zor_nn_graph_pattern({{ZOR_NN_NODE_OP,
                                                           ZOR_NN_OP_DEQUANTIZE}})});

}  // namespace

zor_nn_graph_fold_dequant_to_output::zor_nn_graph_fold_dequant_to_output(zor_nn_factory& factory)
    : zor_nn_graph_transform_base(factory, "fold dequantize to output") {}

zor_nn_graph_fold_dequant_to_output::~zor_nn_graph_fold_dequant_to_output() {}

int zor_nn_graph_fold_dequant_to_output::transform(zor_nn_graph_base& graph,
                                                   zor_nn_graph_matcher& matcher, bool& changed) {
  return transform_matches(
      matcher, PATTERN, changed, false,
      [&](zor_nn_sub_graph& sub, bool& flag) { return transform_subgraph(sub, graph, flag); });
}

int zor_nn_graph_fold_dequant_to_output::transform_subgraph(zor_nn_sub_graph& sub,
                                                            zor_nn_graph_base& graph,
                                                            bool& changed) {
  zor_nn_node_base* dequantize = subgraph_op_node(sub, 0, ZOR_NN_OP_DEQUANTIZE);
  zor_nn_node_base* output = subgraph_op_node(sub, 1, ZOR_NN_OP_NOP);
  if (dequantize == nullptr || output == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_port_base* in = dequantize->get_port(ZOR_NN_PORT_INPUT, 0);
  zor_nn_port_base* peer = in == nullptr ? nullptr : in->pair_port(0);
  zor_nn_node_base* producer = peer == nullptr ? nullptr : peer->owner();
  if (in == nullptr || in->tensor() == nullptr || producer == nullptr ||
      zor_nn_helper::get_tensor(*dequantize, ZOR_NN_PORT_OUTPUT, 0) == nullptr)
    return ZOR_NN_ERR_INVALID;
  // Folding here would wire a graph input straight to a graph output with no operation between
  // them, so the dequantise stays.
  if (producer->type() == ZOR_NN_NODE_INPUT) return ZOR_NN_OK;
  output->append_combined_id(dequantize->id());
  // A local copy: the new role reaches the node only through set_io_info(), and the other fields
  // go back as they were.
  zor_nn_io_prop io = output->prop_container().io_info();
  io.role = 2;
  int st = static_cast<int>(output->prop_container().set_io_info(io));
  // Raised before the bypass because the output node has already been edited, even if a later step
  // fails.
  changed = true;
  // Destroyed only once the output hangs off the producer, so no neighbour keeps a stale port.
  const int bypass = bypass_node(graph, *dequantize);
  // The dequantise is kept when the bypass fails, and an earlier set_io_info() error stays in the
  // returned code.
  if (bypass != 0) return st | bypass;
  return st | remove_node(graph, dequantize);
}
