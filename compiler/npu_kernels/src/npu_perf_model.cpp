#include "npu_perf_model.h"

#include <cstdint>
#include <new>

#include "npu_kernel.h"

npu_perf_model::~npu_perf_model() { reset(); }

int32_t npu_perf_model::init() { return 0; }

int32_t npu_perf_model::register_kernel(npu_kernel& kernel) {
  try {
    m_kernels.reserve(m_kernels.size() + 1);
    m_results.reserve(m_results.size() + 1);
  } catch (const std::bad_alloc&) {
    return NPU_SECTION_SELECTOR;
  }
  npu_perf_result_per_kernel* list = new (std::nothrow) npu_perf_result_per_kernel(&kernel);
  if (!list) return NPU_SECTION_SELECTOR;
  m_kernels.push_back(&kernel);
  m_results.push_back(list);
  return 0;
}

int32_t npu_perf_model::run(bool, int32_t) {
  // A kernel whose evaluation ran out of memory has an incomplete result list: the choice
  // over it would not be the best one, so that failure is kept even when later kernels pass.
  int32_t status = 0;
  for (size_t i = 0; i < m_kernels.size(); ++i) {
    const int32_t r = process_kernel(*m_kernels[i], static_cast<int32_t>(i));
    if (status == 0) status = r;
  }
  return status;
}

void npu_perf_model::reset() {
  for (npu_perf_result_per_kernel* list : m_results) delete list;
  m_results.clear();
  m_kernels.clear();
}

int32_t npu_perf_model::process_kernel(npu_kernel& kernel, int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= m_results.size()) return NPU_SECTION_SELECTOR;
  npu_perf_result_per_kernel& list = *m_results[index];
  const std::vector<npu_param_value_set>& space = kernel.get_param_space();
  try {
    list.reserve(list.results().size() + space.size());
    for (const npu_param_value_set& set : space) {
      for (const npu_param_value& pair : set.values()) kernel.set_param(pair.id, pair.value);
      if (kernel.initialize(false) != 0) continue;
      list.add_result(&kernel, set.values(), kernel.get_perf(m_mem_model));
    }
  } catch (const std::bad_alloc&) {
    return NPU_SECTION_SELECTOR;
  }
  return 0;
}

const npu_perf_result* npu_perf_model::get_best(int32_t index) const {
  const npu_perf_result* chosen = nullptr;
  if (index < 0) {
    for (const npu_perf_result_per_kernel* list : m_results) {
      const std::vector<npu_perf_result>& results = list->results();
      if (results.empty()) continue;
      const npu_perf_result* best = &results[0];
      for (size_t i = 1; i < results.size(); ++i)
        if (compare_perf(results[i].perf, best->perf) < 0) best = &results[i];
      if (!chosen || compare_perf(best->perf, chosen->perf) < 0) chosen = best;
    }
    return chosen;
  }
  uint32_t remaining = static_cast<uint32_t>(index);
  for (const npu_perf_result_per_kernel* list : m_results) {
    const std::vector<npu_perf_result>& results = list->results();
    if (results.empty()) continue;
    if (remaining < results.size()) return &results[remaining];
    remaining -= static_cast<uint32_t>(results.size());
    chosen = &results.back();
  }
  return chosen;
}

uint32_t npu_perf_model::get_candidate_count() const {
  size_t count = 0;
  for (const npu_perf_result_per_kernel* list : m_results) count += list->results().size();
  return static_cast<uint32_t>(count);
}

int32_t npu_perf_model::enable_lut(uint32_t) { return 0; }
