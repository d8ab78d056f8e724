#ifndef BENCH_LISTED_KERNEL_H
#define BENCH_LISTED_KERNEL_H

#include <cstdint>
#include <utility>
#include <vector>

#include "npu_kernel.h"

// A kernel family with a listed space, a trivial check and a cost that varies per set: what the
// performance model's own loop costs, without a real family's validation around it.
class listed_kernel : public npu_kernel {
 public:
  explicit listed_kernel(std::vector<npu_param_value_set> sets)
      : npu_kernel("bench", NPU_OP_MAX_POOL), m_sets(std::move(sets)) {
    npu_tensor_descriptor d;
    d.x = 56, d.y = 56, d.ni = 64, d.no = 1;
    config_data(NPU_DATA_INPUT, d);
    config_data(NPU_DATA_OUTPUT, d);
    refill();
  }
  void refill() { m_param_space = m_sets; }
  const std::vector<npu_param_value_set>& sets() const { return m_sets; }

  const npu_perf_data& get_perf(npu_mem_model& model) override {
    m_perf.cost = (get_param(0) * 2654435761u) >> 20;
    return npu_kernel::get_perf(model);
  }
  int32_t accumulator_info(int32_t&, float&) override { return 0; }
  int32_t init_dma() override { return 0; }
  int32_t init_cal() override { return 0; }

 private:
  std::vector<npu_param_value_set> m_sets;
};

#endif
