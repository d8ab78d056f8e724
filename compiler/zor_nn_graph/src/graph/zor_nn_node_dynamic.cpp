/*
 * An operation node that starts without ports and creates them when port() is asked for an index
 * past the end; the destructor frees them.
 */
#include "zor_nn_node_dynamic.h"

zor_nn_node_dynamic::zor_nn_node_dynamic(zor_nn_op_type op)
    : zor_nn_node_base(ZOR_NN_NODE_OP, op) {}

zor_nn_node_dynamic::~zor_nn_node_dynamic() {
  for (zor_nn_port_base* p : mOwnedInputs) delete p;
  for (zor_nn_port_base* p : mOwnedOutputs) delete p;
}

zor_nn_port_base* zor_nn_node_dynamic::port(zor_nn_port_type type, int i) {
  std::vector<zor_nn_port_base*>* list = port_list(type);
  if (list == nullptr || i < 0) return nullptr;
  if (static_cast<size_t>(i) < list->size()) return get_port(type, i);
  std::vector<zor_nn_port_base*>& owned = type == ZOR_NN_PORT_INPUT ? mOwnedInputs : mOwnedOutputs;
  const size_t first = owned.size();
  // Fills the gap up to i: with one port listed and i = 3 it makes 3, for indices 1 to 3.
  create_ports(owned, type, i + 1 - static_cast<int>(list->size()));
  for (size_t k = first; k < owned.size(); ++k) list->push_back(owned[k]);
  return get_port(type, i);
}
