#ifndef ZOR_NN_COMPILER_H
#define ZOR_NN_COMPILER_H

#include "npu_export.h"
#include "zor_nn_compile_info.h"
#include "zor_nn_compile_prop.h"
#include "zor_nn_enums.h"

class zor_nn_allocator;
class zor_nn_graph;

// The compiler as clients see it. Made by zor_nn_factory::create_compiler. Calling order:
// set_property / set_custom_op any time before compile; init once with the allocator; compile
// any number of times; get_object / get_model_config after a successful compile and before the
// next; deinit or delete at the end. Statuses are the compiler's unsigned statuses.
//
// One compilation at a time per process: the hardware description (npu_hw) is process-wide, so
// init and compile, and the partitioner's init, hold one process-wide lock for all of their work.
// Clients may call them from any threads; a second waits until the first returns. Nothing may
// call one from inside another on the same thread (an allocator callback): it would wait for
// ever. A caller that holds a lock of its own around them (the driver) takes it first, always.
class NPU_EXPORT zor_nn_compiler {
 public:
  virtual ~zor_nn_compiler() {}

  virtual unsigned int version() const = 0;
  // Builds the stage pipeline; the allocator of the first call is kept. Holds the compile lock.
  virtual unsigned int init(zor_nn_allocator& allocator) = 0;
  virtual unsigned int deinit() = 0;
  // Runs the stages in order under the compile lock; the first non-zero stage status is returned.
  virtual unsigned int compile(zor_nn_graph& graph) = 0;
  // out is the caller's std::vector of the kind's item type; handing out kind 0 passes the
  // buffers to the caller.
  virtual unsigned int get_object(zor_nn_obj_type kind, void* out) = 0;
  virtual unsigned int set_property(zor_nn_compile_prop id, unsigned int value) = 0;
  virtual unsigned int get_property(zor_nn_compile_prop id) const = 0;
  virtual unsigned int get_model_config(zor_nn_config_info& out) = 0;
  virtual unsigned int set_custom_op(zor_nn_op_type op, bool on) = 0;
};

#endif
