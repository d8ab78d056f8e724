#ifndef ZOR_NN_GRAPH_TRANSFORM_BASE_H
#define ZOR_NN_GRAPH_TRANSFORM_BASE_H

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "npu_export.h"
#include "zor_nn_enums.h"
#include "zor_nn_graph_pattern.h"
#include "zor_nn_status.h"
#include "zor_nn_sub_graph.h"

class zor_nn_factory;
class zor_nn_graph_base;
class zor_nn_graph_matcher;
class zor_nn_node;
class zor_nn_node_base;
class zor_nn_port;
class zor_nn_port_base;
class zor_nn_tensor;

// Base of every graph transformation (pass). The transformation stage constructs the pass through
// its registry, then calls transform() once per compiled graph, with the stage's matcher and a
// changed flag it cleared; a pass only ever sets the flag. The editing operations keep ports, pair
// lists, tensors, parent and child lists and the graph's node lists consistent, and report through
// their status: ZOR_NN_OK success, ZOR_NN_ERR_NOT_SUPPORTED a port layout the operation does not
// handle, ZOR_NN_ERR_INVALID a missing node, port, peer, owner or tensor; graph edge statuses are
// passed on. None undoes what it already changed.
class NPU_EXPORT zor_nn_graph_transform_base {
 public:
  zor_nn_graph_transform_base(zor_nn_factory& factory, const std::string& name);
  virtual ~zor_nn_graph_transform_base();
  zor_nn_graph_transform_base(const zor_nn_graph_transform_base&) = delete;
  zor_nn_graph_transform_base& operator=(const zor_nn_graph_transform_base&) = delete;

  virtual const std::string& name() const { return mName; }
  virtual int transform(zor_nn_graph_base& graph, zor_nn_graph_matcher& matcher, bool& changed) = 0;

  // Cuts every edge of the node, then destroys it; on a failing edge the node stays.
  int remove_node(zor_nn_graph_base& graph, zor_nn_node* node);
  zor_nn_node_base* subgraph_op_node(zor_nn_sub_graph& sub, int index, int op);
  // Splices the chain first..last out: first's producer feeds everything last fed.
  int disconnect_nodes(zor_nn_graph_base& graph, zor_nn_node_base& first, zor_nn_node_base& last);
  int connected(zor_nn_node& a, zor_nn_node& b, zor_nn_port_base*& out, zor_nn_port_base*& in);
  int disconnect_node(zor_nn_graph_base& graph, zor_nn_node& producer, zor_nn_node& consumer);
  int disconnect_inputs(zor_nn_graph_base& graph, zor_nn_node& node, bool with_constants);
  int disconnect_outputs(zor_nn_graph_base& graph, zor_nn_node& node);
  int disconnect_node(zor_nn_graph_base& graph, zor_nn_node& node, bool with_constants);
  int connect_node(zor_nn_graph_base& graph, zor_nn_node& source, zor_nn_node& target, int output,
                   int input);
  // Feeds the node's consumers from its producer; the node stays, joined to its constants only.
  int bypass_node(zor_nn_graph_base& graph, zor_nn_node& node);
  int inject_node(zor_nn_graph_base& graph, zor_nn_node& node, zor_nn_node& anchor);
  int inject_node(zor_nn_graph_base& graph, zor_nn_node& node, zor_nn_node& anchor, zor_nn_port* in,
                  zor_nn_port* out);
  // Puts replacement in old's place port for port; old stays in the graph, unconnected.
  int replace_node(zor_nn_graph_base& graph, zor_nn_node& old, zor_nn_node& replacement);
  int replace_tensor(zor_nn_node* node, zor_nn_port_type type, unsigned int index,
                     zor_nn_tensor* tensor);
  // Every port on the port's edges, the port included, takes the tensor.
  int replace_tensor(zor_nn_port* port, zor_nn_tensor* tensor);
  int get_input_pair_ports(zor_nn_node_base& node, std::vector<zor_nn_port_base*>& list);
  int get_output_pair_ports(zor_nn_node_base& node, std::vector<zor_nn_port_base*>& list);
  int connect_input_pair_ports(zor_nn_graph_base& graph, zor_nn_node_base& node,
                               std::vector<zor_nn_port_base*>& list);
  int connect_output_pair_ports(zor_nn_graph_base& graph, zor_nn_node_base& node,
                                std::vector<zor_nn_port_base*>& list);

 protected:
  // One step of the pass loop: transforms one occurrence and may set changed.
  typedef std::function<int(zor_nn_sub_graph&, bool&)> match_step;

  // The pass loop: matches the pattern, then runs step over every occurrence in order and stops at
  // the first failure. With marks_changed a successful step sets changed; otherwise the step
  // decides. An occurrence holding a node removed by an earlier step of the same loop is passed
  // over: matches are collected before any edit.
  int transform_matches(zor_nn_graph_matcher& matcher, const zor_nn_graph_pattern& pattern,
                        bool& changed, bool marks_changed, const match_step& step);
  // For passes with loops of their own: forget the removals of an earlier loop, and tell whether an
  // occurrence holds a node removed since. Only addresses are compared.
  void begin_removal_record() { mRemoved.clear(); }
  bool holds_removed_node(const zor_nn_sub_graph& sub) const;

  zor_nn_factory& mFactory;

 private:
  std::string mName;
  // Membership only: the record never decides an order.
  std::unordered_set<const zor_nn_node*> mRemoved;
};

#endif
