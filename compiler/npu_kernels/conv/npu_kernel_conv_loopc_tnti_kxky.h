#ifndef NPU_KERNEL_CONV_LOOPC_TNTI_KXKY_H
#define NPU_KERNEL_CONV_LOOPC_TNTI_KXKY_H

#include <string>
#include <vector>

#include "npu_export.h"
#include "npu_kernel_conv_tnti.h"

// Convolution that also splits input channels and kernel rows into blocks and streams the weights
// again for every output tile. Input in TCM 2, weights in TCM 0, biases, partial sums and
// outputs in TCM 1. Driven as npu_kernel_conv_tnti says.
class NPU_EXPORT npu_kernel_conv_loopc_tnti_kxky : public npu_kernel_conv_tnti {
 public:
  explicit npu_kernel_conv_loopc_tnti_kxky(const std::string& name);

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

  // derive's kernel column and row blocks, output block groups and MAC passes.
  conv_math::kept_ceil_div m_kernel_blocks[2], m_groups;
  conv_math::kept_div m_passes;
};

#endif
