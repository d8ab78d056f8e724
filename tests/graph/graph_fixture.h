/*
 * Gives graph tests a small builder: it makes nodes with the shared factory, hands them to one
 * graph and joins them port to port. A test creates nodes first and then connects them, and
 * connecting supplies the source tensor where it is missing. Node pointers returned to the test
 * are borrowed and end with the graph.
 */
#ifndef TESTS_GRAPH_FIXTURE_H
#define TESTS_GRAPH_FIXTURE_H

#include <memory>
#include <string>

#include "zor_nn_factory.h"
#include "zor_nn_graph_base.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_tensor_base.h"

// Builds graphs through the factory: nodes are added to the graph, which owns them.
struct graph_fixture {
  std::unique_ptr<zor_nn_graph_base> g{
      static_cast<zor_nn_graph_base*>(zor_nn_factory::get()->create_graph("g"))};

  zor_nn_node_base* add(zor_nn_node_type type, zor_nn_op_type op, const std::string& name,
                        unsigned int id = zor_nn_node_base::NO_ID) {
    auto* n = static_cast<zor_nn_node_base*>(zor_nn_factory::get()->create_node(type, op));
    // Name and id go on before add_node, so the node already carries them when the graph receives
    // it.
    n->set_name(name);
    n->set_id(id);
    g->add_node(n);
    return n;
  }
  zor_nn_node_base* op(const std::string& name, unsigned int id = zor_nn_node_base::NO_ID,
                       zor_nn_op_type type = ZOR_NN_OP_NOP) {
    return add(ZOR_NN_NODE_OP, type, name, id);
  }
  // Gives output port `out` of `from` a fresh tensor when it has none.
  zor_nn_tensor_base* output_tensor(zor_nn_node_base* from, int out = 0) {
    zor_nn_port_base* p = from->get_port(ZOR_NN_PORT_OUTPUT, out);
    // Keeps one tensor per output, so a node feeding two consumers gives both the same one.
    if (p->tensor() == nullptr) {
      p->set_tensor(zor_nn_factory::get()->create_tensor(from->name() + "_t", ZOR_NN_DATA_UINT8,
                                                         {1, 1, 1, 4}, zor_nn_quant()));
    }
    return static_cast<zor_nn_tensor_base*>(p->tensor());
  }
  unsigned int connect(zor_nn_node_base* from, zor_nn_node_base* to, int in = 0, int out = 0) {
    // The tensor must exist before the edge is added, since adding the edge passes it to the input
    // port.
    output_tensor(from, out);
    // Uses port() for the input because an elementwise node starts without input ports and gets
    // them on demand.
    return g->add_edge(from->get_port(ZOR_NN_PORT_OUTPUT, out), to->port(ZOR_NN_PORT_INPUT, in));
  }
};

#endif
