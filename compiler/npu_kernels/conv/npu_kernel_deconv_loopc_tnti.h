#ifndef NPU_KERNEL_DECONV_LOOPC_TNTI_H
#define NPU_KERNEL_DECONV_LOOPC_TNTI_H

#include <string>
#include <vector>

#include "npu_export.h"
#include "npu_kernel_deconv_tnti.h"

// Deconvolution that splits the input channels into blocks and accumulates over them, reading
// the weights again for every output tile. Input in TCM 2, weights in TCM 0, biases, partial
// sums and outputs in TCM 1. Driven as npu_kernel_deconv_tnti says.
class NPU_EXPORT npu_kernel_deconv_loopc_tnti : public npu_kernel_deconv_tnti {
 public:
  explicit npu_kernel_deconv_loopc_tnti(const std::string& name);

  std::vector<npu_param_value_set>& get_param_space() override;
  const npu_perf_data& get_perf(npu_mem_model& model) override;

 private:
  // Statuses of a light initialisation: NPU_SECTION_SELECTOR for an unusable layer, parameter
  // or crop window or a TCM 1 overflow; NPU_SECTION_VALUE for slices that are not multiples of
  // the strides, a split kernel or limits of blocks and phases; NPU_KERNEL_TILE_EXCEEDS_TCM for
  // a tile beyond its TCM.
  int32_t derive(bool full) override;
  int32_t init_cal_data_source() override;
};

#endif
