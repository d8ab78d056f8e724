#ifndef ZOR_NN_GRAPH_PASS_UTIL_H
#define ZOR_NN_GRAPH_PASS_UTIL_H

#include <vector>

#include "zor_nn_enums.h"
#include "zor_nn_status.h"

class zor_nn_factory;
class zor_nn_graph_base;
class zor_nn_node_base;
class zor_nn_port_base;
class zor_nn_prop_container;
class zor_nn_tensor;

// Small pieces shared by the rewrite passes; every function only reads or edits what it is given.
namespace zor_nn_pass {

// A new op node of the kind, added to the graph; null when it cannot be created or added.
zor_nn_node_base* create_op(zor_nn_factory& factory, zor_nn_graph_base& graph, zor_nn_op_type op);
// Padding SAME, stride and pooling size 1: the settings of a pass-through max pool.
unsigned int set_pass_through_pool(zor_nn_prop_container& props);
// The pair ports of the node's output port 0 in order; ZOR_NN_ERR_INVALID for a missing port or
// pair port.
int output_consumers(zor_nn_node_base& node, std::vector<zor_nn_port_base*>& consumers);
// The fused activation that stands for a cubic-approximated activation op, NONE for others.
zor_nn_fused_activation cubic_activation_of(zor_nn_op_type op);
// Sets the fused activation standing for the node's op (and leaky relu's alpha), then the
// cubic input range; statuses ORed.
unsigned int carry_cubic_activation(zor_nn_node_base& activation, zor_nn_prop_container& target,
                                    float min, float max);
// The real value of the first stored element: float data as it is, integer data through the
// record's scale and offset, read signed or unsigned by the data type. 5 without data or for
// another record type.
int first_value(const zor_nn_tensor& tensor, float& value);
bool same_shape(const zor_nn_tensor& a, const zor_nn_tensor& b);
bool is_op(const zor_nn_node_base* node, zor_nn_op_type op);
bool is_eltwise_add_sub(const zor_nn_node_base* node);
bool is_eltwise(const zor_nn_node_base* node);
bool is_graph_input(const zor_nn_node_base* node);
bool is_constant(const zor_nn_node_base* node);

}  // namespace zor_nn_pass

#endif
