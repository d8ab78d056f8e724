/*
 * Supplies the graph edits that the passes are built from: cutting, adding and redirecting edges,
 * swapping tensors, and removing, inserting or replacing nodes. An edge joins an output port to an
 * input port, and each port lists its partners as pairs. Since cutting an edge also shortens these
 * lists, the methods copy the affected ports first, then cut, then reconnect. mRemoved ties
 * removal to matching: remove_node() records each destroyed node, and transform_matches() skips
 * matches that still hold one. Most edits stop at the first failure and do not undo earlier steps.
 */
#include "zor_nn_graph_transform_base.h"

#include <algorithm>

#include "zor_nn_graph_base.h"
#include "zor_nn_graph_matcher.h"
#include "zor_nn_logging.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor_base.h"

namespace {

// Unchecked downcast: it relies on the nodes passed in being zor_nn_node_base objects.
zor_nn_node_base* base_of(zor_nn_node* node) { return static_cast<zor_nn_node_base*>(node); }

zor_nn_port_base* in_port(zor_nn_node& node, int i) {
  return base_of(&node)->get_port(ZOR_NN_PORT_INPUT, i);
}

zor_nn_port_base* out_port(zor_nn_node& node, int i) {
  return base_of(&node)->get_port(ZOR_NN_PORT_OUTPUT, i);
}

int inputs_of(zor_nn_node& node) { return node.port_count(ZOR_NN_PORT_INPUT); }
int outputs_of(zor_nn_node& node) { return node.port_count(ZOR_NN_PORT_OUTPUT); }

// The pair ports of a port in order; ZOR_NN_ERR_INVALID when one is missing.
int pair_ports_of(zor_nn_port_base& port, std::vector<zor_nn_port_base*>& list) {
  for (int i = 0; i < port.pair_count(); ++i) {
    zor_nn_port_base* p = port.pair_port(i);
    // Ports found before the missing one remain in the list, so callers must not use it after an
    // error.
    if (p == nullptr) return ZOR_NN_ERR_INVALID;
    list.push_back(p);
  }
  return ZOR_NN_OK;
}

// Counts the ports of a direction that are connected (or free), remembering the last of them.
int count_ports(zor_nn_node& node, zor_nn_port_type type, bool connected, zor_nn_port_base*& last) {
  int n = 0;
  for (int i = 0; i < node.port_count(type); ++i) {
    zor_nn_port_base* p = base_of(&node)->get_port(type, i);
    // A missing port counts as neither connected nor free. With a count of 0 the caller's pointer
    // is left untouched.
    if (p != nullptr && (p->pair_count() > 0) == connected) {
      ++n;
      last = p;
    }
  }
  return n;
}

// Removes the edge between a port and one of its pairs, whichever direction the port has.
int remove_pair_edge(zor_nn_graph_base& graph, zor_nn_port_base* port, zor_nn_port_base* pair) {
  // The graph expects the output port first, so the two swap places when the edge is seen from its
  // input side.
  if (port->type() == ZOR_NN_PORT_OUTPUT) return graph.remove_edge(port, pair);
  return graph.remove_edge(pair, port);
}

}  // namespace

zor_nn_graph_transform_base::zor_nn_graph_transform_base(zor_nn_factory& factory,
                                                         const std::string& name)
    : mFactory(factory), mName(name) {}

zor_nn_graph_transform_base::~zor_nn_graph_transform_base() {}

// Cuts every edge on both sides and then destroys the node. Nothing is reconnected, so callers
// that want to keep the data path use bypass_node() first.
int zor_nn_graph_transform_base::remove_node(zor_nn_graph_base& graph, zor_nn_node* node) {
  if (node == nullptr) return ZOR_NN_ERR_INVALID;
  for (zor_nn_port_type type : {ZOR_NN_PORT_INPUT, ZOR_NN_PORT_OUTPUT}) {
    for (int i = 0; i < node->port_count(type); ++i) {
      zor_nn_port_base* port = base_of(node)->get_port(type, i);
      if (port == nullptr) continue;
      // A failing removal leaves the pair in place: stop rather than try it again forever.
      while (port->pair_count() > 0) {
        // Index 0 is right each time, because a successful removal takes that pair off the list
        // and the next one moves up.
        zor_nn_port_base* pair = port->pair_port(0);
        if (pair == nullptr) return ZOR_NN_ERR_INVALID;
        const int st = remove_pair_edge(graph, port, pair);
        if (st != 0) return st;
      }
    }
  }
  // The address is kept only as a key for holds_removed_node(); the node behind it is gone after
  // the next line.
  mRemoved.insert(node);
  graph.remove_node(node);
  return ZOR_NN_OK;
}

