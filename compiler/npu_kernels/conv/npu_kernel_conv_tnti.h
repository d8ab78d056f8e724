#ifndef NPU_KERNEL_CONV_TNTI_H
#define NPU_KERNEL_CONV_TNTI_H

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "conv_math.h"
#include "conv_tiled_param.h"
#include "npu_cal_config.h"
#include "npu_export.h"
#include "npu_helper.h"
#include "npu_hw.h"
#include "npu_kernel_conv.h"

// Base of the tnti convolution and deconvolution kernels: TCM roles, layout requirements, the
// input, output, weight and bias DMA, the tile checks, the CAL program and the tiling dump. The
// concrete kernels supply the search, the derivation of the tiling, their CAL data sources and a
// row of constants; initialize(false) runs their derive, which declares the layouts and checks
// the tiling with verify_param, and initialize(true) builds init_dma, init_cal (both here) and the
// control program.
class NPU_EXPORT npu_kernel_conv_tnti : public npu_kernel_conv {
 public:
  // The TCM of input, weights and outputs (the outputs' also holds biases and partial sums).
  struct tcm_roles {
    npu_tcm_id in, weight, out;
  };
  // What tells the tnti kernels apart, beside their search, derivation and data sources: the TCM
  // roles, and the loops of the input source (a cal_build::loop_set) each part of the CAL program
  // is predicated on.
  struct constants {
    tcm_roles tcm;
    uint32_t coeff_loops;       // coefficient loads: condition 1 on each
    uint32_t bias_loops;        // bias loads: condition 0 on each (partial sums: not so)
    uint32_t first_loops;       // the first pass: condition 1 on each
    uint32_t later_loops;       // the accumulating passes: condition 0 on each, and not so
    uint32_t activation_loops;  // activation: condition 1 on each (pass-through: not so)
    bool later_rounding_value;  // the accumulating passes round by the algorithm's value, else 0
  };

  npu_kernel_conv_tnti(const std::string& name, npu_op_type op, const constants& row);
  ~npu_kernel_conv_tnti() override;

  int32_t generate_ilm_comment(std::ostream& os, int32_t unused) override;
  // Light: derive's status. Full: the sections, built from the last light result.
  int32_t initialize(bool full) override;
  const npu_perf_data& get_perf(npu_mem_model& model) override;
  int32_t dump(std::ostream& os) override;
  int32_t init_dma() override;
  // The kernel's data sources, then the loaders, operations, activation and stores the row
  // predicates.
  int32_t init_cal() override;
  int32_t get_pad_bottom(npu_data_type port, bool horizontal) override;

  virtual int32_t init_dma_input();
  virtual int32_t init_dma_output();
  virtual int32_t init_dma_kernel();
  virtual int32_t init_dma_bias();
  // 0, NPU_SECTION_VALUE for a DMA or loop limit, NPU_KERNEL_TILE_EXCEEDS_TCM for a tile that
  // does not fit its TCM. Inline: the derivations of every candidate end here, and reach
  // check_tiles with one call.
  virtual int32_t verify_param() {
    const conv_tiled_param& t = *m_tiled;
    const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
    if (uint64_t{t.x_blocks} * t.y_blocks >= 65536) return NPU_SECTION_VALUE;
    return check_tiles(t.yout_slice, w.x, w.y, t.xout_slice, t.yout_slice);
  }

