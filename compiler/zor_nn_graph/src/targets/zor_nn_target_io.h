#ifndef ZOR_NN_TARGET_IO_H
#define ZOR_NN_TARGET_IO_H

#include "npu_export.h"
#include "zor_nn_target_base.h"

// Target of graph input and output nodes: no kernel, no code, no data. An input asks its first
// consumer's kernel how it must be stored; with property 3 it is placed in the intermediate
// buffer.
class NPU_EXPORT zor_nn_target_io : public zor_nn_target_base {
 public:
  zor_nn_target_io(npu_perf_model& perf, zor_nn_node_base& node,
                   zor_nn_compiler_internal& compiler);

  unsigned int do_process() override { return ZOR_NN_OK; }
  // ZOR_NN_ERR_NOT_SUPPORTED for an input without consumer, ZOR_NN_ERR_INVALID when the consumer
  // has no target or cannot lay it out.
  unsigned int get_data_size(unsigned int& static_size, unsigned int& dynamic_size) override;
  // Places a planned graph input (property 3) only.
  unsigned int set_dynamic_base_addr(unsigned char* base, unsigned int offset, int mode) override;
};

#endif
