#ifndef NPU_TI_KERNEL_H
#define NPU_TI_KERNEL_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "npu_cal_config.h"
#include "npu_export.h"
#include "npu_hw.h"
#include "npu_kernel.h"
#include "ti_kernel_layer_param.h"
#include "ti_kernel_tiled_param.h"

// Base of the kernels that treat every input channel on its own (pooling, resize, depthwise).
//
// Lifecycle (after npu_kernel's configuration by the target, plus configure_padding,
// configure_stride and configure_dilation):
//   1. the candidate search calls get_param_space, then per set set_param, initialize(false) and
//      get_perf;
//   2. the chosen set is applied with set_param and initialize(false), which fixes every figure
//      the target's data generation reads (MAC mode, channel padding, tiling);
//   3. initialize(true) on the code thread builds the sections from those figures: it re-derives
//      them only when a set_param came after the last successful light run.
// The section slots below are called by initialize(true) through npu_kernel (init_dma, init_cal).
class NPU_EXPORT npu_ti_kernel : public npu_kernel {
 public:
  npu_ti_kernel(const std::string& name, npu_op_type op);

  void configure_padding(uint32_t pad_x, uint32_t pad_y, npu_padding_type type);
  void configure_stride(uint32_t sx, uint32_t sy);
  void configure_dilation(uint32_t dx, uint32_t dy);
  void get_padding(uint32_t& x, uint32_t& y) const;
  void get_stride(uint32_t& x, uint32_t& y) const;

  int32_t generate_ilm_comment(std::ostream& os, int32_t n) override;
  int32_t initialize(bool full) override;
  std::vector<npu_param_value_set>& get_param_space() override;
  const npu_perf_data& get_perf(npu_mem_model& model) override;
  int32_t dump(std::ostream& os) override;
  int32_t accumulator_info(int32_t& bits, float& scale) override;
  int32_t init_dma() override;
  int32_t init_cal() override;
  int32_t get_overlap(npu_data_type port, bool horizontal) const override;
  int32_t get_pad_bottom(npu_data_type port, bool horizontal) override;

  // Both run for every candidate, so they are inline.
  bool check_mac16_available() const {
    return npu_hw::VERSION == NPU_VERSION_2_0 && m_op_type == NPU_OP_DEPTHWISE && m_stride_x == 1;
  }
  void set_ti_tcm_bpv(uint32_t mode) {
    ti_kernel_layer_param& p = m_layer;
    const bool wide = mode == 2 || m_has_16bit_data;
    p.num_macs = wide ? npu_hw::NUM_16BIT_MACS_PER_CU : npu_hw::NUM_8BIT_MACS_PER_CU;
    p.data_desc[NPU_DATA_INPUT].tcm_bpv = p.data_desc[NPU_DATA_WEIGHT].tcm_bpv = wide ? 2 : 1;
  }

  const ti_kernel_layer_param& layer_param() const { return m_layer; }
  const ti_kernel_tiled_param& tiled_param() const { return m_tiled; }
  bool mac16_enabled() const { return m_mac16_enabled; }
  bool full_output_tiles() const { return m_full_output_tiles; }

  // Geometry, search and sizing slots.
  virtual int32_t initialize_layer_params(ti_kernel_layer_param& p);
  // Weight bytes of one channel slice of ni channels.
  virtual uint32_t get_kernel_tiling_size(uint32_t ni) const = 0;
  virtual int32_t setup_data_layout(npu_data_layout_descriptor* layouts);

  // DMA slots, in the order init_dma runs them.
  virtual int32_t init_dma_input();
  virtual int32_t init_dma_weight() = 0;
  virtual int32_t init_dma_bias() = 0;
  virtual int32_t init_dma_output();

  // Compute-array slots, in the order init_cal runs them.
  virtual int32_t init_cal_data_source();
  virtual int32_t init_cal_input_data_source();
  virtual int32_t init_cal_weight_data_source() = 0;
  virtual int32_t init_cal_bias_data_source() = 0;
  virtual int32_t init_cal_output_data_source() = 0;
  virtual int32_t init_cal_data_loader();
  virtual int32_t init_cal_input_loader();
  virtual int32_t init_cal_weight_loader() = 0;
  virtual int32_t init_cal_bias_loader() = 0;
  virtual int32_t init_cal_data_operator() = 0;
  virtual int32_t activation_shift(int32_t& shift) = 0;
  virtual int32_t init_cal_activation();
  virtual int32_t init_cal_data_store();
  virtual int32_t check_constraint();

 protected:
  // 1 with the three counts appended, 0 when no count fits.
  int32_t populate_buf_info(npu_param_value_set& set, npu_ti_kernel_buf_info& info, uint32_t ni,
                            uint32_t xs, uint32_t xin, uint32_t yin, uint32_t y_check);
  int32_t enable_mac16();
  // What MAC mode 1 sets; inline, as most sets the search lists are of it.
  int32_t use_single_macs() {
    m_layer.mac_mode = 1;
    m_mac16_enabled = false;
    set_ti_tcm_bpv(1);
    return 0;
  }