  // Fills the port descriptors for the three TCM roles.
  void config(int32_t in_tcm, int32_t weight_tcm, int32_t out_tcm);
  bool re_concate_enable() const;
  // Runs for every candidate, so the common case is inline: the input, output and bias layouts
  // kept and the weight layout's sizes written over it.
  void setup_dma_layout_requirement() {
    if (tile_layouts_kept() && weight_sizes_in_place())
      write_weight_sizes();
    else
      store_layouts();
  }
  // Bytes of the output TCM left for output buffers once biases, coefficients and a partial-sum
  // tile are reserved; 0 when nothing is left.
  uint32_t cal_output_tcm_size(uint32_t xout_slice, uint32_t yout_slice, uint32_t ni_slice,
                               uint32_t no_slice, uint32_t kx_slice, uint32_t ky_slice,
                               uint32_t num_macs) const;
  // cal_output_tcm_size for one output tile, without and with the partial-sum tile, so a search
  // divides once per tile rather than once per candidate; psum_tile picks one for a candidate.
  struct output_space {
    uint32_t plain, with_psum;
  };
  output_space output_tcm_space(uint32_t xout_slice, uint32_t yout_slice, uint32_t no_slice) const;
  // The bytes the biases and coefficients of output slices of no_slice (not 0) reserve.
  uint64_t output_reserved(uint32_t no_slice) const;
  // output_tcm_space for a search that walks the same output slices for every tile: what depends
  // on the layer alone, and the reserve of each of the first KEPT slices (all that nearly any
  // layer has; past them it is taken again at each ask), are taken once. Valid while the
  // configuration and the hardware version stay as they are.
  class output_budget {
   public:
    output_budget(const npu_kernel_conv_tnti& k, const conv_math::dividing_slices& slices)
        : m_kernel(k),
          m_first(slices.begin()),
          m_size(k.tcm_bytes(k.m_tiled->desc[NPU_DATA_OUTPUT].tcm)),
          m_psum_bpv(k.m_tiled->desc[CONV_PSUM_DESC].tcm_bpv) {
      const uint64_t count = static_cast<uint64_t>(slices.end() - slices.begin());
      m_kept = static_cast<uint32_t>(std::min<uint64_t>(KEPT, count));
      for (uint32_t i = 0; i < m_kept; ++i) m_reserved[i] = k.output_reserved(m_first[i]);
    }
    // The reserve of the slice `slice` points at in the list.
    uint64_t reserved(const uint32_t* slice) const {
      const uint64_t i = static_cast<uint64_t>(slice - m_first);
      return i < m_kept ? m_reserved[i] : m_kernel.output_reserved(*slice);
    }
    // output_tcm_space(xs, ys, *slice), xs and ys not 0. Inline: once per tile and slice.
    output_space operator()(uint32_t xs, uint32_t ys, const uint32_t* slice) const {
      const uint64_t r = reserved(slice);
      const uint64_t psum =
          m_kernel.output_tiles(xs, ys, *slice) ? uint64_t{xs} * ys * *slice * m_psum_bpv : 0;
      return space_left(r, r + psum, m_size);
    }

   private:
    static constexpr uint32_t KEPT = 64;
    const npu_kernel_conv_tnti& m_kernel;
    const uint32_t* m_first;
    const int64_t m_size;
    const uint64_t m_psum_bpv;
    uint32_t m_kept;
    uint64_t m_reserved[KEPT];
  };
  // Whether the output has any tile of xs x ys x ns (none 0).
  bool output_tiles(uint32_t xs, uint32_t ys, uint32_t ns) const {
    const npu_tensor_descriptor& out = m_desc[NPU_DATA_OUTPUT];
    // Only whether the tile count is 0 matters. Counts below 2^21 each cannot wrap their product
    // to 0, so it is 0 exactly when one of the output's sizes is, with no division.
    if ((out.x | out.ni | out.y) >> 21 == 0) return out.x != 0 && out.ni != 0 && out.y != 0;
    return uint64_t{conv_math::ceil_div(out.x, xs)} * conv_math::ceil_div(out.ni, ns) *
               conv_math::ceil_div(out.y, ys) !=
           0;
  }
  // The bytes of a TCM of `size` left beside `reserved` and beside `with_psum`.
  static output_space space_left(uint64_t reserved, uint64_t with_psum, int64_t size) {
    if (size <= 0) return {0, 0};
    const auto left = [size](uint64_t r) {
      return r >= static_cast<uint64_t>(size)
                 ? 0u
                 : static_cast<uint32_t>(size - static_cast<int64_t>(r));
    };
    return {left(reserved), left(with_psum)};
  }
  // Whether a candidate accumulates over two or more passes and so needs a partial-sum tile.
  static bool psum_tile(uint32_t kx_slice, uint32_t ni_slice, uint32_t ky_slice,
                        uint32_t num_macs) {
    // Counted in 64 bits: a product that wrapped to 0 would reserve no partial-sum tile. A
    // quotient of at least 2 is a product of at least twice the divisor: no division.
    return uint64_t{kx_slice} * ni_slice * ky_slice >= uint64_t{num_macs} * 2;
  }

  const conv_tiled_param& tiling() const { return *m_tiled; }

