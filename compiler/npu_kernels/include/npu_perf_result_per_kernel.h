#ifndef NPU_PERF_RESULT_PER_KERNEL_H
#define NPU_PERF_RESULT_PER_KERNEL_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "npu_export.h"
#include "npu_perf_result.h"
#include "npu_section_status.h"

// The results of one registered kernel, in evaluation order.
class NPU_EXPORT npu_perf_result_per_kernel {
 public:
  explicit npu_perf_result_per_kernel(npu_kernel* kernel) : m_kernel(kernel) {}
  virtual ~npu_perf_result_per_kernel() {}

  // NPU_SECTION_SELECTOR for another kernel's result (nothing stored), else 0.
  int32_t add_result(const npu_perf_result& result);
  int32_t add_result(npu_perf_result&& result);
  // The same, built in place: the search's hot path, hence inline.
  int32_t add_result(npu_kernel* kernel, npu_param_value_range pairs, const npu_perf_data& perf) {
    if (kernel != m_kernel) return NPU_SECTION_SELECTOR;
    m_results.emplace_back();
    npu_perf_result& r = m_results.back();
    r.kernel = kernel;
    r.params.assign(pairs);
    r.perf = perf;
    return 0;
  }

  npu_kernel* kernel() const { return m_kernel; }
  const std::vector<npu_perf_result>& results() const { return m_results; }
  void reserve(size_t count) { m_results.reserve(count); }

 private:
  npu_kernel* m_kernel;
  std::vector<npu_perf_result> m_results;
};

#endif