  // A data source of the section's stream `id` with the common fields of port `port` set.
  npu_cal_data_source source_of(npu_cal_source_type id, npu_data_type port) const;
  int32_t configure_cal(npu_cal_configure_type type, const void* record);
  // A rounded compute-unit operation of tag 0 on stream 0 and src_b, src_c, at the first
  // (later false) or every later (later true) position of the kernel window.
  npu_cal_operation window_operation(uint32_t kind, int32_t src_b, int32_t src_c,
                                     uint8_t op_c_intlv, bool later) const;
  // Predicate on both kernel-window loops of the input source.
  npu_cal_ins_predicate window_predicate(bool neg, uint32_t condition) const;
  // The activation record; lut false always takes the non-table parameter block.
  int32_t build_activation(bool lut, uint32_t valid_count);
  npu_tiling_descriptor_i output_tiling() const;
  uint8_t rounding_mode() const { return m_algo_config[NPU_ALGO_ROUNDING_MODE] != 0; }
  uint32_t tcm_alignment_of(npu_data_type port) const;
  bool input_is_1x1() const;

  ti_kernel_layer_param m_layer;
  ti_kernel_tiled_param m_tiled;
  bool m_mac16_enabled;
  bool m_has_16bit_data;
  bool m_full_output_tiles;
  // Loops of the kernel window in the input data source, which the activation predicate names.
  uint32_t m_window_loop_y = 5;
  uint32_t m_window_loop_x = 6;

 private:
  struct height_step {
    uint32_t ys;
    uint32_t yin;
    uint32_t y_check;
  };
  // The output rows a tiling of one height covers.
  struct tiling_rows {
    uint32_t yout_ddr;
    uint32_t yout;
    uint32_t nb;  // input blocks
  };
  struct height_row {
    height_step h;
    int32_t failed;  // rows_of's result for this height
    tiling_rows rows;
  };
  // The heights search tries, in its order, into m_heights.
  void list_heights();
  // The widths search accepts, by MAC mode in its order, into m_widths: they depend on neither
  // the output-tile rule nor the MAC mode's element sizes, so they hold for every pass.
  void list_widths();
  void search(npu_param_value_set& scratch);
  // 0, or the number of the first failed tiling constraint other than the width's (5); fills
  // `out` on success.
  int32_t rows_of(uint32_t ni, uint32_t yin, uint32_t ys, uint32_t y_check, tiling_rows& out) const;
  bool width_pads_short(uint32_t xs) const { return uint64_t{m_stride_x} * xs < m_padding_x; }
  // The number of the first failed constraint over rows_of's result and width_pads_short's.
  static int32_t first_failed(int32_t rows_failed, bool pads_short) {
    // The width's constraint ranks fifth among the row constraints.
    if (rows_failed != 0 && rows_failed < 5) return rows_failed;
    return pads_short ? 5 : rows_failed;
  }
  // Makes the set the tiling pairs, dropping what it held.
  void add_tiling(npu_param_value_set& set, uint32_t ni, uint32_t ys, uint32_t y_check, uint32_t xs,
                  const tiling_rows& r) const;
  // The widths list_widths found times the heights list_heights found: the bound search
  // reserves its list by.
  uint64_t candidate_bound() const { return uint64_t{m_widths.size()} * m_heights.size(); }
  bool width_ok(uint32_t xs, uint32_t mode, uint32_t& xin) const;
  bool height_of(uint32_t ys, height_step& out) const;
  // NPU_SECTION_SELECTOR unless the parameter map holds a set the search could have listed.
  // The figures derive takes from a set check_listed_set accepted, beside its parameters.
  struct listed_figures {
    uint32_t xout_blocks;
    uint32_t yin_slice;  // with the height rules applied
    uint32_t yin_blocks;
    uint32_t yout_blocks;
    uint32_t ddr_steps;  // output rows over the rows of one step
  };
  // k_tiling gets the weight bytes of the set's channel slice that the buffer check sized.
  int32_t check_listed_set(listed_figures& f, uint32_t& k_tiling);
  // Inline: both buffer findings run it for every tiling, and its four results stay in
  // registers.
  void tile_bytes(uint32_t ni, uint32_t xs, uint32_t xin, uint32_t yin, uint32_t y_check,
                  uint64_t& it, uint64_t& ot, uint64_t& w, int64_t& o_capacity) const {
    const ti_kernel_layer_param& p = m_layer;
    const uint64_t in_bpv = p.data_desc[NPU_DATA_INPUT].tcm_bpv;
    const uint64_t out_bpv = p.data_desc[NPU_DATA_OUTPUT].tcm_bpv;
    w = get_kernel_tiling_size(ni);
    it = uint64_t{xin} * ni * yin * in_bpv;
    if (m_op_type == NPU_OP_SCALING && p.kx == 1 && p.ky == 1 && p.in_x == 1 && p.in_y == 1)
      ot = out_bpv * xs * ni;
    else
      ot = uint64_t{xs} * ni * y_check * p.y_rate * out_bpv;
    o_capacity = capacity_of(NPU_DATA_OUTPUT) - int64_t{p.bias_size};
  }
  // Input blocks of yin rows over the whole input: only a single input buffer asks.
  uint32_t input_blocks(uint32_t yin) const;
  int32_t derive(bool full);
  struct kept_height;
  // What check_listed_set finds for a listed height ys, kept while the findings hold (inline,
  // as every candidate asks): not listed when height_of refuses it or makes another height of
  // it, else the height and rows_of's result for ni_unit, and with rows that hold their figures.
  const kept_height& listed_height(uint32_t ys) {
    kept_height* k = &m_unkept_height;
    if (kept_tilings_hold() && ys < m_kept_heights.size())
      k = &m_kept_heights[ys];
    else
      k->known = 0;
    if (!k->known) find_height(ys, *k);
    return *k;
  }
  void find_height(uint32_t ys, kept_height& k) const;
  void height_figures(uint32_t ys, uint32_t y_check, uint32_t ddr_yout, listed_figures& f) const;
  // width_ok at MAC mode 1 (other modes only add xs % mode), and the width's block count; the
  // last width's are kept while the findings hold.
  bool listed_width(uint32_t xs, uint32_t& xin, uint32_t& xout_blocks) {
    if (xs != m_kept_xs || !kept_tilings_hold()) find_width(xs);
    xin = m_kept_xin;
    xout_blocks = m_kept_xout_blocks;
    return m_kept_width_ok;
  }
  void find_width(uint32_t xs);
  // The capacity of the TCM a port's descriptor names, kept with that memory's id: npu_hw's
  // size of a memory depends on the id alone.
  int64_t capacity_of(npu_data_type port) const {
    const tcm_room& r = m_room[port];
    return r.taken && r.tcm == m_layer.data_desc[port].tcm ? r.bytes : take_room(port);
  }
  int64_t take_room(npu_data_type port) const;
  // Room for check_listed_set's findings over the heights get_param_space listed from.
  void keep_tilings();
  // Whether those findings still hold: made under the configuration and output-tile rule in force.
  // Asked several times per candidate, so inline.
  bool kept_tilings_hold() const {
    return m_kept_valid && m_kept_configuration == configuration() &&
           m_kept_full_output_tiles == m_full_output_tiles;
  }