 protected:
  // Derives the tiling from the parameters (light when !full); called by initialize.
  virtual int32_t derive(bool full) = 0;
  // The kernel's own CAL data sources; the first of init_cal's steps.
  virtual int32_t init_cal_data_source() = 0;

  // What the searches and derivations take from the configuration alone: whether the layer is
  // usable, its 16-bit mode, the memory bytes per value of input, weights and outputs, and its
  // MAC settings (mac_settings). Kept across the candidates of a layer, taken again after any
  // change to the configuration or the hardware version.
  struct layer_figures {
    bool taken;
    uint64_t configuration;
    uint32_t version;
    bool usable, mode16;
    uint32_t in_bpv, w_bpv, out_bpv;
    uint32_t mac_count, macs[2];
    int32_t tcm_bytes[3];  // npu_hw::tcm_size of TCM 0 to 2
  };
  bool layer_current() const {
    const layer_figures& l = m_layer;
    return l.taken && l.configuration == configuration() && l.version == npu_hw::VERSION;
  }
  // Called several times per candidate, so the check for figures still current is inline.
  const layer_figures& layer() { return layer_current() ? m_layer : take_layer(); }
  // The figures as last taken, without the check: current within a derivation past
  // begin_derive.
  const layer_figures& taken_layer() const { return m_layer; }
  // npu_hw::tcm_size, from the layer's figures while they are current.
  int64_t tcm_bytes(uint32_t tcm) const { return tcm_bytes(tcm, layer_current()); }
  // The same where the caller checked once whether the figures are `current`.
  int64_t tcm_bytes(uint32_t tcm, bool current) const {
    if (tcm < 3 && current) return m_layer.tcm_bytes[tcm];
    return npu_hw::tcm_size(static_cast<npu_tcm_id>(tcm));
  }

