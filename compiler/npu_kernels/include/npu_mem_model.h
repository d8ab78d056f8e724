#ifndef NPU_MEM_MODEL_H
#define NPU_MEM_MODEL_H

#include <cstdint>
#include <string>

#include "npu_export.h"

// One memory transfer as a timing query would describe it; no kernel asks.
struct npu_mem_transaction {
  uint32_t bytes = 0;
};

// Memory model handed to the kernels' cost estimates. It holds no state: the estimates are
// analytic, so a configuration name is accepted and nothing is read.
class NPU_EXPORT npu_mem_model {
 public:
  virtual ~npu_mem_model() {}

  // Logs "unexpected call!" at level 2 and returns 1.0.
  virtual double get_time(const npu_mem_transaction& transaction);

  // Accepts e.g. "savo_v2_nominal.cfg"; returns 0.
  int32_t init_model(const std::string& name);
};

// Tensor description of the memory model's timing queries, which no kernel makes.
class NPU_EXPORT npu_mem_tensor_spec {
 public:
  // Logs "unexpected call!" at level 2 and returns 1.
  uint32_t get_total_size() const;
};

#endif
