#ifndef ZOR_NN_TARGET_H
#define ZOR_NN_TARGET_H

#include <cstdint>
#include <iosfwd>
#include <string>

#include "npu_export.h"

class zor_nn_compiler_internal;
class zor_nn_node_base;
class zor_nn_target;

enum zor_nn_target_status : uint32_t {
  ZOR_NN_TARGET_NEW = 0,
  ZOR_NN_TARGET_RUNNING = 1,
  ZOR_NN_TARGET_FAILED = 2,
  ZOR_NN_TARGET_DONE = 3,
};

// Told of every status change of a target it watches.
class NPU_EXPORT zor_nn_target_observer {
 public:
  virtual ~zor_nn_target_observer() {}
  virtual void notify(zor_nn_target& target, unsigned int status) = 0;
};

// The lowering of one graph node. The target stage constructs it and runs process(), which runs
// do_process() once; the later stages then ask the target for sizes, data and code.
class NPU_EXPORT zor_nn_target {
 public:
  zor_nn_target(zor_nn_node_base& node, zor_nn_compiler_internal& compiler);
  virtual ~zor_nn_target();
  zor_nn_target(const zor_nn_target&) = delete;
  zor_nn_target& operator=(const zor_nn_target&) = delete;

  // True once a kernel was chosen; code generation asks it for op nodes.
  virtual bool can_generate_code() const = 0;
  // The layer's assembly text; the info dump calls it.
  virtual unsigned int generate_code(std::ostream& os) = 0;
  // Chooses and configures the kernel; called by process() only.
  virtual unsigned int do_process() = 0;

  // Running while do_process runs, then ZOR_NN_TARGET_DONE on ZOR_NN_OK or ZOR_NN_TARGET_FAILED;
  // returns its status.
  unsigned int process();
  // The node's name when the target was made.
  const std::string& name() const { return mName; }
  unsigned int status() const { return mStatus; }
  void set_observer(zor_nn_target_observer& observer) { mObserver = &observer; }

 protected:
  unsigned int mStatus = ZOR_NN_TARGET_NEW;
  zor_nn_node_base& mNode;
  zor_nn_compiler_internal& mCompiler;
  zor_nn_target_observer* mObserver = nullptr;
  std::string mName;
};

#endif
