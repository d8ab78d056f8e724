#ifndef ZOR_NN_FACTORY_H
#define ZOR_NN_FACTORY_H

#include <string>

#include "npu_export.h"
#include "zor_nn_enums.h"
#include "zor_nn_quant.h"
#include "zor_nn_tensor_layout.h"

class zor_nn_compiler;
class zor_nn_node;
class zor_nn_graph;
class zor_nn_tensor;
class zor_nn_partition;
class zor_nn_blob;
class zor_nn_lut;
class zor_nn_graph_resize;

// Creates every compiler object. Objects returned belong to the caller, who deletes them through
// their virtual destructors; a lookup table is shared by reference count instead.
class NPU_EXPORT zor_nn_factory {
 public:
  // The process-wide factory; never null.
  static zor_nn_factory* get();

  virtual zor_nn_compiler* create_compiler() = 0;
  // A node of the kind for the node type (and, for op nodes, the op type) after its init();
  // null for a node type other than input, output, op and constant data.
  virtual zor_nn_node* create_node(zor_nn_node_type type, zor_nn_op_type op) = 0;
  virtual zor_nn_graph* create_graph(const std::string& name) = 0;
  // A tensor with a fresh process-wide id.
  virtual zor_nn_tensor* create_tensor(const std::string& name, zor_nn_data_type type,
                                       const zor_nn_tensor_shape& shape,
                                       const zor_nn_quant& quant) = 0;
  virtual zor_nn_partition* create_partition() = 0;
  virtual zor_nn_blob* create_blob() = 0;
  virtual zor_nn_lut* create_lut() = 0;
  virtual zor_nn_graph_resize* create_graph_resize() = 0;
  // Tensor ids read from a model file are reserved so that new tensors never take them.
  virtual unsigned int add_reserve_id(unsigned int id) = 0;
  virtual unsigned int reset_reserved_id() = 0;

  virtual ~zor_nn_factory() {}
};

#endif
