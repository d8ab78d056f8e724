/*
 * Checks a graph's ids, links and quantization, and repairs names, tensor flags and the ids of
 * graph input and output tensors on the way. The compile step walks all nodes once, constants
 * included, and stops at the first bad one. Tensor roles are then assigned over the whole graph,
 * and on request the batch size is checked and spread to the input and output nodes. That order
 * counts: the walk clears old roles, the second step sets them, and the batch check reads them.
 * The traversal is kept in mOrder, which the batch step walks again.
 */
#include "zor_nn_compiler_validation.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "zor_nn_graph_base.h"
#include "zor_nn_graph_traverser_dftop.h"
#include "zor_nn_helper.h"
#include "zor_nn_logging.h"
#include "zor_nn_node_io.h"
#include "zor_nn_node_numbers.h"
#include "zor_nn_port_base.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor_base.h"

namespace {

bool is_io_type(zor_nn_node_type type) {
  return type == ZOR_NN_NODE_INPUT || type == ZOR_NN_NODE_OUTPUT;
}

// A 32-bit value needs at most 8 hex digits and the terminator, so the text fits; 255 gives "ff".
std::string hex(uint32_t v) {
  char text[12];
  std::snprintf(text, sizeof text, "%x", v);
  return text;
}

// A tensor of another class is left unchanged without an error, unlike in fix_io.
void set_flag(zor_nn_tensor* t, unsigned int flag) {
  zor_nn_tensor_base* base = dynamic_cast<zor_nn_tensor_base*>(t);
  if (base != nullptr) base->set_flag(flag);
}

// A node name keeps lower-case letters and digits, lowers upper-case letters and turns anything
// else into '_', but for a leading '$'.
char normal_char(char c, size_t at) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return c;
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  // Only the first position may keep the '$': "$a$B" becomes "$a_b".
  return c == '$' && at == 0 ? '$' : '_';
}

template <typename List>
bool contains(const List& list, const zor_nn_node_base* node) {
  return std::find(list.begin(), list.end(), node) != list.end();
}

// Used to check a link from its far end: a port may name a pair that does not name it back.
bool lists_port(const zor_nn_port_base& port, const zor_nn_port_base* wanted) {
  for (int i = 0; i < port.pair_count(); ++i) {
    if (port.pair_port(i) == wanted) return true;
  }
  return false;
}

// The only tensor of the io node's single port of the direction; null otherwise.
zor_nn_tensor* io_tensor(zor_nn_node* node, zor_nn_port_type type) {
  if (node == nullptr || node->port_count(type) != 1) return nullptr;
  zor_nn_port_base* port = node->port(type, 0);
  return port != nullptr ? port->tensor() : nullptr;
}

// Gives a graph input or output tensor its role and the buffer id of its node.
unsigned int fix_io(zor_nn_node* node, zor_nn_port_type type, unsigned int role) {
  zor_nn_tensor* t = io_tensor(node, type);
  zor_nn_node_io* io = dynamic_cast<zor_nn_node_io*>(node);
  zor_nn_tensor_base* base = dynamic_cast<zor_nn_tensor_base*>(t);
  // A dynamic_cast of null yields null, so this one test also covers a null node and a missing
  // tensor.
  if (t == nullptr || io == nullptr || base == nullptr) return ZOR_NN_ERR_INVALID;
  if (t->flag() != role) base->set_flag(role);
  if (t->id() != io->get_buffer_id()) base->set_id(io->get_buffer_id());
  return ZOR_NN_OK;
}

}  // namespace

zor_nn_compiler_validation::zor_nn_compiler_validation(zor_nn_compiler_internal& compiler)
    : zor_nn_compiler_stage(compiler, "graph validation") {}

zor_nn_compiler_validation::~zor_nn_compiler_validation() { delete mOrder; }

// Only stores the choice; compile reads it as its last step.
unsigned int zor_nn_compiler_validation::enforce_single_batch(bool on) {
  mEnforceSingleBatch = on;
  return ZOR_NN_OK;
}