// Checked access to a match: null for a bad index, an empty slot or the wrong kind of operation.
// Passing -1 as op accepts any kind.
zor_nn_node_base* zor_nn_graph_transform_base::subgraph_op_node(zor_nn_sub_graph& sub, int index,
                                                                int op) {
  if (index < 0 || static_cast<size_t>(index) >= sub.size()) return nullptr;
  zor_nn_node_base* node = sub[static_cast<size_t>(index)];
  if (node == nullptr) return nullptr;
  if (op != -1 && op != static_cast<int>(node->op_type())) return nullptr;
  return node;
}

// Takes a chain out of the graph and closes the gap: with S, A, B, C in a row, first A and last B,
// S then feeds C and writes B's output tensor. Only the two end nodes are destroyed, so nodes
// between them are not cleaned up here. Both arguments may be the same node.
int zor_nn_graph_transform_base::disconnect_nodes(zor_nn_graph_base& graph, zor_nn_node_base& first,
                                                  zor_nn_node_base& last) {
  int constants = 0;
  for (zor_nn_node_base* parent : first.parents()) {
    if (parent->type() == ZOR_NN_NODE_CONSTANT_DATA) ++constants;
  }
  // Constant parents are subtracted, so a convolution with data, weights and bias has 3 - 2 = 1
  // real input and is accepted. That input must be on port 0.
  if (inputs_of(first) - constants != 1 || outputs_of(last) != 1) {
    zor_nn_logging::error("disconnect_nodes only works on nodes single input and output port");
    return ZOR_NN_ERR_NOT_SUPPORTED;
  }
  zor_nn_port_base* first_in = in_port(first, 0);
  zor_nn_port_base* source = first_in == nullptr ? nullptr : first_in->pair_port(0);
  zor_nn_port_base* last_out = out_port(last, 0);
  if (last_out == nullptr || last_out->tensor() == nullptr || last_out->pair_count() < 1 ||
      source == nullptr)
    return ZOR_NN_ERR_INVALID;
  zor_nn_tensor* t = last_out->tensor();
  std::vector<zor_nn_port_base*> consumers;
  // Collected before the removals below, which would empty the pair list.
  if (pair_ports_of(*last_out, consumers) != 0) return ZOR_NN_ERR_INVALID;
  int st = static_cast<int>(source->set_tensor(t));
  for (zor_nn_port_base* c : consumers) st |= static_cast<int>(graph.add_edge(source, c));
  st |= remove_node(graph, &first);
  if (&last != &first) st |= remove_node(graph, &last);
  return st;
}

// Looks for an edge from a to b and returns its two ports; out and in are written only on success.
int zor_nn_graph_transform_base::connected(zor_nn_node& a, zor_nn_node& b, zor_nn_port_base*& out,
                                           zor_nn_port_base*& in) {
  if (outputs_of(a) == 0) return ZOR_NN_ERR_INVALID;
  zor_nn_port_base* found_out = nullptr;
  zor_nn_port_base* found_in = nullptr;
  for (int i = 0; i < outputs_of(a); ++i) {
    zor_nn_port_base* port = out_port(a, i);
    if (port == nullptr) continue;
    for (int k = 0; k < port->pair_count(); ++k) {
      zor_nn_port_base* pair = port->pair_port(k);
      if (pair != nullptr && pair->owner() == base_of(&b)) {
        found_out = port;
        found_in = pair;
        // Leaves the inner loop only, so if several output ports of a lead to b, the last of them
        // is returned.
        break;
      }
    }
  }
  if (found_out == nullptr) return ZOR_NN_ERR_INVALID;
  out = found_out;
  in = found_in;
  return ZOR_NN_OK;
}