  // TCM capacities, value sizes and 32-rounded channel counts the searches start from.
  struct search_figures {
    int64_t in_cap, w_cap;
    uint64_t in_bpv, w_bpv, out_bpv;
    uint32_t ni_r, no_r;
  };
  search_figures figures() const;
  // The geometry a search or derivation needs; the deconvolutions add their strides.
  virtual bool usable() const { return layer_usable(); }
  // First step of get_param_space: an empty space and the TCM roles; for a usable layer true
  // with the figures the search starts from.
  bool begin_search(search_figures& f);
  // First step of derive: the TCM roles and compute units; NPU_SECTION_SELECTOR for a layer
  // that is not usable. Every candidate starts here, so the checks that the descriptors and the
  // layer's figures are still current are inline. Past it m_layer holds the current figures for
  // the rest of the derivation: nothing a derivation does changes the configuration or the
  // hardware version.
  int32_t begin_derive() {
    const config_key& k = m_config_key;
    const tcm_roles& r = m_row.tcm;
    if (!(k.taken && k.configuration == configuration() && k.version == npu_hw::VERSION &&
          k.tcm[0] == static_cast<int32_t>(r.in) && k.tcm[1] == static_cast<int32_t>(r.weight) &&
          k.tcm[2] == static_cast<int32_t>(r.out)))
      config(r.in, r.weight, r.out);
    m_tiled->num_cus = npu_hw::NUM_CUS;
    return layer().usable ? NPU_SECTION_OK : NPU_SECTION_SELECTOR;
  }
  // Visits the MAC settings of mac_settings in order.
  template <typename Visit>
  void for_each_mac(Visit visit) const;
  // The checks of verify_param past the block count, for tiles of `out_rows` output rows and
  // input windows of a kernel kx x ky stepping xo x yo outputs: NPU_SECTION_VALUE for a planar
  // input read in other than 32 channels, a DMA padding or block limit or tiles that skip input
  // rows or columns, NPU_KERNEL_TILE_EXCEEDS_TCM for a tile beyond its TCM.
  int32_t check_tiles(uint32_t out_rows, uint32_t kx, uint32_t ky, uint32_t xo, uint32_t yo) const;
  // The tiling init_dma_input hands the input DMA, and that DMA's tiled read with it.
  npu_tiling_descriptor_i input_tiling() const;
  int32_t read_input(npu_tiling_descriptor_i& t);
  // MAC settings the search tries for this layer, in order; returns their count (1 or 2).
  uint32_t mac_settings(uint32_t out[2]) const;
  // Visits the output tiles (xs, ys) a strided convolution's search tries, widths first: at most
  // one column (with x tiling) and two rows wasted, tiles whose input the DMA can pad, and
  // xs * ys * 32 output values within `cap`.
  template <typename Tile>
  void walk_conv_tiles(int64_t cap, Tile tile) const;
  // At most `per_tile` candidates for each MAC setting and each tile walk_conv_tiles visits for
  // `cap`: the bound a search reserves its list by.
  uint64_t conv_candidate_bound(int64_t cap, uint64_t per_tile) const;
  // A candidate's tile slices, buffer counts and MAC setting.
  struct candidate {
    uint32_t xs, ys, ns, ni, i_buf, k_buf, o_buf, macs;
  };
  // Adds a candidate to the parameter space, built in place: its tile slices, the kernel slices
  // kx x ky with the second form, then its buffer counts and MAC setting.
  void push_candidate(const candidate& c) { add_candidate(c, false, 0, 0); }
  void push_candidate(const candidate& c, uint32_t kx, uint32_t ky) {
    add_candidate(c, true, kx, ky);
  }
  // Inline: every derivation asks.
  bool mac_offered(uint32_t macs) { return mac_offered(layer(), macs); }
  static bool mac_offered(const layer_figures& l, uint32_t macs) {
    for (uint32_t i = 0; i < l.mac_count; ++i)
      if (l.macs[i] == macs) return true;
    return false;
  }
  // Sets psum_iterations to `psum` and splits it into psum_loop_outer and psum_loop_inner;
  // NPU_SECTION_VALUE for a count beyond 32 bits, NPU_SECTION_SELECTOR for one that does not
  // split.
  int32_t split_psum(uint64_t psum);
  // Block counts and channel padding for output tiles of xs x ys x ns and input blocks of ni.
  // This and set_conv_slices run for every candidate: inline.
  void count_blocks(uint32_t xs, uint32_t ys, uint32_t ns, uint32_t ni) {
    conv_tiled_param& t = *m_tiled;
    const npu_tensor_descriptor& in = m_desc[NPU_DATA_INPUT];
    const npu_tensor_descriptor& out = m_desc[NPU_DATA_OUTPUT];
    t.ni_blocks = m_blocks[0](in.ni, ni);
    t.x_blocks = m_blocks[1](out.x, xs);
    t.y_blocks = m_blocks[2](out.y, ys);
    t.no_blocks = m_blocks[3](out.ni, ns);
    t.ni_pad = conv_math::clamp32(uint64_t{t.ni_blocks} * ni - in.ni);
    t.no_pad = conv_math::clamp32(uint64_t{t.no_blocks} * ns - out.ni);
  }
  // Output and input slices of a strided convolution with m MACs; NPU_SECTION_VALUE for an input
  // tile beyond 32 bits.
  int32_t set_conv_slices(uint32_t m, uint32_t xs, uint32_t ys, uint32_t ns, uint32_t ni) {
    conv_tiled_param& t = *m_tiled;
    const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
    t.num_macs = m;
    t.mac_group = m == 16 ? 32 : m;
    const uint64_t xin = uint64_t{xs - 1} * m_stride_x + w.x;
    const uint64_t yin = uint64_t{ys - 1} * m_stride_y + w.y;
    if (xin > 0xFFFFFFFFu || yin > 0xFFFFFFFFu) return NPU_SECTION_VALUE;
    t.xout_slice = xs;
    t.yout_slice = ys;
    t.no_slice = ns;
    t.ni_slice = ni;
    t.xin_slice = static_cast<uint32_t>(xin);
    t.yin_slice = static_cast<uint32_t>(yin);
    return 0;
  }

