#ifndef NPU_KERNEL_DECONV_LOOPB_TNTI_NUMKXKY_H
#define NPU_KERNEL_DECONV_LOOPB_TNTI_NUMKXKY_H

#include <string>
#include <vector>

#include "npu_export.h"
#include "npu_kernel_deconv_tnti.h"

// Deconvolution loop B with one weight block per y phase: for each output-channel block one pass
// per y phase over all output tiles, each writing its rows into every sy-th output row through
// the kernel's own output DMA. Driven as npu_kernel_deconv_tnti says.
class NPU_EXPORT npu_kernel_deconv_loopb_tnti_numkxky : public npu_kernel_deconv_tnti {
 public:
  explicit npu_kernel_deconv_loopb_tnti_numkxky(const std::string& name);

  std::vector<npu_param_value_set>& get_param_space() override;
  const npu_perf_data& get_perf(npu_mem_model& model) override;
  int32_t init_dma_output() override;

 private:
  // Statuses of a light initialisation: as deconvolution loop B, plus NPU_SECTION_VALUE for more
  // than one x kernel block, y kernel blocks other than sy or several input-channel blocks,
  // NPU_SECTION_SELECTOR for several output-channel blocks or several x tiles wider than 32 output
  // channels.
  int32_t derive(bool full) override;
  int32_t init_cal_data_source() override;
};

#endif