// Removes all edges between the two nodes, not just one: a node that multiplies a tensor by itself
// has two edges from the same producer. Having no edge at all is an error.
int zor_nn_graph_transform_base::disconnect_node(zor_nn_graph_base& graph, zor_nn_node& producer,
                                                 zor_nn_node& consumer) {
  zor_nn_port_base* out = nullptr;
  zor_nn_port_base* in = nullptr;
  if (connected(producer, consumer, out, in) != 0) return ZOR_NN_ERR_INVALID;
  do {
    // A failing removal leaves the edge: stop rather than find it again forever.
    const int st = static_cast<int>(graph.remove_edge(out, in));
    if (st != 0) return st;
  } while (connected(producer, consumer, out, in) == 0);
  return ZOR_NN_OK;
}

int zor_nn_graph_transform_base::disconnect_inputs(zor_nn_graph_base& graph, zor_nn_node& node,
                                                   bool with_constants) {
  // A separate list is needed because cutting edges changes the node's own parents while the loop
  // runs.
  std::vector<zor_nn_node*> parents;
  node.get_parents(parents);
  for (zor_nn_node* parent : parents) {
    // Keeping the constants lets a caller move a node to another place with its weights still
    // attached.
    if (!with_constants && parent->type() == ZOR_NN_NODE_CONSTANT_DATA) continue;
    const int st = disconnect_node(graph, *parent, node);
    if (st != 0) return st;
  }
  return ZOR_NN_OK;
}

int zor_nn_graph_transform_base::disconnect_outputs(zor_nn_graph_base& graph, zor_nn_node& node) {
  std::vector<zor_nn_node*> children;
  node.get_children(children);
  for (zor_nn_node* child : children) {
    const int st = disconnect_node(graph, node, *child);
    if (st != 0) return st;
  }
  return ZOR_NN_OK;
}

// Isolates the node but leaves it in the graph. If the inputs fail, the outputs are not touched.
int zor_nn_graph_transform_base::disconnect_node(zor_nn_graph_base& graph, zor_nn_node& node,
                                                 bool with_constants) {
  const int st = disconnect_inputs(graph, node, with_constants);
  return st != 0 ? st : disconnect_outputs(graph, node);
}

int zor_nn_graph_transform_base::connect_node(zor_nn_graph_base& graph, zor_nn_node& source,
                                              zor_nn_node& target, int output, int input) {
  zor_nn_port_base* out = out_port(source, output);
  zor_nn_port_base* in = in_port(target, input);
  if (out == nullptr || in == nullptr) return ZOR_NN_ERR_INVALID;
  return static_cast<int>(graph.add_edge(out, in));
}

// Connects the node's producer directly to its consumers and leaves the node in the graph without
// those edges; the caller destroys it. Exactly one input port and one output port may be
// connected, while ports without an edge do not count.
int zor_nn_graph_transform_base::bypass_node(zor_nn_graph_base& graph, zor_nn_node& node) {
  zor_nn_port_base* in = nullptr;
  zor_nn_port_base* out = nullptr;
  if (count_ports(node, ZOR_NN_PORT_INPUT, true, in) != 1 ||
      count_ports(node, ZOR_NN_PORT_OUTPUT, true, out) != 1)
    return ZOR_NN_ERR_NOT_SUPPORTED;
  zor_nn_port_base* source = in->pair_port(0);
  std::vector<zor_nn_port_base*> consumers;
  bool feeds_output = false;
  for (int i = 0; i < out->pair_count(); ++i) {
    zor_nn_port_base* c = out->pair_port(i);
    if (c == nullptr || c->owner() == nullptr) return ZOR_NN_ERR_INVALID;
    feeds_output |= c->owner()->type() == ZOR_NN_NODE_OUTPUT;
    consumers.push_back(c);
  }
  // Checked before the first edit, so a refusal leaves the graph as it was.
  if (source == nullptr) return ZOR_NN_ERR_INVALID;
  // The source's tensor becomes what the graph delivers, so it takes over the output flag and the
  // id of the old output tensor. Otherwise the result would appear under a different id.
  if (feeds_output) {
    zor_nn_tensor_base* from = static_cast<zor_nn_tensor_base*>(source->tensor());
    zor_nn_tensor* to = out->tensor();
    if (from == nullptr || to == nullptr) return ZOR_NN_ERR_INVALID;
    from->set_flag(ZOR_NN_TENSOR_GRAPH_OUTPUT);
    const int st = static_cast<int>(from->set_id(to->id()));
    if (st != 0) return st;
  }
  int st = disconnect_inputs(graph, node, false);
  if (st == 0) st = disconnect_outputs(graph, node);
  if (st != 0) return st;
  // The consumers keep their original order, as they were listed before their edges were cut.
  for (zor_nn_port_base* c : consumers) {
    st = static_cast<int>(graph.add_edge(source, c));
    if (st != 0) return st;
  }
  return ZOR_NN_OK;
}

