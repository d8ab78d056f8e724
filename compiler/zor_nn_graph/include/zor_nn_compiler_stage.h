#ifndef ZOR_NN_COMPILER_STAGE_H
#define ZOR_NN_COMPILER_STAGE_H

#include <string>

#include "npu_export.h"
#include "zor_nn_status.h"

class zor_nn_compiler_internal;
class zor_nn_graph_base;

// Base of every pipeline stage. The compiler constructs its stages over its internal interface,
// calls init() once from its init, and for every compilation first cleanup() of every stage and
// then compile() of each in pipeline order, stopping at the first non-zero status.
class NPU_EXPORT zor_nn_compiler_stage {
 public:
  zor_nn_compiler_stage(zor_nn_compiler_internal& compiler, const std::string& name);
  virtual ~zor_nn_compiler_stage();
  zor_nn_compiler_stage(const zor_nn_compiler_stage&) = delete;
  zor_nn_compiler_stage& operator=(const zor_nn_compiler_stage&) = delete;

  virtual unsigned int init() { return ZOR_NN_OK; }
  // Releases what the previous compilation left.
  virtual unsigned int cleanup() { return ZOR_NN_OK; }
  virtual unsigned int compile(zor_nn_graph_base& graph) = 0;

  // The display name the logs print.
  const std::string& name() const { return mName; }

 protected:
  std::string mName;
  zor_nn_compiler_internal& mCompiler;
};

#endif
