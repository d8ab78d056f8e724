#ifndef ZOR_NN_FACTORY_ZOR_H
#define ZOR_NN_FACTORY_ZOR_H

#include "npu_export.h"
#include "zor_nn_factory_base.h"

// The process-wide factory: adds the compiler, partitioner, blob, lookup-table and graph-resize
// creators.
class NPU_EXPORT zor_nn_factory_zor : public zor_nn_factory_base {
 public:
  zor_nn_factory_zor();
  ~zor_nn_factory_zor() override;

  zor_nn_compiler* create_compiler() override;
  zor_nn_partition* create_partition() override;
  zor_nn_blob* create_blob() override;
  zor_nn_lut* create_lut() override;
  zor_nn_graph_resize* create_graph_resize() override;
};

#endif