// Places the node directly behind the anchor. It must have exactly one free input and one free
// output port; ports already wired, for example to constants, are ignored.
int zor_nn_graph_transform_base::inject_node(zor_nn_graph_base& graph, zor_nn_node& node,
                                             zor_nn_node& anchor) {
  zor_nn_port_base* in = nullptr;
  zor_nn_port_base* out = nullptr;
  if (count_ports(node, ZOR_NN_PORT_INPUT, false, in) != 1 ||
      count_ports(node, ZOR_NN_PORT_OUTPUT, false, out) != 1)
    return ZOR_NN_ERR_NOT_SUPPORTED;
  return inject_node(graph, node, anchor, in, out);
}

int zor_nn_graph_transform_base::inject_node(zor_nn_graph_base& graph, zor_nn_node&,
                                             zor_nn_node& anchor, zor_nn_port* in,
                                             zor_nn_port* out) {
  // With a second output port it would be unclear which edge to split.
  if (outputs_of(anchor) != 1) return ZOR_NN_ERR_NOT_SUPPORTED;
  zor_nn_port_base* anchor_out = out_port(anchor, 0);
  if (anchor_out == nullptr) return ZOR_NN_ERR_INVALID;
  std::vector<zor_nn_port_base*> consumers;
  if (pair_ports_of(*anchor_out, consumers) != 0) return ZOR_NN_ERR_INVALID;
  int st = disconnect_outputs(graph, anchor);
  if (st != 0) return st;
  st = static_cast<int>(graph.add_edge(anchor_out, static_cast<zor_nn_port_base*>(in)));
  if (st != 0) return st;
  // An anchor without consumers just gets the node attached at its end, and only in this case may
  // out be null. No tensors are assigned here, so the caller has to do that.
  if (consumers.empty()) return ZOR_NN_OK;
  if (out == nullptr) return ZOR_NN_ERR_INVALID;
  for (zor_nn_port_base* c : consumers) {
    st = static_cast<int>(graph.add_edge(static_cast<zor_nn_port_base*>(out), c));
    if (st != 0) return st;
  }
  return ZOR_NN_OK;
}

