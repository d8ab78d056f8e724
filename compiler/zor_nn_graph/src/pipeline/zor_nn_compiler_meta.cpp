/*
 * Closes a compilation by turning the node order and the targets into the output records that
 * callers read. Its compile first completes the written binary buffers, then runs one setup step
 * per record, and each step appends to its list. The input and output records come from the graph
 * itself; the others walk the order held by the compiler, so sorting and target creation must come
 * first. Because the steps append, a second compile without cleanup would leave the old records in
 * front of the new ones.
 */
#include "zor_nn_compiler_meta.h"

#include <ios>
#include <sstream>
#include <string>
#include <utility>

#include "zor_nn_allocator.h"
#include "zor_nn_buffer.h"
#include "zor_nn_compiler_internal.h"
#include "zor_nn_graph_base.h"
#include "zor_nn_graph_traverser_base.h"
#include "zor_nn_macc.h"
#include "zor_nn_node_io.h"
#include "zor_nn_port_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"
#include "zor_nn_target_base.h"
#include "zor_nn_tensor.h"

zor_nn_compiler_meta::zor_nn_compiler_meta(zor_nn_compiler_internal& compiler)
    : zor_nn_compiler_stage(compiler, "meta data generation") {}

// The buffers are freed through the compiler's allocator, so the compiler must still be able to
// hand it out when this stage is destroyed.
zor_nn_compiler_meta::~zor_nn_compiler_meta() { cleanup(); }

// The items stay listed after the hand-over; the cleared flag makes the next cleanup drop them
// without freeing their buffers. Other kinds change nothing and still return ZOR_NN_OK.
unsigned int zor_nn_compiler_meta::clear_ownership(zor_nn_obj_type kind) {
  if (kind == ZOR_NN_OBJ_BIN) mOwnsBuffers = false;
  return ZOR_NN_OK;
}

unsigned int zor_nn_compiler_meta::cleanup() {
  zor_nn_allocator* allocator = mCompiler.get_allocator();
  if (allocator == nullptr) return ZOR_NN_ERR_INVALID;
  if (mOwnsBuffers) {
    for (zor_nn_bin_item_info& item : mBinInfo.items) {
      if (item.buffer != nullptr) allocator->free(item.buffer);
    }
  }
  // A hand-over covers one compilation: buffers added after this point belong to the stage again.
  mOwnsBuffers = true;
  mBinInfo.items.clear();
  mIoInfo.items.clear();
  mConfigInfo.configs.clear();
  mIntermediateInfo.items.clear();
  mExeSequenceInfo.items.clear();
  mMaccInfo.items.clear();
  mMaccInfo.total = 0;
  mMaccInfo.hw_total = 0;
  return ZOR_NN_OK;
}

unsigned int zor_nn_compiler_meta::compile(zor_nn_graph_base& graph) {
  for (zor_nn_bin_item_info& item : mBinInfo.items) {
    if (item.buffer != nullptr &&
        (item.type == ZOR_NN_BIN_UBO || item.type == ZOR_NN_BIN_NETWORK)) {
      item.buffer->complete();
    }
  }
  // A failed step does not stop the later ones. The statuses are ORed, so after several failures
  // the result may be a mix of codes; zero alone means that every step succeeded.
  unsigned int r = setup_io_info(graph, true);
  r |= setup_io_info(graph, false);
  r |= setup_intermediate_info(graph);
  r |= setup_exe_sequence_info(graph);
  if (mCompiler.get_compiling_option(ZOR_NN_COMPILE_MACC) != 0) r |= setup_macc_info(graph);
  if (mCompiler.get_compiling_option(ZOR_NN_COMPILE_CONFIG) != 0) r |= setup_config_info(graph);
  return r;
}

// An input node offers its tensor on its output port and an output node takes it on its input
// port, hence the opposite port types below. A graph without nodes of the requested direction is
// an error.
unsigned int zor_nn_compiler_meta::setup_io_info(zor_nn_graph_base& graph, bool inputs) {
  std::vector<zor_nn_node*> nodes;
  const unsigned int r = inputs ? graph.get_input_nodes(nodes) : graph.get_output_nodes(nodes);
  if (r != 0) return r;
  if (nodes.empty()) return ZOR_NN_ERR_INVALID;
  for (zor_nn_node* n : nodes) {
    zor_nn_node_io* node = dynamic_cast<zor_nn_node_io*>(n);
    if (node == nullptr) return ZOR_NN_ERR_INVALID;
    // An unconnected node gets no record. The test comes before the port check, so such a node may
    // also lack a tensor.
    if (inputs ? node->children().empty() : node->parents().empty()) continue;
    zor_nn_port_base* port = node->port(inputs ? ZOR_NN_PORT_OUTPUT : ZOR_NN_PORT_INPUT, 0);
    if (port == nullptr || port->tensor() == nullptr) return ZOR_NN_ERR_INVALID;
    const zor_nn_io_prop& io = node->prop_container().io_info();
    zor_nn_io_item_info item;
    item.is_input = inputs;
    item.io_role = io.role;
    item.node_id = node->id();
    item.tensor_id = port->tensor()->id();
    item.tensor = port->tensor();
    item.io_value = io.value;
    item.batch = node->get_batch_num();
    mIoInfo.items.push_back(item);
  }
  return ZOR_NN_OK;
}

namespace {

bool is_io(const zor_nn_node_base* node) {
  return node->type() == ZOR_NN_NODE_INPUT || node->type() == ZOR_NN_NODE_OUTPUT;
}

}  // namespace

