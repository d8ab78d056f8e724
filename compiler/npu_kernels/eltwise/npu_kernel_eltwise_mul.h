#ifndef NPU_KERNEL_ELTWISE_MUL_H
#define NPU_KERNEL_ELTWISE_MUL_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "npu_export.h"
#include "npu_kernel.h"

// Element-wise multiply (op type 11): two flat streams of equal blocks read by two DMAs into two
// TCMs. Lifecycle as npu_kernel's: the target configures input, input2, output and the
// activation, runs the candidate search, and the code thread initialises in full.
class NPU_EXPORT npu_kernel_eltwise_mul : public npu_kernel {
 public:
  explicit npu_kernel_eltwise_mul(const std::string& name);

  int32_t generate_ilm_comment(std::ostream& os, int32_t n) override;
  int32_t initialize(bool full) override;
  std::vector<npu_param_value_set>& get_param_space() override;
  const npu_perf_data& get_perf(npu_mem_model& model) override;
  int32_t accumulator_info(int32_t& bits, float& scale) override;
  int32_t init_dma() override;
  int32_t init_cal() override;
  virtual uint32_t get_dlbc_dma_slice_x(npu_data_type port);
  // NPU_SECTION_VALUE (logged) when the two inputs' layouts differ in dimension count.
  int32_t setup_dma_layout_requirement();

 private:
  int32_t derive(bool full);
  int32_t read_dma(npu_data_type port, uint32_t slot, const char* suffix);

  uint8_t m_wide = 0;
  npu_data_descriptor_i m_dd[PORT_COUNT] = {};
  uint32_t m_block = 0, m_blocks = 0, m_a = 0, m_b = 0, m_lane = 0;
  uint64_t m_elements = 0;
};

#endif
