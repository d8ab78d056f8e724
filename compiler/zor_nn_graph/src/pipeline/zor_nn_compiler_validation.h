#ifndef ZOR_NN_COMPILER_VALIDATION_H
#define ZOR_NN_COMPILER_VALIDATION_H

#include <cstdint>

#include "zor_nn_compiler_stage.h"

class zor_nn_graph_traverser_dftop;
class zor_nn_node_base;
class zor_nn_port_base;
class zor_nn_tensor_base;

// "graph validation": checks ids, connections and quantisation of every node, normalises node
// names, gives tensors their roles and graph inputs and outputs their ids, and checks that the
// graph has one batch size. The first problem ends the stage with its status and a log line;
// changes made before it stay.
class zor_nn_compiler_validation : public zor_nn_compiler_stage {
 public:
  explicit zor_nn_compiler_validation(zor_nn_compiler_internal& compiler);
  ~zor_nn_compiler_validation() override;

  unsigned int compile(zor_nn_graph_base& graph) override;

  unsigned int validate_node(zor_nn_node_base& node);
  unsigned int fix_or_validate_tensor_id_and_flag(zor_nn_graph_base& graph);
  unsigned int modify_graph_batch_size(zor_nn_graph_base& graph);
  unsigned int enforce_single_batch(bool on);
  unsigned int validate_connection(zor_nn_port_base& a, zor_nn_port_base& b,
                                   zor_nn_tensor_base& tensor);

 private:
  zor_nn_graph_traverser_dftop* mOrder = nullptr;
  // Names nodes that have neither name nor id; runs on across compilations.
  uint32_t mNameCounter = 0;
  bool mEnforceSingleBatch = true;
};

#endif
