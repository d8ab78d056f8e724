#ifndef ZOR_NN_COMPILER_INTERNAL_H
#define ZOR_NN_COMPILER_INTERNAL_H

#include "npu_export.h"
#include "zor_nn_compile_info.h"
#include "zor_nn_compile_prop.h"
#include "zor_nn_enums.h"

class zor_nn_allocator;
class zor_nn_graph_traverser_base;
class zor_nn_node_base;
class zor_nn_target_base;

// What every stage and target reaches of the compiler object that runs it: the allocator, the
// node order of the sorting stage, the targets of the target stage, the output records, the
// compile properties and the custom-op flags. Implemented by the compiler object and by the
// partitioner (null objects, empty records). Stages call it from their compile(); during the
// data-and-code stage two threads read through it at once, and only the code thread writes
// (its binary item and the layer count).
class NPU_EXPORT zor_nn_compiler_internal {
 public:
  virtual ~zor_nn_compiler_internal() {}

  // Null before init.
  virtual zor_nn_allocator* get_allocator() = 0;
  // Null before the sorting stage of this compilation has run.
  virtual zor_nn_graph_traverser_base* get_graph_traverser() = 0;
  // Takes ownership; does not delete an order already held.
  virtual unsigned int set_graph_traverser(zor_nn_graph_traverser_base* traverser) = 0;
  // The node's target from the last target stage, or null; never changes what it holds.
  virtual zor_nn_target_base* get_target(zor_nn_node_base* node) = 0;
  virtual zor_nn_bin_info& get_bin_info() = 0;
  virtual zor_nn_io_info& get_io_info() = 0;
  virtual zor_nn_intermediate_info& get_intermediate_info() = 0;
  virtual unsigned int get_compiling_option(zor_nn_compile_prop id) const = 0;
  // Accepts only the internal properties 2 and 9; ZOR_NN_ERR_INVALID for any other.
  virtual unsigned int set_internal_value(zor_nn_compile_prop id, unsigned int value) = 0;
  virtual zor_nn_exe_sequence_info& get_exe_sequence_info() = 0;
  virtual zor_nn_macc_info& get_macc_info() = 0;
  virtual bool get_custom_op_status(zor_nn_op_type op) const = 0;

  // The one reading of the hardware-generation property: exactly 1 means hardware 2.0.
  bool is_second_generation() const {
    return get_compiling_option(ZOR_NN_COMPILE_HW_GENERATION) == 1;
  }
};

#endif