  // Performance model helpers: memory bytes of one input and one output tile, the gain word
  // from the tile width and `bytes`, and the relative cost of a tile (doubled for a
  // single-buffered input, for single-buffered weights when they are read again for every tile
  // and for synchronised partial sums; halved with 64 MACs).
  // Inline: each runs once per candidate.
  uint64_t in_tile_bytes() const {
    const conv_tiled_param& t = *m_tiled;
    return uint64_t{t.desc[NPU_DATA_INPUT].ddr_bpv} * t.ni_slice * t.xin_slice * t.yin_slice;
  }
  uint64_t out_tile_bytes() const {
    const conv_tiled_param& t = *m_tiled;
    return uint64_t{t.desc[NPU_DATA_OUTPUT].ddr_bpv} * t.no_slice * t.xout_slice * t.yout_slice;
  }
  void set_gain(uint64_t bytes) {
    const uint32_t xs = m_tiled->xout_slice;
    const double f = xs % 4 == 0 ? 1.1 : 1.0;
    m_perf.gain = (xs & 0xFFFu) | (static_cast<uint32_t>(f * static_cast<double>(bytes)) << 12);
  }
  uint32_t tile_cost(bool weights_per_tile) const {
    const conv_tiled_param& t = *m_tiled;
    uint32_t cost = weights_per_tile && t.desc[NPU_DATA_WEIGHT].sync_buf_count < 2 ? 200 : 100;
    if (t.desc[NPU_DATA_INPUT].sync_buf_count < 2) cost *= 2;
    if (t.psum_iterations != 0 && t.desc[CONV_PSUM_DESC].enable_sync) cost *= 2;
    if (t.num_macs == 64) cost /= 2;
    return cost;
  }
  // Partial-sum descriptor at `addr` of `tcm` for a tile of q output groups; NPU_SECTION_SELECTOR
  // on 1.1 with more than four output buffers (the partial sums then take its sync flags). This
  // and place_psum run for every candidate: inline.
  int32_t setup_psum_desc(int32_t tcm, uint64_t addr, uint64_t q, uint32_t o_buf) {
    npu_data_descriptor_i& p = m_tiled->desc[CONV_PSUM_DESC];
    p.tcm = tcm;
    p.tcm_addr = static_cast<uint32_t>(addr);
    p.enable_sync = 0;
    p.sync_buf_count = 1;
    if (q < npu_hw::NUM_INTERNAL_SYNC_FLAGS) {
      p.enable_sync = 1;
      if (npu_hw::VERSION == NPU_VERSION_1_1) {
        if (o_buf > 4) return NPU_SECTION_SELECTOR;
        p.sync_buf_count = 4;
      } else {
        p.sync_buf_count = static_cast<uint32_t>(q);
      }
    }
    return 0;
  }
  // With partial sums, places their tile of `tile` values at `addr` of the output TCM and moves
  // `addr` past it; without, leaves it and keeps the partial sums unsynchronised. The status of
  // setup_psum_desc.
  int32_t place_psum(uint64_t tile, uint32_t o_buf, uint64_t& addr) {
    conv_tiled_param& t = *m_tiled;
    t.desc[CONV_PSUM_DESC].enable_sync = 0;
    if (t.psum_iterations == 0) return NPU_SECTION_OK;
    if (setup_psum_desc(m_row.tcm.out, addr, conv_math::floor_div(tile, t.num_cus), o_buf) != 0)
      return NPU_SECTION_SELECTOR;
    addr += tile * 4;
    return NPU_SECTION_OK;
  }

  // CAL helpers.
  npu_cal_data_source make_source(npu_cal_source_type id, uint32_t desc_index, npu_data_type port,
                                  std::initializer_list<npu_cal_loop> loops, uint64_t iterations,
                                  uint8_t rollover, uint8_t sync_mode, int32_t reset_loop) const;
  uint32_t tcm_align(uint32_t desc_index) const;
  // Main activation record (id 6) and, with partial sums, the pass-through record (id 5);
  // NPU_SECTION_VALUE for an activation type without a CAL kind.
  int32_t configure_activation(uint32_t loops);
  // Sources, loaders and operation record shared by the tnti kernels; `reset_loop` is a loop
  // index past the main source's loops.
  int32_t configure_bias_source(int32_t reset_loop);
  int32_t configure_psum_sources(uint8_t rollover, int32_t reset_loop);
  int32_t configure_output_source(int32_t reset_loop);
  int32_t configure_loaders(uint32_t coeff_loops, uint32_t bias_loops);
  int32_t configure_operator(uint32_t first_loops, uint32_t later_loops, uint32_t rnd_val);
  // Output store and, with partial sums, the partial-sum store; then the final destination.
  int32_t configure_stores();

  conv_tiled_param* m_tiled;
  const constants m_row;

