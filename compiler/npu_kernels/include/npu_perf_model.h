#ifndef NPU_PERF_MODEL_H
#define NPU_PERF_MODEL_H

#include <cstdint>
#include <climits>
#include <vector>

#include "npu_export.h"
#include "npu_perf_result_per_kernel.h"

class npu_kernel;
class npu_mem_model;

// Chooses a kernel and its tiling for one node by enumerating every candidate tiling of every
// registered kernel.
//
// The target stage creates one model per compilation and calls init() once. For each node the
// kernel selection calls reset(), register_kernel() per candidate kernel, run(), then
// get_best(); results point at the kernels and are valid until the next reset() or until the
// target deletes the kernels it did not choose.
class NPU_EXPORT npu_perf_model {
 public:
  explicit npu_perf_model(npu_mem_model& mem_model) : m_mem_model(mem_model) {}
  virtual ~npu_perf_model();
  npu_perf_model(const npu_perf_model&) = delete;
  npu_perf_model& operator=(const npu_perf_model&) = delete;

  virtual int32_t init();
  virtual int32_t register_kernel(npu_kernel& kernel);
  // Evaluates the kernels in registration order; the status of the last one (0 for none).
  virtual int32_t run(bool flag, int32_t index);
  virtual void reset();
  // index < 0: the best result, the earliest on a tie; index >= 0: the result with that index
  // over all kernels, or the last one past the end. Null when there is none.
  virtual const npu_perf_result* get_best(int32_t index) const;
  virtual uint32_t get_candidate_count() const;
  virtual int32_t enable_lut(uint32_t mode);
  // Every parameter set of the kernel's space: set, validate, and keep the valid ones' costs.
  // The kernel's map is not reset between sets.
  virtual int32_t process_kernel(npu_kernel& kernel, int32_t index);

  // Negative when a comes first: smaller cost, then larger gain, then smaller traffic. The
  // deciding difference, held to +-INT32_MAX; 0 when all three are equal.
  // Inline: the choice compares every candidate.
  static int32_t compare_perf(const npu_perf_data& a, const npu_perf_data& b) {
    if (a.cost != b.cost) return clamped_difference(a.cost, b.cost);
    if (a.gain != b.gain) return clamped_difference(b.gain, a.gain);
    return clamped_difference(a.traffic, b.traffic);
  }

 protected:
  // Unsigned words, so traffic above 2^31 bytes still sorts the right way.
  static int32_t clamped_difference(uint32_t a, uint32_t b) {
    const int64_t d = int64_t{a} - int64_t{b};
    if (d > INT32_MAX) return INT32_MAX;
    if (d < -INT32_MAX) return -INT32_MAX;
    return static_cast<int32_t>(d);
  }

  npu_mem_model& m_mem_model;
  std::vector<npu_kernel*> m_kernels;
  std::vector<npu_perf_result_per_kernel*> m_results;
};

#endif
