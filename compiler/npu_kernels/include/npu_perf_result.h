#ifndef NPU_PERF_RESULT_H
#define NPU_PERF_RESULT_H

#include <vector>

#include "npu_param_value.h"
#include "npu_perf_data.h"

class npu_kernel;

// One evaluated candidate: its kernel (not owned), the pairs that produced it and its cost as
// the kernel reported it right after validation.
struct npu_perf_result {
  npu_kernel* kernel = nullptr;
  std::vector<npu_param_value> params;
  npu_perf_data perf;
};

#endif