 private:
  const layer_figures& take_layer();
  // Inline: the searches list every candidate through it.
  void add_candidate(const candidate& c, bool kernel, uint32_t kx, uint32_t ky) {
    // Copied from a cleared set: one value-initialised in the list clears its slots with a string
    // store that costs more than the candidate's pairs.
    static constexpr npu_param_value_set kCleared{};
    m_param_space.push_back(kCleared);
    npu_param_value_set& set = m_param_space.back();
    using p = npu_param_value;
    if (kernel)
      set.assign(p{NPU_PARAM_XOUT_SLICE, c.xs}, p{NPU_PARAM_YOUT_SLICE, c.ys},
                 p{NPU_PARAM_NO_SLICE, c.ns}, p{NPU_PARAM_NI_SLICE, c.ni},
                 p{NPU_PARAM_KX_SLICE, kx}, p{NPU_PARAM_KY_SLICE, ky}, p{NPU_PARAM_I_BUF, c.i_buf},
                 p{NPU_PARAM_K_BUF, c.k_buf}, p{NPU_PARAM_O_BUF, c.o_buf},
                 p{NPU_PARAM_NUM_MACS, c.macs});
    else
      set.assign(p{NPU_PARAM_XOUT_SLICE, c.xs}, p{NPU_PARAM_YOUT_SLICE, c.ys},
                 p{NPU_PARAM_NO_SLICE, c.ns}, p{NPU_PARAM_NI_SLICE, c.ni},
                 p{NPU_PARAM_I_BUF, c.i_buf}, p{NPU_PARAM_K_BUF, c.k_buf},
                 p{NPU_PARAM_O_BUF, c.o_buf}, p{NPU_PARAM_NUM_MACS, c.macs});
  }
  layer_figures m_layer = {};
  // What config last wrote the descriptors for.
  struct config_key {
    bool taken;
    uint64_t configuration;
    uint32_t version;
    int32_t tcm[3];
  };
  config_key m_config_key = {};
  // The figures the input, output and bias layouts were last stored from; true when a port's
  // layout is still the one stored from figures a to d, else records them. The
  // weights' key only records that their layout was stored here.
  struct layout_key {
    bool taken;
    uint64_t configuration;
    uint64_t figures[4];
  };
  bool layout_kept(uint32_t port, layout_key& k, uint64_t a, uint64_t b, uint64_t c, uint64_t d);
  layout_key m_layout_keys[4] = {};
  // The figures of the input, output and bias layouts at the end of the last set-up that went
  // through the ports: while they and the configuration are the same and each of those layouts
  // is still the one stored then, every port's check above would keep it, so none is made.
  struct tile_layouts_key {
    bool taken;
    uint64_t configuration;
    uint64_t in_channels, out_x, out_y, out_channels;
    uint32_t num_cus, no_pad;
  };
  tile_layouts_key m_tile_layouts = {};
  bool tile_layouts_kept() const {
    const conv_tiled_param& t = *m_tiled;
    const tile_layouts_key& k = m_tile_layouts;
    // A compressed port's layout is stored again every time.
    const auto unchanged = [this](uint32_t port) {
      return layout_in_place(port) && !m_desc[port].compressed;
    };
    return k.taken && k.configuration == configuration() &&
           k.in_channels == uint64_t{t.ni_slice} * t.ni_blocks &&
           k.out_x == uint64_t{t.x_blocks} * t.xout_slice &&
           k.out_y == uint64_t{t.y_blocks} * t.yout_slice &&
           k.out_channels == uint64_t{t.no_slice} * t.no_blocks && k.num_cus == t.num_cus &&
           k.no_pad == t.no_pad &&
           (m_layout_configured[NPU_DATA_INPUT] || unchanged(NPU_DATA_INPUT)) &&
           (m_layout_configured[NPU_DATA_OUTPUT] || unchanged(NPU_DATA_OUTPUT)) &&
           unchanged(NPU_DATA_BIAS);
  }
  // The weight layout changes with nearly every candidate, but only in its sizes: while the
  // port's layout is still the one stored here, the sizes are written over it, which leaves the
  // bytes the store would. Each size is written straight from the tiling: staged in an array,
  // the sizes were stored as vectors and loaded back one by one, which stalled every candidate.
  static constexpr int32_t WEIGHT_DIMS = 9;
  bool weight_sizes_in_place() const {
    const layout_key& wk = m_layout_keys[3];
    return wk.taken && wk.configuration == configuration() && layout_in_place(NPU_DATA_WEIGHT) &&
           !m_desc[NPU_DATA_WEIGHT].compressed && m_layout[NPU_DATA_WEIGHT].num_dims == WEIGHT_DIMS;
  }
  void write_weight_sizes() {
    const conv_tiled_param& t = *m_tiled;
    npu_data_layout_dim* d = m_layout[NPU_DATA_WEIGHT].dims;
    d[0].size = t.num_macs;
    d[1].size = t.no_slice;
    d[2].size = t.kx_slice;
    d[3].size = t.ky_slice;
    d[4].size = conv_math::ceil_div(t.ni_slice, t.num_macs);
    d[5].size = t.kx_blocks;
    d[6].size = t.ky_blocks;
    d[7].size = t.ni_blocks;
    d[8].size = t.no_blocks;
  }
  // The layouts when the inline case does not hold: input, output, weights, then biases, each
  // stored again only when its figures changed.
  void store_layouts();
  // The output layout changes from one tile to the next mostly in the padding after the last
  // column and row alone: while the port's layout is still the one stored here for the same
  // compute units and channels, that padding is written over it (true), which leaves the bytes
  // the store would, and the port's key records the new figures.
  bool output_padding_in_place(uint64_t out_x, uint64_t out_y, uint64_t out_channels);
  // count_blocks' input, x, y and output channel blocks.
  conv_math::kept_ceil_div m_blocks[4];
};