unsigned int zor_nn_compiler_validation::compile(zor_nn_graph_base& graph) {
  delete mOrder;
  // Constants are included because validate_node checks their data and gives their tensors the
  // constant flag.
  mOrder = new (std::nothrow) zor_nn_graph_traverser_dftop(
      graph, TRAVERSE_OP | TRAVERSE_INPUT | TRAVERSE_OUTPUT | TRAVERSE_CONSTANT);
  if (mOrder == nullptr) return ZOR_NN_ERR_ALLOC;
  // The constructor walked the graph.
  unsigned int r = mOrder->init_status();
  if (r != 0) return r;
  // The ids met so far, numbered, with the node type of an id's first node; looked up by id,
  // never walked.
  const size_t nodes = static_cast<size_t>(mOrder->count());
  zor_nn_dense_numbers<uint32_t> node_ids(nodes);
  std::vector<zor_nn_node_type> node_id_types;
  node_id_types.reserve(nodes);
  zor_nn_dense_numbers<uint32_t> tensor_ids(nodes);
  std::vector<zor_nn_node*> children;
  for (zor_nn_node_base* node : *mOrder) {
    if (node == nullptr) return ZOR_NN_ERR_INVALID;
    const uint32_t id = node->id();
    if (id != zor_nn_node_base::NO_ID) {
      const uint32_t seen = node_ids.find(id);
      if (seen != zor_nn_dense_numbers<uint32_t>::NONE) {
        const zor_nn_node_type first = node_id_types[seen];
        // Input nodes may share an id among themselves, and so may output nodes. Two inputs with
        // id 5 pass, while an input and an output with id 5, or two op nodes with id 5, are
        // refused.
        if (!is_io_type(first) || first != node->type()) {
          zor_nn_logging::error("Duplicate node id: %i\n", static_cast<int>(id));
          return ZOR_NN_ERR_INVALID;
        }
      } else {
        // Both containers must grow together, since the number found for an id indexes
        // node_id_types.
        node_ids.add(id);
        node_id_types.push_back(node->type());
      }
    }
    children.clear();
    if (node->get_children(children) != 0) return ZOR_NN_ERR_INVALID;
    // Tensors of graph inputs and outputs are left out, because fix_io later replaces their ids
    // with the buffer ids of their nodes. For the other nodes only the tensor of output port 0 is
    // compared.
    if (!is_io_type(node->type()) && !node->has_node_in_children(ZOR_NN_NODE_OUTPUT)) {
      zor_nn_tensor* t = zor_nn_helper::get_tensor(*node, ZOR_NN_PORT_OUTPUT, 0);
      if (t == nullptr) return ZOR_NN_ERR_INVALID;
      if (tensor_ids.find(t->id()) != zor_nn_dense_numbers<uint32_t>::NONE) {
        zor_nn_logging::error("Duplicate tensor id: %i\n", static_cast<int>(t->id()));
        return ZOR_NN_ERR_INVALID;
      }
      tensor_ids.add(t->id());
    }
    r = validate_node(*node);
    if (r != 0) {
      std::ostringstream text;
      node->dump(text);
      zor_nn_logging::error("Validation failed in node:\n%s\n", text.str());
      return r;
    }
  }
  // Must follow the complete walk: validate_node clears input and output roles on each tensor it
  // meets and would wipe out roles set earlier.
  r = fix_or_validate_tensor_id_and_flag(graph);
  if (r != 0) return r;
  // Runs last because it tells constants from computed tensors by the flags just assigned.
  return mEnforceSingleBatch ? modify_graph_batch_size(graph) : ZOR_NN_OK;
}

