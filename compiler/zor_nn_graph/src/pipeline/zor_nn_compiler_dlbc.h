#ifndef ZOR_NN_COMPILER_DLBC_H
#define ZOR_NN_COMPILER_DLBC_H

#include "zor_nn_compiler_stage.h"
#include "zor_nn_enums.h"

class zor_nn_node_base;

// "dlbc planning": decides for every activation tensor whether hardware 2.0 may keep it
// compressed, in the tensor's DLBC status. DISABLED is sticky: once any producer or consumer
// disables a tensor no later decision enables it. Marks only; allocates nothing.
class zor_nn_compiler_dlbc : public zor_nn_compiler_stage {
 public:
  explicit zor_nn_compiler_dlbc(zor_nn_compiler_internal& compiler);
  ~zor_nn_compiler_dlbc() override;

  unsigned int compile(zor_nn_graph_base& graph) override;

  unsigned int handle_node(zor_nn_node_base& node);
  // Writes the tensors of the node's ports of one type; constant inputs keep their status.
  unsigned int config_dlbc(zor_nn_node_base& node, zor_nn_port_type type, unsigned int disable);
};

#endif
