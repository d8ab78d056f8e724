#ifndef TESTS_SUPPORT_SMALL_GRAPH_H
#define TESTS_SUPPORT_SMALL_GRAPH_H

// Builds small compiler graphs through the factory for pass and predicate tests: every node is
// added to the graph (which owns it), every producer gets an output tensor, inputs are wired in
// port order.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zor_nn_factory.h"
#include "zor_nn_graph_base.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_tensor.h"

struct small_graph {
  std::unique_ptr<zor_nn_graph_base> g{
      static_cast<zor_nn_graph_base*>(zor_nn_factory::get()->create_graph("g"))};

  static zor_nn_quant tf8(float min = 0.0f, float max = 1.0f, bool is_signed = false) {
    return zor_nn_quant(ZOR_NN_QUANT_TF8, min, max, is_signed, false);
  }
  static zor_nn_quant tf16(float min = 0.0f, float max = 1.0f, bool is_signed = false) {
    return zor_nn_quant(ZOR_NN_QUANT_TF16, min, max, is_signed, false);
  }

  zor_nn_node_base* node(zor_nn_node_type type, zor_nn_op_type op, const std::string& name,
                         unsigned int id) {
    auto* n = static_cast<zor_nn_node_base*>(zor_nn_factory::get()->create_node(type, op));
    n->set_name(name);
    n->set_id(id);
    g->add_node(n);
    return n;
  }
  // Gives the node's output port 0 a new tensor.
  zor_nn_tensor* produce(zor_nn_node_base* n, const zor_nn_tensor_shape& shape,
                         zor_nn_data_type type, const zor_nn_quant& q) {
    zor_nn_tensor* t = zor_nn_factory::get()->create_tensor(n->name() + "_t", type, shape, q);
    n->port(ZOR_NN_PORT_OUTPUT, 0)->set_tensor(t);
    return t;
  }
  unsigned int link(zor_nn_node_base* from, zor_nn_node_base* to, int in) {
    return g->add_edge(from->port(ZOR_NN_PORT_OUTPUT, 0), to->port(ZOR_NN_PORT_INPUT, in));
  }

  zor_nn_node_base* input(const std::string& name, const zor_nn_tensor_shape& shape,
                          zor_nn_data_type type = ZOR_NN_DATA_UINT8, const zor_nn_quant& q = tf8(),
                          unsigned int id = 1) {
    zor_nn_node_base* n = node(ZOR_NN_NODE_INPUT, ZOR_NN_OP_NOP, name, id);
    produce(n, shape, type, q);
    return n;
  }
  // An op node reading `ins` on input ports 0, 1, ... (null entries leave a port unconnected).
  zor_nn_node_base* op(zor_nn_op_type op, const std::string& name,
                       const std::vector<zor_nn_node_base*>& ins, const zor_nn_tensor_shape& shape,
                       zor_nn_data_type type = ZOR_NN_DATA_UINT8, const zor_nn_quant& q = tf8(),
                       unsigned int id = 10) {
    zor_nn_node_base* n = node(ZOR_NN_NODE_OP, op, name, id);
    for (size_t i = 0; i < ins.size(); ++i) {
      if (ins[i] != nullptr) link(ins[i], n, static_cast<int>(i));
    }
    produce(n, shape, type, q);
    return n;
  }
  // A constant node whose tensor owns zeroed storage in N, H, W, C order (C innermost), or
  // `bytes` when given.
  zor_nn_node_base* constant(const std::string& name, const zor_nn_tensor_shape& shape,
                             zor_nn_data_type type = ZOR_NN_DATA_UINT8,
                             const zor_nn_quant& q = tf8(),
                             const std::vector<uint8_t>& bytes = {}) {
    zor_nn_node_base* n =
        node(ZOR_NN_NODE_CONSTANT_DATA, ZOR_NN_OP_NOP, name, zor_nn_node_base::NO_ID);
    zor_nn_tensor* t = produce(n, shape, type, q);
    zor_nn_helper::alloc_tensor(*t, {ZOR_NN_DIM_C, ZOR_NN_DIM_W, ZOR_NN_DIM_H, ZOR_NN_DIM_N});
    zor_nn_data_storage& s = t->storage();
    if (!bytes.empty() && bytes.size() <= s.size)
      std::memcpy(s.data + s.offset, bytes.data(), bytes.size());
    return n;
  }
  template <typename T>
  zor_nn_node_base* constant_of(const std::string& name, const zor_nn_tensor_shape& shape,
                                zor_nn_data_type type, const zor_nn_quant& q,
                                const std::vector<T>& values) {
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return constant(name, shape, type, q, bytes);
  }
  zor_nn_node_base* output(const std::string& name, zor_nn_node_base* from, unsigned int id = 99) {
    zor_nn_node_base* n = node(ZOR_NN_NODE_OUTPUT, ZOR_NN_OP_NOP, name, id);
    link(from, n, 0);
    return n;
  }

  static zor_nn_tensor* in_tensor(zor_nn_node_base* n, int i) {
    return n->port(ZOR_NN_PORT_INPUT, i)->tensor();
  }
  static zor_nn_tensor* out_tensor(zor_nn_node_base* n) {
    return n->port(ZOR_NN_PORT_OUTPUT, 0)->tensor();
  }
  // The owner of the single peer of input port i, or null.
  static zor_nn_node_base* producer(zor_nn_node_base* n, int i = 0) {
    zor_nn_port_base* p = n->port(ZOR_NN_PORT_INPUT, i);
    if (p == nullptr || p->pair_count() != 1) return nullptr;
    return p->pair_port(0)->owner();
  }
  static std::vector<zor_nn_node_base*> children(zor_nn_node_base* n) {
    return {n->children().begin(), n->children().end()};
  }
  // The live nodes of an op type, in the graph's order.
  std::vector<zor_nn_node_base*> ops(zor_nn_op_type op) const {
    std::vector<zor_nn_node_base*> out;
    for (zor_nn_node_base* n : g->op_lists()[op]) {
      if (n != nullptr) out.push_back(n);
    }
    return out;
  }
  size_t live(zor_nn_node_type type) const {
    size_t count = 0;
    for (zor_nn_node_base* n : g->node_lists()[type]) count += n != nullptr;
    return count;
  }
};

#endif