  std::vector<height_row> m_heights;  // of the last get_param_space
  struct width_row {
    uint32_t mode;
    uint32_t xs;
    uint32_t xin;
  };
  std::vector<width_row> m_widths;  // of the last get_param_space

  // check_listed_set's findings, kept across a layer's candidates: they depend on the layer's
  // geometry and configuration and on the output-tile rule only.
  struct kept_height {
    uint8_t known;   // 0: not found yet
    uint8_t listed;  // listed_height's result
    height_step h;
    int32_t rows_failed;
    tiling_rows rows;
    listed_figures figures;  // with rows that hold
  };
  std::vector<kept_height> m_kept_heights;  // by ys
  kept_height m_unkept_height = {};         // a height's findings while none are kept
  bool m_kept_valid = false;
  uint64_t m_kept_configuration = 0;
  bool m_kept_full_output_tiles = false;
  uint32_t m_kept_xs = 0;  // the last width found, 0 for none
  bool m_kept_width_ok = false;
  uint32_t m_kept_xin = 0;
  uint32_t m_kept_xout_blocks = 0;
  struct tcm_room {
    bool taken;
    int32_t tcm;
    int64_t bytes;
  };
  mutable tcm_room m_room[PORT_COUNT] = {};
  // The figures setup_data_layout last stored the input, weight and bias layouts from.
  struct layer_layouts {
    uint32_t input_configured;
    uint32_t blocks;
    uint32_t in_x;
    uint32_t in_y;
    uint32_t ni_slice;
    uint32_t kx;
    uint32_t ky;
    uint32_t ni_blocks;
    uint32_t ni_padded;
    bool same_as(const layer_layouts& o) const {
      return input_configured == o.input_configured && blocks == o.blocks && in_x == o.in_x &&
             in_y == o.in_y && ni_slice == o.ni_slice && kx == o.kx && ky == o.ky &&
             ni_blocks == o.ni_blocks && ni_padded == o.ni_padded;
    }
  };
  layer_layouts m_layer_layouts = {};
  bool m_layer_layouts_kept = false;
  // setup_data_layout stored the output layout in place under this configuration.
  bool m_output_layout_stored = false;
  uint64_t m_output_layout_configuration = 0;
  // The channel figures of the last derivation and what they were found from.
  uint32_t m_kept_ni_slice = 0;  // 0: none found
  uint32_t m_kept_ni_padded = 0;
  uint32_t m_kept_cu_ni = 0;
  uint32_t m_kept_ni_blocks = 0;
  uint32_t m_kept_ni_in_slice = 0;
  bool m_kept_ni_whole = false;
  // The weight DMA size of the last derivation and what it was found from.
  uint32_t m_kept_k_tiling = 0;
  uint32_t m_kept_k_bpv = 0;
  uint32_t m_kept_dma_word = 0;
  uint32_t m_kept_k_dma_size = 0;
};

#endif
