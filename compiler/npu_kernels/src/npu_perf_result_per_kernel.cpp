#include "npu_perf_result_per_kernel.h"

#include <utility>

int32_t npu_perf_result_per_kernel::add_result(const npu_perf_result& result) {
  if (result.kernel != m_kernel) return NPU_SECTION_SELECTOR;
  m_results.push_back(result);
  return 0;
}

int32_t npu_perf_result_per_kernel::add_result(npu_perf_result&& result) {
  if (result.kernel != m_kernel) return NPU_SECTION_SELECTOR;
  m_results.push_back(std::move(result));
  return 0;
}