// Moves all edges of the old node to the replacement, which also takes over the output tensor. The
// replacement must have one output port and as many input ports as the old node. The old node is
// left unconnected for the caller to remove.
int zor_nn_graph_transform_base::replace_node(zor_nn_graph_base& graph, zor_nn_node& old,
                                              zor_nn_node& replacement) {
  bool failed = false;
  std::vector<zor_nn_port_base*> sources;
  for (int i = 0; i < inputs_of(old); ++i) {
    zor_nn_port_base* p = in_port(old, i);
    // An input port with no producer or with several cannot be mapped one to one, so the
    // replacement is refused.
    zor_nn_port_base* src = p != nullptr && p->pair_count() == 1 ? p->pair_port(0) : nullptr;
    if (src == nullptr) {
      failed = true;
      break;
    }
    sources.push_back(src);
  }
  zor_nn_port_base* old_out = outputs_of(old) == 1 ? out_port(old, 0) : nullptr;
  zor_nn_tensor* t = old_out == nullptr ? nullptr : old_out->tensor();
  std::vector<zor_nn_port_base*> consumers;
  if (t == nullptr) {
    failed = true;
  } else {
    for (int i = 0; i < old_out->pair_count(); ++i) {
      zor_nn_port_base* c = old_out->pair_port(i);
      // A consumer that holds a different tensor than the output port would end up reading
      // something the replacement does not write.
      if (c == nullptr || c->tensor() != t) {
        failed = true;
        break;
      }
      consumers.push_back(c);
    }
  }
  if (!failed) {
    failed = disconnect_inputs(graph, old, true) != 0 || disconnect_outputs(graph, old) != 0;
  }
  if (failed || outputs_of(replacement) != 1 ||
      inputs_of(replacement) != static_cast<int>(sources.size()))
    return ZOR_NN_ERR_NOT_SUPPORTED;
  int st = ZOR_NN_OK;
  // Source i goes to input port i, so both nodes must have their inputs in the same order.
  for (size_t i = 0; i < sources.size() && st == 0; ++i) {
    zor_nn_port_base* p = in_port(replacement, static_cast<int>(i));
    st = p == nullptr ? ZOR_NN_ERR_INVALID : graph.add_edge(sources[i], p);
  }
  zor_nn_port_base* rep_out = out_port(replacement, 0);
  if (rep_out == nullptr) return ZOR_NN_ERR_INVALID;
  // Set before the consumers are attached, so both ends of each new edge already hold the same
  // tensor.
  rep_out->set_tensor(t);
  if (st != 0) return st;
  for (zor_nn_port_base* c : consumers) {
    st = static_cast<int>(graph.add_edge(rep_out, c));
    if (st != 0) return st;
  }
  return ZOR_NN_OK;
}

