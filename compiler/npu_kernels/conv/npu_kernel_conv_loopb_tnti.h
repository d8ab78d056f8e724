#ifndef NPU_KERNEL_CONV_LOOPB_TNTI_H
#define NPU_KERNEL_CONV_LOOPB_TNTI_H

#include <string>
#include <vector>

#include "npu_export.h"
#include "npu_kernel_conv_tnti.h"

// Convolution of the main road: all input channels and the whole kernel window in one block;
// output tiles in x and y and output-channel blocks. Input in TCM 2, weights in TCM 1, biases,
// partial sums and outputs in TCM 0. Driven as npu_kernel_conv_tnti says.
class NPU_EXPORT npu_kernel_conv_loopb_tnti : public npu_kernel_conv_tnti {
 public:
  explicit npu_kernel_conv_loopb_tnti(const std::string& name);

  std::vector<npu_param_value_set>& get_param_space() override;
  const npu_perf_data& get_perf(npu_mem_model& model) override;
  // The base's checks, final so that derive calls them directly for every candidate.
  int32_t verify_param() final { return npu_kernel_conv_tnti::verify_param(); }

 private:
  // Statuses of a light initialisation: NPU_SECTION_SELECTOR for an unusable layer or parameter,
  // NPU_SECTION_VALUE for a tiling beyond a field or block limit, NPU_KERNEL_TILE_EXCEEDS_TCM for
  // a tile beyond its TCM.
  int32_t derive(bool full) override;
  int32_t init_cal_data_source() override;
};

#endif
