#ifndef NPU_KERNEL_ELTWISE_H
#define NPU_KERNEL_ELTWISE_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "npu_export.h"
#include "npu_kernel.h"

// Element-wise add or subtract: out = c1 x in1 +- c2 x in2 + bias with small integer
// coefficients; both inputs are read by one DMA as two blocks at a fixed distance.
//
// Lifecycle: construct (op type 5 or 6); config_data for input, input2 and output;
// config_data_mem_info for them (the input calls decide which input lies first in memory);
// set_coeff; activation; the candidate search (get_param_space, set_param, initialize(false),
// get_perf); initialize(true) on the code thread. The target's data generation calls
// get_coeff_bias.
class NPU_EXPORT npu_kernel_eltwise : public npu_kernel {
 public:
  npu_kernel_eltwise(const std::string& name, npu_op_type op);

  int32_t generate_ilm_comment(std::ostream& os, int32_t n) override;
  int32_t initialize(bool full) override;
  int32_t config_data_mem_info(npu_data_type port, npu_mem_info info) override;
  int32_t config_data(npu_data_type port, const npu_tensor_descriptor& desc) override;
  std::vector<npu_param_value_set>& get_param_space() override;
  const npu_perf_data& get_perf(npu_mem_model& model) override;
  int32_t accumulator_info(int32_t& bits, float& scale) override;
  int32_t init_dma() override;
  int32_t init_cal() override;

  // Coefficients, bias and output scale from the inputs' scale factors; 0, NPU_SECTION_NO_LAYOUT
  // without both inputs, NPU_SECTION_SELECTOR for a zero scale or a negative or non-finite factor
  // (the kernel then refuses every initialisation).
  int32_t set_coeff(float f1, float f2);
  // (c1, c2, bias) when input 2 lies at or after input 1, else (c2, c1, bias): the order of the
  // two blocks in TCM.
  void get_coeff_bias(uint32_t& first, uint32_t& second, int32_t& bias) const;
  void config_coeff_bias();
  int32_t setup_dma_layout_requirement();
  uint32_t order_state() const { return m_order; }
  float output_scale() const { return m_out_scale; }

  static constexpr uint32_t ORDER_UNDECIDED = 6;
  static constexpr uint32_t ORDER_FORWARD = 0;
  static constexpr uint32_t ORDER_REVERSED = 5;

 private:
  int32_t derive(bool full);
  void fill_descriptors();
  // The steps of init_cal; operation_kinds gives NPU_SECTION_NO_LAYOUT for a subtraction whose
  // input order is undecided, NPU_SECTION_SELECTOR for an op type other than add or subtract.
  int32_t cal_sources(npu_cal_section& cal) const;
  int32_t cal_loaders(npu_cal_section& cal) const;
  int32_t operation_kinds(uint32_t& first, uint32_t& second) const;
  int32_t cal_operator(npu_cal_section& cal, uint32_t first, uint32_t second) const;
  int32_t cal_activation(npu_cal_section& cal, uint32_t kind) const;
  npu_tensor_descriptor coeff_descriptor() const;
  npu_tensor_descriptor bias_descriptor() const;

  uint8_t m_wide = 0;
  npu_data_descriptor_i m_dd[PORT_COUNT] = {};
  uint32_t m_block = 0, m_blocks = 0, m_a = 0, m_b = 0, m_lane = 0;
  uint64_t m_elements = 0;
  uint32_t m_i_buf = 0, m_o_buf = 0;
  uint32_t m_order = ORDER_UNDECIDED;
  int32_t m_offset1 = 0, m_offset2 = 0;
  uint32_t m_c1 = 0, m_c2 = 0;
  int32_t m_bias = 0;
  float m_out_scale = 0.0f;
  bool m_refused = false;
};

// Searches downward from 2^in_bits - 1 for the coefficient c_big whose partner c_small =
// round(c_big x ratio) best approximates the ratio while the worst-case sums fit an acc_bits
// accumulator.
NPU_EXPORT void search_delta(uint32_t& c_big, uint32_t& c_small, int32_t& off_big,
                             int32_t& off_small, float ratio, int32_t acc_bits, int32_t in_bits);

#endif
