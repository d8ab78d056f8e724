#ifndef ZOR_NN_COMPILER_GRAPH_H
#define ZOR_NN_COMPILER_GRAPH_H

#include <vector>

#include "npu_export.h"
#include "zor_nn_compiler_stage.h"
#include "zor_nn_graph_transform.h"
#include "zor_nn_status.h"

class zor_nn_graph_matcher;
class zor_nn_graph_transform_base;

// "graph transformation", the pipeline's second stage: runs the numbered passes, each once, in the
// order their prerequisites give. The compiler calls init() once (compile property 5 must be set
// by then: it decides whether pass 31 exists); the partitioner instead asks get_transform_passes,
// edits the list and hands it to init(list). Both append to the passes already installed. Every
// compilation then calls cleanup() and compile(), which makes the matcher the passes share.
class NPU_EXPORT zor_nn_compiler_graph : public zor_nn_compiler_stage {
 public:
  explicit zor_nn_compiler_graph(zor_nn_compiler_internal& compiler);
  ~zor_nn_compiler_graph() override;

  unsigned int init() override;
  unsigned int cleanup() override;
  unsigned int compile(zor_nn_graph_base& graph) override;
  // Checks the list against the prerequisites, then installs its passes in list order.
  virtual unsigned int init(const std::vector<zor_nn_graph_transform>& list);

  // The pass order for this compiler's platform; ZOR_NN_ERR_INVALID on a prerequisite cycle.
  unsigned int get_transform_passes(std::vector<zor_nn_graph_transform>& passes);
  // Appends the registry's pass; ZOR_NN_ERR_ALLOC for a number above 31.
  unsigned int add_transformation(zor_nn_graph_transform t);
  // Gives every graph input and output node the id of its tensor as buffer id.
  unsigned int store_io_buffer_ids(zor_nn_graph_base& graph);
  // Deletes the passes, then the matcher.
  unsigned int tear_down();

 protected:
  std::vector<zor_nn_graph_transform_base*>& transformations() { return mTransformations; }

 private:
  zor_nn_graph_matcher* mMatcher = nullptr;
  std::vector<zor_nn_graph_transform_base*> mTransformations;
};

#endif
