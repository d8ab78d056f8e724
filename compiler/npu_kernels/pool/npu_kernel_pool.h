#ifndef NPU_KERNEL_POOL_H
#define NPU_KERNEL_POOL_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "npu_cal_config.h"
#include "npu_export.h"
#include "npu_kernel.h"

// Non-tiled pooling kernel: the average-pool target runs it as op type 9 with scaling weights, the
// PReLU target as op type 1 with a coefficient input.
//
// Lifecycle: the target configures ports (weight with the window as x and y), the custom-weights
// flag, stride, padding, activation and algorithm settings; the candidate search calls
// get_param_space, then per set set_param, initialize(false) (which declares the layouts the
// kernel wants) and get_perf; initialize(true) during code generation builds the DMA, CAL and
// control sections from the figures of the last successful light run of the same set.
class NPU_EXPORT npu_kernel_pool : public npu_kernel {
 public:
  npu_kernel_pool(const std::string& name, npu_op_type op);

  void configure_stride(uint32_t x, uint32_t y);
  void configure_padding(uint32_t x, uint32_t y, npu_padding_type type);
  void get_stride(uint32_t& x, uint32_t& y) const;
  void get_padding(uint32_t& x, uint32_t& y) const;
  void set_custom_weights(bool custom) {
    configuration_changed();
    m_custom_weights = custom;
  }
  bool full_pad_tiling() const { return m_full_pad; }

  int32_t generate_ilm_comment(std::ostream& os, int32_t n) override;
  int32_t initialize(bool full) override;
  std::vector<npu_param_value_set>& get_param_space() override;
  const npu_perf_data& get_perf(npu_mem_model& model) override;
  int32_t get_op_info(npu_op_info& out) override;
  int32_t dump(std::ostream& os) override;
  int32_t accumulator_info(int32_t& bits, float& scale) override;
  int32_t init_dma() override;
  int32_t init_cal() override;
  int32_t get_pad_bottom(npu_data_type port, bool horizontal) override;
  virtual int32_t get_loop_order() const;

  // Derives the layer figures from the ports; NPU_SECTION_SELECTOR (logged) for geometry that
  // cannot be tiled.
  int32_t config_params();
  int32_t calculateTile(bool cover_rows, uint32_t& x, uint32_t& y, bool allow_full_pad);
  int32_t checkInputOutputConstraints(int32_t xout, int32_t yout, int32_t ni, bool allow_full_pad,
                                      bool cover_rows);
  static int32_t calcOutputSize(int32_t in, int32_t kernel, int32_t stride);
  int32_t setup_dma_layout_requirement();

  // Standalone forms of init_dma's steps; init_dma does not call them.
  int32_t init_dma_weight();
  int32_t init_dma_depthwise_weight();
  int32_t init_dma_bias();

 private:
  struct tile {
    uint32_t xin, yin, ni_slice, xout_slice, yout_slice, pad_top, pad_bottom;
    uint32_t yin_block, ycheck, yout, yout_ddr, i_buf, o_buf, k_buf;
  };
  struct sizes {
    uint64_t it, ot, wt;
    int64_t o_cap;
    uint32_t kmax, xin, yin_block;
  };
  bool buffer_counts(const sizes& z, uint32_t& i_buf, uint32_t& o_buf, uint32_t& k_buf) const;
  bool counts_fit(const sizes& z, uint32_t i_buf, uint32_t o_buf, uint32_t k_buf) const;
  int32_t check_listed_set();
  int32_t derive(bool full);
  void update_tiles();
  int32_t init_dma_scaling_weight();
  npu_cal_data_source source_of(npu_cal_source_type id, npu_data_type port) const;
  npu_cal_ins_predicate window(bool neg, uint32_t condition) const;
  // The data sources of init_cal, stream by stream; input_source also fixes the kernel-window
  // loops the predicates name.
  int32_t cal_sources(npu_cal_section& cal);
  npu_cal_data_source input_source();
  npu_cal_data_source scaling_weight_source(uint32_t check_sync) const;
  npu_cal_data_source window_weight_source() const;
  npu_cal_data_source bias_source(const npu_cal_data_source& weights) const;
  npu_cal_data_source coeff_source() const;
  npu_cal_data_source output_source() const;
  int32_t cal_loaders(npu_cal_section& cal);
  int32_t cal_operator(npu_cal_section& cal);
  int32_t cal_activation_store(npu_cal_section& cal);
  npu_tiling_descriptor_i input_tiling() const;
  uint32_t area() const { return m_kx * m_ky; }
  bool input_1x1() const;

  npu_data_descriptor_i m_dd[PORT_COUNT] = {};
  bool m_in16 = false;
  tile m_t = {};       // the current tile: found by the search or read from the parameters
  sizes m_sizes = {};  // byte sizes of the last tile checked
  uint32_t m_ni_tiles = 0, m_x_tiles = 0, m_y_tiles = 0;
  uint32_t m_macs_per_cu = 0, m_lane = 0, m_groups = 0;
  uint32_t m_input_width = 0, m_loops_per_obuf = 0, m_bias_area = 0;
  uint32_t m_ux = 1, m_uy = 1, m_xout_per_u = 0, m_yout_per_u = 0, m_rows = 0;
  uint32_t m_loop_ky = 5, m_loop_kx = 6, m_loop_count = 7;
  uint32_t m_scaling_tile = 0;
  npu_quantization_type m_in_quant = NPU_QUANT_FLOAT;
  uint8_t m_in_signed = 0;
  uint32_t m_padded = 0, m_scaled_w = 0, m_scaled_h = 0;
  uint32_t m_space_count = 0;
  bool m_custom_weights = false;
  bool m_full_pad = false;
  uint32_t m_dil_x = 1, m_dil_y = 1;
  uint32_t m_kx = 1, m_ky = 1, m_kxe = 1, m_kye = 1;
};

#endif