template <typename Visit>
void npu_kernel_conv_tnti::for_each_mac(Visit visit) const {
  uint32_t macs[2];
  const uint32_t settings = mac_settings(macs);
  for (uint32_t i = 0; i < settings; ++i) visit(macs[i]);
}

template <typename Tile>
void npu_kernel_conv_tnti::walk_conv_tiles(int64_t cap, Tile tile) const {
  const npu_tensor_descriptor& in = m_desc[NPU_DATA_INPUT];
  const npu_tensor_descriptor& out = m_desc[NPU_DATA_OUTPUT];
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  const uint32_t max_waste_x = m_xtiling ? 1 : 0;
  const auto rows_usable = [&](uint32_t ys) {
    const uint32_t ny = conv_math::ceil_div(out.y, ys);
    return uint64_t{ny} * ys - out.y <= 2 &&
           npu_helper::verify_dma_padding(ny, ys, m_padding_y, m_stride_y, in.y, w.y);
  };
  // Whether a height is usable does not depend on the width: the usable ones are listed once, at
  // the first usable width, rather than checked again for every width. A tile of any width is at
  // most cap / 32 rows high, which the list covers for every TCM; beyond it each width checks.
  constexpr uint32_t kListedRows = 2048;
  uint32_t listed[kListedRows];
  uint32_t listed_count = 0;
  const uint64_t tallest =
      cap < 32 ? 0 : std::min<uint64_t>(out.y, static_cast<uint64_t>(cap) / 32);
  const bool listing = tallest <= kListedRows;
  bool listed_yet = false;
  for (uint32_t xs = 1; xs <= out.x; ++xs) {
    // No height fits a wider tile: stop here rather than walk a model's huge width.
    if (int64_t{xs} * 32 > cap) break;
    const uint32_t nx = conv_math::ceil_div(out.x, xs);
    if (uint64_t{nx} * xs - out.x > max_waste_x) continue;
    if (!npu_helper::verify_dma_padding(nx, xs, m_padding_x, m_stride_x, in.x, w.x)) continue;
    if (!listing) {
      for (uint32_t ys = 1; ys <= out.y; ++ys) {
        if (int64_t{ys} * xs * 32 > cap) break;
        if (rows_usable(ys)) tile(xs, ys);
      }
      continue;
    }
    if (!listed_yet) {
      for (uint32_t ys = 1; ys <= tallest; ++ys)
        if (rows_usable(ys)) listed[listed_count++] = ys;
      listed_yet = true;
    }
    for (uint32_t i = 0; i < listed_count; ++i) {
      const uint32_t ys = listed[i];
      if (int64_t{ys} * xs * 32 > cap) break;
      tile(xs, ys);
    }
  }
}

#endif