// Makes one record per node that is neither input nor output, listing the tensors of its output
// ports in port order.
unsigned int zor_nn_compiler_meta::setup_intermediate_info(zor_nn_graph_base&) {
  zor_nn_graph_traverser_base* order = mCompiler.get_graph_traverser();
  if (order == nullptr) return ZOR_NN_ERR_INVALID;
  // At most one record per node: the list grows once.
  if (order->count() > 0) {
    // The guard above keeps a count of zero or less from turning into a huge size_t. With 3
    // records present and 10 nodes to walk, room for 13 is reserved.
    mIntermediateInfo.items.reserve(mIntermediateInfo.items.size() +
                                    static_cast<size_t>(order->count()));
  }
  for (zor_nn_node_base* node : *order) {
    if (node == nullptr) return ZOR_NN_ERR_INVALID;
    // Skipped before the target lookup, so input and output nodes need no target.
    if (is_io(node)) continue;
    zor_nn_target_base* target = mCompiler.get_target(node);
    if (target == nullptr) return ZOR_NN_ERR_INVALID;
    zor_nn_intermediate_item_info item;
    item.name = target->name();
    unsigned int r = 0;
    if (node->port_count(ZOR_NN_PORT_OUTPUT) > 0) {
      item.tensors.reserve(static_cast<size_t>(node->port_count(ZOR_NN_PORT_OUTPUT)));
    }
    for (int k = 0; k < node->port_count(ZOR_NN_PORT_OUTPUT); ++k) {
      zor_nn_port_base* port = node->port(ZOR_NN_PORT_OUTPUT, k);
      // The record is still appended with the tensors gathered so far, and then the walk ends with
      // the error. If port 1 of 3 has no tensor, the last record holds one tensor.
      if (port == nullptr || port->tensor() == nullptr) {
        r = ZOR_NN_ERR_INVALID;
        break;
      }
      item.tensors.push_back(port->tensor());
    }
    mIntermediateInfo.items.push_back(std::move(item));
    if (r != 0) return r;
  }
  return ZOR_NN_OK;
}

// Lists the nodes in execution order, leaving out those whose target generates no code. The
// intermediate list keeps these nodes, so equal positions in the two lists need not mean the same
// node.
unsigned int zor_nn_compiler_meta::setup_exe_sequence_info(zor_nn_graph_base&) {
  zor_nn_graph_traverser_base* order = mCompiler.get_graph_traverser();
  if (order == nullptr) return ZOR_NN_ERR_INVALID;
  // At most one record per node: the list grows once.
  if (order->count() > 0) {
    mExeSequenceInfo.items.reserve(mExeSequenceInfo.items.size() +
                                   static_cast<size_t>(order->count()));
  }
  for (zor_nn_node_base* node : *order) {
    if (node == nullptr) return ZOR_NN_ERR_INVALID;
    if (is_io(node)) continue;
    zor_nn_target_base* target = mCompiler.get_target(node);
    if (target == nullptr) return ZOR_NN_ERR_INVALID;
    if (!target->can_generate_code()) continue;
    zor_nn_exe_sequence_item_info item;
    item.id = node->id();
    item.op_type = node->op_type();
    item.name = node->name();
    item.combined_ids = node->combined_ids();
    item.unique_id = node->unique_id();
    mExeSequenceInfo.items.push_back(std::move(item));
  }
  return ZOR_NN_OK;
}

unsigned int zor_nn_compiler_meta::setup_macc_info(zor_nn_graph_base&) {
  zor_nn_graph_traverser_base* order = mCompiler.get_graph_traverser();
  if (order == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_macc macc(mMaccInfo);
  return macc.analyze(order);
}

// Stores one text per op node whose target generates code, so an index into the configs is not an
// index into the node order.
unsigned int zor_nn_compiler_meta::setup_config_info(zor_nn_graph_base&) {
  zor_nn_graph_traverser_base* order = mCompiler.get_graph_traverser();
  if (order == nullptr) return ZOR_NN_ERR_INVALID;
  if (order->count() > 0) {
    mConfigInfo.configs.reserve(mConfigInfo.configs.size() + static_cast<size_t>(order->count()));
  }
  // One stream for every node: building a stream (its locale) cost more than a node's text.
  // Each node starts from the empty text and the stream's first format.
  std::ostringstream text;
  const std::ios_base::fmtflags flags = text.flags();
  const std::streamsize precision = text.precision();
  const char fill = text.fill();
  for (zor_nn_node_base* node : *order) {
    // A null node is passed over here, whereas the other walks in this stage fail on it.
    if (node == nullptr || node->type() != ZOR_NN_NODE_OP) continue;
    zor_nn_target_base* target = mCompiler.get_target(node);
    if (target == nullptr) return ZOR_NN_ERR_INVALID;
    if (!target->can_generate_code()) continue;
    // Replacing the text leaves the stream's state alone, so error bits and format are reset
    // separately. Otherwise a target that left the stream in hex would make the next node print 16
    // as 10.
    text.str(std::string());
    text.clear();
    text.flags(flags);
    text.precision(precision);
    text.width(0);
    text.fill(fill);
    const unsigned int r = target->generate_config(text);
    // Stored before the status is checked, so after a failure the last entry is the text of the
    // failing node.
    mConfigInfo.configs.push_back(text.str());
    if (r != 0) return r;
  }
  return ZOR_NN_OK;
}
