#ifndef NPU_KERNEL_DECONV_LOOPB_TNTI_H
#define NPU_KERNEL_DECONV_LOOPB_TNTI_H

#include <string>
#include <vector>

#include "npu_export.h"
#include "npu_kernel_deconv_tnti.h"

// Deconvolution with all input channels and the whole weight window in one block; the sx * sy
// phases run one after the other inside each output tile. Input in TCM 2, weights in TCM 1,
// biases, partial sums and outputs in TCM 0. Driven as npu_kernel_deconv_tnti says.
class NPU_EXPORT npu_kernel_deconv_loopb_tnti : public npu_kernel_deconv_tnti {
 public:
  explicit npu_kernel_deconv_loopb_tnti(const std::string& name);

  std::vector<npu_param_value_set>& get_param_space() override;
  const npu_perf_data& get_perf(npu_mem_model& model) override;

 private:
  // Statuses of a light initialisation: NPU_SECTION_SELECTOR for an unusable layer, parameter or
  // crop window, a TCM 0 overflow or a phase weight block of 64 KiB; NPU_SECTION_VALUE for slices
  // that are not multiples of the strides or limits of blocks and phases;
  // NPU_KERNEL_TILE_EXCEEDS_TCM for a tile beyond its TCM.
  int32_t derive(bool full) override;
  int32_t init_cal_data_source() override;
};

#endif