// Brings the node's name into normal form, then checks each port's tensor, its links in both
// directions and its quantization. The name is changed even if a later check fails.
unsigned int zor_nn_compiler_validation::validate_node(zor_nn_node_base& node) {
  const std::string& old_name = node.name();
  // A name that is its own normal form (the usual case) is left as it is.
  size_t same = 0;
  while (same < old_name.size() && normal_char(old_name[same], same) == old_name[same]) ++same;
  if (same == 0 || same < old_name.size()) {
    // The matching prefix is copied and the rest converted, so "conv/A1" becomes "conv_a1".
    std::string name(old_name, 0, same);
    for (size_t i = same; i < old_name.size(); ++i) name += normal_char(old_name[i], i);
    // Conversion keeps the length, so this happens only for a node without a name. Id 26 gives
    // "_1a"; without an id, a counter value of 10 gives "$a".
    if (name.empty()) {
      name =
          node.id() != zor_nn_node_base::NO_ID ? "_" + hex(node.id()) : "$" + hex(mNameCounter++);
    }
    node.set_name(name);
  }

  // An unused input is accepted without port checks, though fix_io still demands a tensor on its
  // single output port.
  if (node.type() == ZOR_NN_NODE_INPUT && node.children().empty()) return ZOR_NN_OK;
  for (zor_nn_port_type type : {ZOR_NN_PORT_INPUT, ZOR_NN_PORT_OUTPUT}) {
    for (int k = 0; k < node.port_count(type); ++k) {
      zor_nn_port_base* port = node.port(type, k);
      if (port == nullptr || port->tensor() == nullptr) return ZOR_NN_ERR_INVALID;
      zor_nn_tensor* t = port->tensor();
      // Roles from earlier use of the tensor are dropped; fix_or_validate_tensor_id_and_flag sets
      // them again for the graph's present inputs and outputs.
      if (t->flag() == ZOR_NN_TENSOR_GRAPH_INPUT || t->flag() == ZOR_NN_TENSOR_GRAPH_OUTPUT) {
        set_flag(t, ZOR_NN_TENSOR_NONE);
      }
      if (type == ZOR_NN_PORT_OUTPUT && node.type() == ZOR_NN_NODE_CONSTANT_DATA) {
        int count = 0;
        const bool no_data = t->storage().data == nullptr || t->storage().layout.empty();
        // Missing data only causes a warning here, and only if the shape holds at least one
        // element.
        if (no_data && zor_nn_helper::get_tensor_elems(*t, count) == 0 && count >= 1) {
          zor_nn_logging::warn("Const tensor has no data: " + t->name() + node.name());
        }
        set_flag(t, ZOR_NN_TENSOR_CONSTANT);
      }
      for (int i = 0; i < port->pair_count(); ++i) {
        zor_nn_port_base* pair = port->pair_port(i);
        if (pair == nullptr) return ZOR_NN_ERR_INVALID;
        // The pairs of an input port belong to parents, those of an output port to children. A
        // link counts only if both ends share the tensor and the far port lists this one.
        const bool linked = type == ZOR_NN_PORT_INPUT ? contains(node.parents(), pair->owner())
                                                      : contains(node.children(), pair->owner());
        if (!linked || pair->tensor() != t || !lists_port(*pair, port)) return ZOR_NN_ERR_INVALID;
      }
      const unsigned int q = zor_nn_helper::is_valid_quant(t);
      if (q != 0) return q;
    }
  }
  return ZOR_NN_OK;
}

// Tests the link from one side: b must list a, but whether a lists b is not looked at.
unsigned int zor_nn_compiler_validation::validate_connection(zor_nn_port_base& a,
                                                             zor_nn_port_base& b,
                                                             zor_nn_tensor_base& tensor) {
  const bool ok = a.tensor() == &tensor && b.tensor() == &tensor && lists_port(b, &a);
  return ok ? ZOR_NN_OK : ZOR_NN_ERR_INVALID;
}