int zor_nn_graph_transform_base::replace_tensor(zor_nn_node* node, zor_nn_port_type type,
                                                unsigned int index, zor_nn_tensor* tensor) {
  if (node == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_port_base* port = base_of(node)->get_port(type, static_cast<int>(index));
  if (port == nullptr) return ZOR_NN_ERR_INVALID;
  return replace_tensor(port, tensor);
}

// Gives a whole connection the new tensor, whichever end is passed in. If P feeds A and B, calling
// this for A's input updates P's output and the inputs of A and B, because they share one tensor.
// A port without pairs leaves nothing to update: it keeps its own tensor and the result is
// ZOR_NN_OK.
int zor_nn_graph_transform_base::replace_tensor(zor_nn_port* port, zor_nn_tensor* tensor) {
  if (port == nullptr) return ZOR_NN_ERR_INVALID;
  std::vector<zor_nn_port_base*> ports;
  auto add = [&ports](zor_nn_port_base* p) {
    // The same port can be reached by several routes, but it should be set once.
    if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
  };
  for (int i = 0; i < port->pair_count(); ++i) {
    zor_nn_port_base* pair = port->pair_port(i);
    if (pair == nullptr) return ZOR_NN_ERR_INVALID;
    add(pair);
    // The second step leads back to the port itself and to its siblings, which is how they join
    // the list.
    for (int k = 0; k < pair->pair_count(); ++k) {
      zor_nn_port_base* second = pair->pair_port(k);
      if (second == nullptr) return ZOR_NN_ERR_INVALID;
      add(second);
    }
  }
  // Setting starts only after the whole list is known, so a missing pair is reported before any
  // tensor has changed.
  for (zor_nn_port_base* p : ports) {
    const int st = static_cast<int>(p->set_tensor(tensor));
    if (st != 0) return st;
  }
  return ZOR_NN_OK;
}

// Remembers who feeds the node so that connect_input_pair_ports() can wire another node the same
// way. Entries are appended, so the list must arrive empty: position i stands for input port i.
// Each port needs exactly one producer.
int zor_nn_graph_transform_base::get_input_pair_ports(zor_nn_node_base& node,
                                                      std::vector<zor_nn_port_base*>& list) {
  for (int i = 0; i < inputs_of(node); ++i) {
    zor_nn_port_base* p = in_port(node, i);
    if (p == nullptr || p->pair_count() != 1) return ZOR_NN_ERR_NOT_SUPPORTED;
    zor_nn_port_base* pair = p->pair_port(0);
    if (pair == nullptr) return ZOR_NN_ERR_INVALID;
    list.push_back(pair);
  }
  return list.empty() ? ZOR_NN_ERR_INVALID : ZOR_NN_OK;
}

int zor_nn_graph_transform_base::get_output_pair_ports(zor_nn_node_base& node,
                                                       std::vector<zor_nn_port_base*>& list) {
  if (outputs_of(node) != 1) return ZOR_NN_ERR_NOT_SUPPORTED;
  zor_nn_port_base* out = out_port(node, 0);
  if (out != nullptr && pair_ports_of(*out, list) != 0) return ZOR_NN_ERR_INVALID;
  // A node without consumers counts as an error here, unlike in connect_output_pair_ports(), which
  // accepts an empty list.
  return list.empty() ? ZOR_NN_ERR_INVALID : ZOR_NN_OK;
}

// Counterpart of get_input_pair_ports(). A failing edge does not stop the loop; its status is
// merged into the result, while a missing port ends it at once with earlier edges in place.
int zor_nn_graph_transform_base::connect_input_pair_ports(zor_nn_graph_base& graph,
                                                          zor_nn_node_base& node,
                                                          std::vector<zor_nn_port_base*>& list) {
  int st = ZOR_NN_OK;
  for (size_t i = 0; i < list.size(); ++i) {
    zor_nn_port_base* in = in_port(node, static_cast<int>(i));
    if (list[i] == nullptr || in == nullptr) return ZOR_NN_ERR_INVALID;
    st |= static_cast<int>(graph.add_edge(list[i], in));
  }
  return st;
}

// Attaches each listed consumer to output port 0, so it fits nodes with a single result.
int zor_nn_graph_transform_base::connect_output_pair_ports(zor_nn_graph_base& graph,
                                                           zor_nn_node_base& node,
                                                           std::vector<zor_nn_port_base*>& list) {
  if (list.empty()) return ZOR_NN_OK;
  zor_nn_port_base* out = out_port(node, 0);
  if (out == nullptr) return ZOR_NN_ERR_INVALID;
  int st = ZOR_NN_OK;
  for (zor_nn_port_base* p : list) {
    if (p == nullptr) return ZOR_NN_ERR_INVALID;
    st |= static_cast<int>(graph.add_edge(out, p));
  }
  return st;
}

// Runs a step on every usable match of one pattern and stops at the first status that is not 0.
// With marks_changed set, each successful step counts as a change; otherwise the step has to set
// the flag itself, which suits passes that may leave a match alone.
int zor_nn_graph_transform_base::transform_matches(zor_nn_graph_matcher& matcher,
                                                   const zor_nn_graph_pattern& pattern,
                                                   bool& changed, bool marks_changed,
                                                   const match_step& step) {
  std::vector<zor_nn_sub_graph> matches;
  const int st = matcher.match(pattern, matches);
  if (st != 0) return st;
  // Done before the first step, so the record covers the removals made while these matches are
  // worked through.
  begin_removal_record();
  for (zor_nn_sub_graph& sub : matches) {
    // Tested for each match just before its step, since any earlier step may have destroyed one of
    // its nodes.
    if (holds_removed_node(sub)) continue;
    const int r = step(sub, changed);
    if (r != 0) return r;
    if (marks_changed) changed = true;
  }
  return ZOR_NN_OK;
}

// Compares addresses only and never looks into a node, because those in question may already be
// destroyed.
bool zor_nn_graph_transform_base::holds_removed_node(const zor_nn_sub_graph& sub) const {
  for (const zor_nn_node_base* n : sub.nodes) {
    // Converted to the base pointer first, the type under which remove_node() stored the address.
    const zor_nn_node* node = n;
    if (mRemoved.count(node) != 0) return true;
  }
  return false;
}
