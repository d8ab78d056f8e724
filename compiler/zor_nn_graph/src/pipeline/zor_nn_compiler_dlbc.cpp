/*
 * Settles the DLBC status of the tensors in two passes over the node order. The first puts them
 * back to the default, leaving out constant inputs; the second lets each node mark its output
 * tensors and, for some kinds of node, its input tensors too. As a disabled status survives later
 * decisions, a consumer can overrule the producer visited before it, but not the other way round.
 * The first pass also runs when the feature is off, and the second stops at the first node that
 * fails.
 */
#include "zor_nn_compiler_dlbc.h"

#include "zor_nn_compiler_internal.h"
#include "zor_nn_graph_traverser_base.h"
#include "zor_nn_helper.h"
#include "zor_nn_logging.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_status.h"
#include "zor_nn_target_deconv.h"
#include "zor_nn_tensor.h"

namespace {

// The current status is an input to the decision. A tensor enabled by its producer and then passed
// with disable = true ends up disabled, and a further call with false keeps it so.
void decide(zor_nn_tensor& t, bool disable) {
  if (disable || t.dlbc_status() == ZOR_NN_DLBC_DISABLED) {
    t.set_dlbc_status(ZOR_NN_DLBC_DISABLED);
  } else {
    t.set_dlbc_status(ZOR_NN_DLBC_ENABLED);
  }
}

// Looks at the first paired port only; an unconnected port counts as not constant.
bool is_constant_input(const zor_nn_port_base& port) {
  if (port.pair_count() < 1) return false;
  const zor_nn_port_base* pair = port.pair_port(0);
  return pair != nullptr && pair->owner() != nullptr &&
         pair->owner()->type() == ZOR_NN_NODE_CONSTANT_DATA;
}

// Every output tensor; ZOR_NN_ERR_INVALID for a missing one (those before it are written).
unsigned int decide_outputs(zor_nn_node_base& node, bool disable) {
  for (int k = 0; k < node.port_count(ZOR_NN_PORT_OUTPUT); ++k) {
    zor_nn_tensor* t = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_OUTPUT, k);
    if (t == nullptr) return ZOR_NN_ERR_INVALID;
    decide(*t, disable);
  }
  return ZOR_NN_OK;
}

// Decisions of an earlier compilation of the same graph must not survive into this one.
void reset_ports(zor_nn_node_base& node) {
  for (zor_nn_port_type type : {ZOR_NN_PORT_INPUT, ZOR_NN_PORT_OUTPUT}) {
    for (int k = 0; k < node.port_count(type); ++k) {
      zor_nn_port_base* port = node.port(type, k);
      if (port == nullptr || port->tensor() == nullptr) continue;
      if (type == ZOR_NN_PORT_INPUT && is_constant_input(*port)) continue;
      port->tensor()->set_dlbc_status(ZOR_NN_DLBC_DEFAULT);
    }
  }
}

}  // namespace

zor_nn_compiler_dlbc::zor_nn_compiler_dlbc(zor_nn_compiler_internal& compiler)
    : zor_nn_compiler_stage(compiler, "dlbc planning") {}

zor_nn_compiler_dlbc::~zor_nn_compiler_dlbc() {}

unsigned int zor_nn_compiler_dlbc::compile(zor_nn_graph_base&) {
  const bool on =
      mCompiler.get_compiling_option(ZOR_NN_COMPILE_DLBC) != 0 && mCompiler.is_second_generation();
  zor_nn_graph_traverser_base* order = mCompiler.get_graph_traverser();
  // With the feature off there is nothing to decide, so a missing order is an error only when it
  // is on.
  if (order == nullptr) return on ? ZOR_NN_ERR_INVALID : ZOR_NN_OK;
  for (zor_nn_node_base* node : *order) {
    if (node != nullptr) reset_ports(*node);
  }
  if (!on) return ZOR_NN_OK;
  for (zor_nn_node_base* node : *order) {
    // A null entry, passed over by the reset, is an error here.
    const unsigned int r = node != nullptr ? handle_node(*node) : ZOR_NN_ERR_INVALID;
    if (r != 0) {
      zor_nn_logging::error("handling DLBC Error: %s\n", node != nullptr ? node->name() : "");
      return r;
    }
  }
  return ZOR_NN_OK;
}

unsigned int zor_nn_compiler_dlbc::handle_node(zor_nn_node_base& node) {
  switch (node.type()) {
    case ZOR_NN_NODE_INPUT:
      return decide_outputs(node, true);
    case ZOR_NN_NODE_OUTPUT:
      return config_dlbc(node, ZOR_NN_PORT_INPUT, 1);
    case ZOR_NN_NODE_OP:
      break;
    // Constant data nodes end up here as well, so the order must hold just input, output and op
    // nodes when the feature is on.
    default:
      return ZOR_NN_ERR_NOT_SUPPORTED;
  }
  switch (node.op_type()) {
    case ZOR_NN_OP_DECONV:
    case ZOR_NN_OP_DEPTHWISE_DECONV: {
      bool crop = false;
      const unsigned int r = zor_nn_target_deconv::is_cropping_required(node, crop);
      if (r != 0) return r;
      // Cropping decides the output: a deconvolution that needs it gets uncompressed outputs, one
      // that does not may keep them compressed.
      return decide_outputs(node, crop);
    }
    case ZOR_NN_OP_CONCAT:
      // The non-short-circuiting | runs both calls, so a failure on one side does not keep the
      // other from marking its tensors.
      return config_dlbc(node, ZOR_NN_PORT_INPUT, 1) | decide_outputs(node, true);
    case ZOR_NN_OP_ELEMENTWISE_ADD:
    case ZOR_NN_OP_ELEMENTWISE_SUB:
    case ZOR_NN_OP_ELEMENTWISE_MUL:
      // Inputs must be uncompressed, while the result may be compressed unless a later consumer
      // disables it.
      return config_dlbc(node, ZOR_NN_PORT_INPUT, 1) | decide_outputs(node, false);
    case ZOR_NN_OP_RESIZE_BILINEAR:
      return decide_outputs(node, true);
    default:
      if (mCompiler.get_custom_op_status(node.op_type())) {
        return config_dlbc(node, ZOR_NN_PORT_INPUT, 1) | decide_outputs(node, true);
      }
      return decide_outputs(node, false);
  }
}

unsigned int zor_nn_compiler_dlbc::config_dlbc(zor_nn_node_base& node, zor_nn_port_type type,
                                               unsigned int disable) {
  for (int k = 0; k < node.port_count(type); ++k) {
    zor_nn_port_base* port = node.port(type, k);
    // Comes before the null check, so a constant input without a tensor is passed over instead of
    // failing the node.
    if (type == ZOR_NN_PORT_INPUT && port != nullptr && is_constant_input(*port)) continue;
    if (port == nullptr || port->tensor() == nullptr) return ZOR_NN_ERR_INVALID;
    decide(*port->tensor(), disable != 0);
  }
  return ZOR_NN_OK;
}