// Later assignments win: weight and bias replace the constant flag from validate_node, and the
// graph roles come last. A tensor that is both graph input and graph output ends with the output's
// role and buffer id.
unsigned int zor_nn_compiler_validation::fix_or_validate_tensor_id_and_flag(
    zor_nn_graph_base& graph) {
  std::vector<zor_nn_node*> weighted;
  unsigned int r = 0;
  for (zor_nn_op_type op : {ZOR_NN_OP_CONV2D, ZOR_NN_OP_DEPTHWISE_CONV2D, ZOR_NN_OP_DECONV,
                            ZOR_NN_OP_DEPTHWISE_DECONV, ZOR_NN_OP_FULLY_CONNECTED}) {
    r |= graph.get_op_nodes(weighted, op);
  }
  if (r != 0) return r;
  for (zor_nn_node* node : weighted) {
    if (node == nullptr) continue;
    // Input 1 holds the weights and input 2 the bias; a node without one of them is accepted.
    zor_nn_tensor* weights = zor_nn_helper::get_tensor(*node, ZOR_NN_PORT_INPUT, 1);
    zor_nn_tensor* bias = zor_nn_helper::get_tensor(*node, ZOR_NN_PORT_INPUT, 2);
    if (weights != nullptr) set_flag(weights, ZOR_NN_TENSOR_WEIGHT);
    if (bias != nullptr) set_flag(bias, ZOR_NN_TENSOR_BIAS);
  }
  std::vector<zor_nn_node*> inputs;
  std::vector<zor_nn_node*> outputs;
  graph.get_input_nodes(inputs);
  graph.get_output_nodes(outputs);
  for (zor_nn_node* node : inputs) {
    if (fix_io(node, ZOR_NN_PORT_OUTPUT, ZOR_NN_TENSOR_GRAPH_INPUT) != 0) return ZOR_NN_ERR_INVALID;
  }
  for (zor_nn_node* node : outputs) {
    if (fix_io(node, ZOR_NN_PORT_INPUT, ZOR_NN_TENSOR_GRAPH_OUTPUT) != 0) return ZOR_NN_ERR_INVALID;
  }
  return ZOR_NN_OK;
}

// Takes the first extent of the first output tensor met as the batch and requires it of all later
// tensors that are not constant. Any shared value of at least 1 passes, not just 1.
unsigned int zor_nn_compiler_validation::modify_graph_batch_size(zor_nn_graph_base&) {
  // The traversal comes from compile, so a call before it is refused.
  if (mOrder == nullptr) return ZOR_NN_ERR_INVALID;
  int batch = 0;
  for (zor_nn_node_base* node : *mOrder) {
    if (node == nullptr) return ZOR_NN_ERR_INVALID;
    for (int k = 0; k < node->port_count(ZOR_NN_PORT_OUTPUT); ++k) {
      zor_nn_tensor* t = zor_nn_helper::get_tensor(*node, ZOR_NN_PORT_OUTPUT, k);
      if (t == nullptr || t->shape().empty() || t->shape()[0] < 1) return ZOR_NN_ERR_INVALID;
      const int n = t->shape()[0];
      const unsigned int flag = t->flag();
      // Extent 0 of weights is no batch: with the batch at 1, a weight tensor starting with 64
      // passes, while an op output starting with 2 is refused.
      const bool constant = flag == ZOR_NN_TENSOR_WEIGHT || flag == ZOR_NN_TENSOR_BIAS ||
                            flag == ZOR_NN_TENSOR_CONSTANT;
      if (batch == 0) {
        batch = n;
      } else if (n != batch && !constant) {
        return ZOR_NN_ERR_INVALID;
      }
      // Computed tensors lose their old placement so that it can be set afresh; constants keep
      // theirs, since it describes data they already hold.
      if (node->type() != ZOR_NN_NODE_CONSTANT_DATA) {
        zor_nn_data_storage& storage = t->storage();
        storage.offset = 0;
        storage.size = 0;
        storage.layout.clear();
      }
    }
    // The batch is the value found so far in the walk; an input node's own output tensor has been
    // compared by now.
    if (is_io_type(node->type())) {
      zor_nn_node_io* io = dynamic_cast<zor_nn_node_io*>(node);
      if (io != nullptr) io->set_batch_num(static_cast<unsigned int>(batch));
    }
  }
  return ZOR_NN_OK;
}
