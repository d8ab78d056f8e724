/*
 * Plans a strided deconvolution whose kernel is cut into one weight block per y phase, while its
 * full width, all input channels and all output channels stay together. The search proposes such
 * blocks, and derive accepts a plan only if the number of kernel blocks in y equals the y stride,
 * then stores the slices and addresses the other methods read. Each CAL pass over the tiles yields
 * the rows of one y phase, packed without gaps in TCM. The output DMA spreads those rows sy apart
 * in DDR, whereas the x phases are already interleaved inside the tile by the CAL output source.
 * Changes to phase handling therefore have to keep derive, init_dma_output and
 * init_cal_data_source in step.
 */
#include "npu_kernel_deconv_loopb_tnti_numkxky.h"

#include <new>

#include "conv_math.h"
#include "npu_cal_builders.h"
#include "npu_cal_section.h"
#include "npu_dma_section_output.h"
#include "npu_helper.h"
#include "npu_hw.h"

using namespace conv_math;
using cal_build::loop;

namespace {

// The TCM roles, and the loops of the input source below that the CAL program's parts are
// predicated on.
constexpr npu_kernel_conv_tnti::constants kConstants = {
    {NPU_TCM_2, NPU_TCM_1, NPU_TCM_0},  // input, weights, outputs
    cal_build::loop_set({}),            // coefficient loads
    cal_build::loop_set({5, 6, 7, 8}),  // bias loads
    cal_build::loop_set({12, 13}),      // first pass
    cal_build::loop_set({12, 13}),      // accumulating passes
    cal_build::loop_set({5, 6, 7, 8}),  // activation
    false,                              // the accumulating passes round by the algorithm's value
};

}  // namespace

npu_kernel_deconv_loopb_tnti_numkxky::npu_kernel_deconv_loopb_tnti_numkxky(const std::string& name)
    : npu_kernel_deconv_tnti(name, kConstants) {
  m_loop_type = NPU_CONV_LOOP_B;
  m_op_name = "DECONV-LOOPB-NUMKXKY";
  // The loop type is shared with the kernel that keeps all phases in one weight block, so the op
  // name and this number tell the two apart.
  m_implementation_id = 2;
}

std::vector<npu_param_value_set>& npu_kernel_deconv_loopb_tnti_numkxky::get_param_space() {
  search_figures f = {};
  if (!begin_search(f)) return m_param_space;
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  const uint32_t sx = m_dp->deconv_stride_x, sy = m_dp->deconv_stride_y;
  const uint64_t kx = w.x, sub_kx = w.x / sx, sub_ky = w.y / sy;
  reserve_param_space(deconv_candidate_bound(1));
  for_each_mac([&](uint32_t m) {
    // Mirrors the check in derive, which refuses 64 MACs unless the weight's input channels round
    // up to 64.
    if (m == 64 && f.ni_r != 64) return;
    walk_tiles([&](uint32_t xs, uint32_t ys) {
      if (npu_hw::VERSION != NPU_VERSION_2_0 && sub_ky * kx * f.no_r * f.ni_r >= 65536)
        return false;
      const uint32_t i_buf = buf_count(
          *this, 8, f.ni_r * f.in_bpv * (sub_kx - 1 + xs / sx) * (sub_ky - 1 + ys / sy), f.in_cap);
      // One y phase's weights per buffer; output tiles one phase high.
      const uint32_t k_buf = buf_count(*this, 8, sub_ky * kx * f.w_bpv * f.no_r * f.ni_r, f.w_cap);
      const uint32_t space =
          cal_output_tcm_size(xs, ys / sy, f.ni_r, f.no_r, static_cast<uint32_t>(sub_kx),
                              static_cast<uint32_t>(sub_ky), m);
      const uint32_t o_buf = buf_count(*this, 4, f.no_r * f.out_bpv * xs * ys / sy, space);
      if (i_buf == 0 || k_buf == 0 || o_buf == 0) return false;
      // The last two arguments are the kernel slices. A 4 by 4 kernel at stride 2 is pushed with
      // slices 4 and 2, from which derive gets the two y blocks it requires.
      push_candidate({xs, ys, f.no_r, f.ni_r, i_buf, k_buf, o_buf, m}, w.x,
                     static_cast<uint32_t>(sub_ky));
      return true;
    });
  });
  return m_param_space;
}

const npu_perf_data& npu_kernel_deconv_loopb_tnti_numkxky::get_perf(npu_mem_model& model) {
  const conv_tiled_param& t = *m_tiled;
  const uint64_t out_tile = out_tile_bytes(), in_tile = in_tile_bytes();
  set_gain(out_tile);
  const uint64_t tiles = uint64_t{t.y_blocks} * t.x_blocks * t.no_blocks;
  // The input is read once per phase.
  const uint64_t weights = uint64_t{t.desc[NPU_DATA_WEIGHT].ddr_bpv} * t.ni_slice * t.kx_slice *
                           t.ky_slice * t.no_slice * t.no_blocks;
  // With two y phases and four tiles, the input tile is counted eight times and the output tile
  // four times. The weights figure covers one phase block, so multiplying by the block counts
  // yields the whole kernel, once per output block.
  m_perf.traffic =
      clamp32(tiles * out_tile + uint64_t{t.kx_blocks} * t.ky_blocks * (weights + in_tile * tiles));
  m_perf.cost = tile_cost(true);
  return npu_kernel::get_perf(model);
}

int32_t npu_kernel_deconv_loopb_tnti_numkxky::derive(bool full) {
  const int32_t usable = begin_derive();
  if (usable != 0) return usable;
  conv_tiled_param& t = *m_tiled;
  deconv_tiled_param& d = *m_dp;
  const npu_tensor_descriptor& out = m_desc[NPU_DATA_OUTPUT];
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  uint32_t xs, ys, ns, ni, i_buf, k_buf, o_buf;
  const int32_t params = read_common_params(xs, ys, ns, ni, i_buf, k_buf, o_buf);
  if (params != 0) return params;
  if (t.num_macs == 64 && round_up(w.ni, 32) != 64) return NPU_SECTION_SELECTOR;
  // The fallback is the full kernel extent. For ky that gives a single block, which the test
  // against sy further down accepts only at a y stride of 1.
  const uint32_t kxs = param_or(NPU_PARAM_KX_SLICE, w.x);
  const uint32_t kys = param_or(NPU_PARAM_KY_SLICE, w.y);
  // Both slices are divisors in the block counts below, so zero has to be caught here.
  if (kxs == 0 || kys == 0) return NPU_SECTION_SELECTOR;
  const uint32_t sx = d.deconv_stride_x, sy = d.deconv_stride_y;
  if (xs % sx != 0 || ys % sy != 0) return NPU_SECTION_VALUE;
  t.xout_slice = xs;
  t.yout_slice = ys;
  d.sub_xout_slice = xs / sx;
  d.sub_yout_slice = ys / sy;
  t.ni_slice = ni;
  t.no_slice = ns;
  t.kx_slice = kxs;
  t.ky_slice = kys;
  t.ky_blocks = ceil_div(w.y, kys);
  t.kx_blocks = ceil_div(w.x, kxs);
  if (t.kx_blocks > 1 || t.ky_blocks != sy) return NPU_SECTION_VALUE;
  const uint64_t kx_all = uint64_t{t.kx_blocks} * kxs;
  // The x phases share one weight block, so its width must divide by sx: a slice of 4 at stride 2
  // gives sub_kx_slice 2 and, below, kx_phase_count 2. ky_phase_count comes out as 1, because a
  // block holds a single y phase.
  if (kx_all % sx != 0 || kx_all / sx == 0) return NPU_SECTION_VALUE;
  d.sub_kx_slice = static_cast<uint32_t>(kx_all / sx);
  d.sub_ky_slice = kys;
  d.ky_phase_count = kys / d.sub_ky_slice;
  d.kx_phase_count = kxs / d.sub_kx_slice;
  t.xin_slice = d.sub_kx_slice + d.sub_xout_slice - 1;
  t.yin_slice = d.sub_ky_slice + d.sub_yout_slice - 1;
  count_blocks(xs, ys, ns, ni);
  if (t.ni_blocks != 1) return NPU_SECTION_VALUE;
  if (t.no_blocks > 1 || (t.x_blocks > 1 && ns > 32)) return NPU_SECTION_SELECTOR;
  const uint64_t passes = uint64_t{d.sub_ky_slice} * d.sub_kx_slice * ni / t.num_macs;
  if (passes < 1) return NPU_SECTION_SELECTOR;
  // ky_blocks is a factor here because each tile is computed once per y phase, with its own
  // accumulating passes each time.
  const uint64_t psum =
      uint64_t{t.x_blocks} * t.ky_blocks * t.y_blocks * t.no_blocks * (passes - 1);
  const int32_t split = split_psum(psum);
  if (split != 0) return split;
  if (uint64_t{t.x_blocks} * t.y_blocks * t.ky_blocks >= 65536 ||
      uint64_t{sx} * sy * d.sub_xout_slice * d.sub_yout_slice >= 65536)
    return NPU_SECTION_VALUE;
  t.desc[NPU_DATA_INPUT].sync_buf_count = i_buf;
  t.desc[NPU_DATA_WEIGHT].sync_buf_count = k_buf;
  uint64_t addr = t.desc[NPU_DATA_BIAS].tcm_addr +
                  (uint64_t{out.ni} + t.no_pad) * t.desc[NPU_DATA_BIAS].tcm_bpv;
  // The partial-sum tile holds one phase.
  const int32_t placed = place_psum(uint64_t{d.sub_yout_slice} * xs * ns, o_buf, addr);
  if (placed != 0) return placed;
  if (addr > static_cast<uint64_t>(npu_hw::tcm_size(NPU_TCM_0))) return NPU_SECTION_SELECTOR;
  t.desc[NPU_DATA_OUTPUT].tcm_addr = static_cast<uint32_t>(addr);
  t.desc[NPU_DATA_OUTPUT].sync_buf_count = o_buf;
  // The first product is the number of rounds through the output buffers: 12 tile passes with 5
  // buffers take 3 rounds. The second is the byte size of one phase's weight block, not of the
  // whole kernel.
  if (ceil_div(uint64_t{t.y_blocks} * t.no_blocks * t.x_blocks * t.ky_blocks, o_buf) >= 65536 ||
      uint64_t{ni} * t.desc[NPU_DATA_WEIGHT].tcm_bpv * kxs * kys * ns >= 65536)
    return NPU_SECTION_VALUE;
  if (check_cropping_window() != 0) return NPU_SECTION_SELECTOR;
  if (!full) setup_dma_layout_requirement();
  return verify_param();
}

int32_t npu_kernel_deconv_loopb_tnti_numkxky::init_dma_output() {
  const conv_tiled_param& t = *m_tiled;
  const deconv_tiled_param& d = *m_dp;
  const npu_data_descriptor_i& dd = t.desc[NPU_DATA_OUTPUT];
  // A retried build must not leave the earlier section behind.
  delete m_dma[NPU_DATA_OUTPUT];
  // A failed nothrow allocation stores null, so the slot does not keep the pointer just deleted.
  m_dma[NPU_DATA_OUTPUT] =
      new (std::nothrow) npu_dma_section_output(m_name + "_output_write_dma_cfg");
  if (!m_dma[NPU_DATA_OUTPUT]) return NPU_SECTION_SELECTOR;
  npu_dma_section& s = *m_dma[NPU_DATA_OUTPUT];
  const npu_mem_info& m = m_mem_info[NPU_DATA_OUTPUT];
  const uint64_t o = dd.ddr_bpv;
  const uint64_t n = uint64_t{t.no_slice} * o;
  const uint64_t x = uint64_t{d.kx_phase_count} * d.sub_xout_slice;
  const uint64_t y = uint64_t{d.ky_phase_count} * d.sub_yout_slice;
  const uint64_t xb = uint64_t{t.kx_blocks} * t.x_blocks;
  // Bytes in a full DDR row across all x tiles, using the surface's channel extent when one is
  // set. With 32 one-byte channels, 8 columns per tile and 2 tiles, a row is 32 * 8 * 2 = 512
  // bytes.
  const uint64_t row = (m.channel_extent != 0 ? m.channel_extent : t.no_slice) * o * x * xb;
  // These products are tested in 64 bits because the sizes, strides and row increment below are
  // cast to 32 bits.
  if (row * t.ky_blocks * y > 0xFFFFFFFFu || row * d.deconv_stride_y > 0xFFFFFFFFu ||
      y * x * n > 0xFFFFFFFFu)
    return NPU_SECTION_VALUE;
  npu_dma_ddr_info ddr = dma_ddr(NPU_DATA_OUTPUT);
  npu_dma_tcm_info tcm = dma_tcm(dd);
  tcm.addr_limit = 1;
  tcm.wr_blk_size = tcm.wr_last_blk_size = static_cast<uint32_t>(y * x * n);
  npu_dma_block_movement b;
  b.dimension = 2;
  // Dimension 1 (x tiles) is the first slide direction and dimension 2 (y tiles) the second, the
  // order in which the CAL sources nest xb inside yb inside kyb.
  b.slide_dir_0 = 1;
  b.slide_dir_1 = 2;
  const uint32_t nn = static_cast<uint32_t>(n), xx = static_cast<uint32_t>(x),
                 yy = static_cast<uint32_t>(y);
  b.dim[0] = {nn, nn, t.ky_blocks};
  b.dim[1] = {xx, xx, static_cast<uint32_t>(xb)};
  b.dim[2] = {yy, yy, t.y_blocks};
  // Rows of y phase p land in rows p, p + sy, p + 2 sy, ... of the output.
  b.stride[0] = static_cast<uint32_t>(row);
  b.stride[1] = static_cast<uint32_t>(x * n);
  // A y tile spans the interleaved rows of all its phases. With 512-byte rows, sy 2 and 4 rows per
  // phase, phase 0 starts at 0 and phase 1 at 512, each advancing by 1024 per row, and the next y
  // tile starts at 2 * 4 * 512 = 4096.
  b.stride[2] = static_cast<uint32_t>(t.ky_blocks * y * row);
  b.row_incr = static_cast<uint32_t>(d.deconv_stride_y * row);
  b.dim0_incr = nn;
  npu_dma_general g;
  g.pixel_size = o == 1 ? 0 : 3;
  g.num_cmd_it = 1;
  int32_t status = s.configure(NPU_DMA_DDR_INFO, &ddr) | s.configure(NPU_DMA_TCM_INFO, &tcm) |
                   s.configure(NPU_DMA_BLOCK, &b) | s.configure(NPU_DMA_GENERAL, &g);
  return status | configure_dlbc(s, NPU_DATA_OUTPUT);
}

int32_t npu_kernel_deconv_loopb_tnti_numkxky::init_cal_data_source() {
  npu_cal_section& cal = *cal_section();
  const conv_tiled_param& t = *m_tiled;
  const deconv_tiled_param& d = *m_dp;
  const uint64_t xb = t.x_blocks, yb = t.y_blocks, nb = t.no_blocks;
  const uint64_t kxb = t.kx_blocks, kyb = t.ky_blocks;
  const uint64_t kxp = d.kx_phase_count, kyp = d.ky_phase_count;
  const uint64_t sxo = d.sub_xout_slice, syo = d.sub_yout_slice;
  const uint64_t nic = ceil_div(t.ni_slice, t.num_macs), nsc = ceil_div(t.no_slice, t.num_cus);
  const uint64_t cus = t.num_cus, xs = t.xout_slice, ns = t.no_slice;
  const uint64_t taps = uint64_t{d.sub_kx_slice} * d.sub_ky_slice * nic * nsc * kxp * kyp;
  int32_t status = 0;
  {
    const uint64_t b = t.desc[NPU_DATA_INPUT].tcm_bpv, a = tcm_align(NPU_DATA_INPUT);
    // The input is addressed in planes of mac_group channels. With 32 one-byte channels and a 5 by
    // 5 tile, one pixel is 32 bytes, one row 160 and one plane 800.
    const uint64_t g = t.mac_group * b;
    const uint64_t tile = uint64_t{t.ni_slice} * b * t.xin_slice * t.yin_slice;
    // The order of these loops is fixed by kConstants, which names them by position from 0: 5 to 8
    // are the kernel and input-channel loops, 12 and 13 the output rows and columns. Adding or
    // moving a loop means changing those sets too. Kernel and output rows share a stride, so their
    // indices add up: 2 kernel rows and 4 output rows reach input rows 0 to 4, exactly yin_slice.
    // The zero strides reread the same window for each output-channel group and phase.
    const npu_cal_data_source s = make_source(
        CAL_SOURCE_IN0, NPU_DATA_INPUT, NPU_DATA_INPUT,
        {loop(nb, xb * yb * kxb * kyb * tile % a), loop(kyb, kxb * yb * xb * tile % a),
         loop(kxb, yb * xb * tile % a), loop(yb, xb * tile % a), loop(xb, tile % a),
         loop(d.sub_ky_slice, g * t.xin_slice), loop(d.sub_kx_slice, g),
         loop(ceil_div(t.ni_slice, t.mac_group), g * t.xin_slice * t.yin_slice),
         loop(ceil_div(t.mac_group, t.num_macs), uint64_t{t.num_macs} * b), loop(nsc, 0),
         loop(kyp, 0), loop(kxp, 0), loop(syo, g * t.xin_slice), loop(sxo, g)},
        taps * syo * sxo, 0, 0, 14);
    status |= cal.configure(CAL_CONFIG_DATA_SOURCE, &s);
  }
  {
    const uint64_t b = t.desc[NPU_DATA_WEIGHT].tcm_bpv, a = tcm_align(NPU_DATA_WEIGHT);
    const uint64_t w = uint64_t{t.ni_slice} * b * t.kx_slice * t.ky_slice * t.no_slice;
    // A step of kyb moves on to the next phase's weights, while yb and xb stay in place because
    // one phase is run over all tiles before the next. The count omits syo and sxo, since the same
    // weights serve every position in the tile.
    npu_cal_data_source s = make_source(CAL_SOURCE_IN1, NPU_DATA_WEIGHT, NPU_DATA_WEIGHT,
                                        {loop(nb, kyb * kxb * w % a), loop(kyb, kxb * w % a),
                                         loop(kxb, w % a), loop(yb, 0), loop(xb, 0)},
                                        xb * yb * taps, 0, 0, 14);
    append_weight_block_loops(s, kyp, kxp);
    status |= cal.configure(CAL_CONFIG_DATA_SOURCE, &s);
  }
  // Biases depend only on the output channel, so the tile and position loops have stride 0. At
  // four bytes each, 64 channels on 32 units are read as groups at offsets 0 and 128.
  if (m_desc_configured[NPU_DATA_BIAS]) {
    const npu_cal_data_source s =
        make_source(CAL_SOURCE_IN2, NPU_DATA_BIAS, NPU_DATA_BIAS,
                    {loop(nb, ns * 4), loop(xb * yb * kyb, 0), loop(nsc, cus * 4),
                     loop(uint64_t{d.deconv_stride_x} * kyp * sxo * syo, 0)},
                    0, 0, 0, 14);
    status |= cal.configure(CAL_CONFIG_DATA_SOURCE, &s);
  }
  status |= configure_phase_psum(d.ky_phase_count, d.kx_phase_count, 1, 14);
  {
    const uint64_t o = t.desc[NPU_DATA_OUTPUT].tcm_bpv;
    const uint64_t o_buf = t.desc[NPU_DATA_OUTPUT].sync_buf_count;
    // The first loop returns to buffer 0 after o_buf tiles. Within a tile, kxp shifts by one pixel
    // and sxo by sx pixels, so at stride 2 phase 0 fills columns 0, 2, 4 and phase 1 fills 1, 3,
    // 5. Rows advance by one full tile row, with no gaps for the other y phases, as the row
    // increment in init_dma_output expects.
    const npu_cal_data_source s =
        make_source(CAL_SOURCE_OUT1, NPU_DATA_OUTPUT, NPU_DATA_OUTPUT,
                    {loop(ceil_div(yb * nb * xb * kyb, o_buf), 0), loop(o_buf, ns * o * xs * syo),
                     loop(nsc, cus * o * xs), loop(kxp, cus * o), loop(syo, o * ns * xs),
                     loop(sxo, cus * o * d.deconv_stride_x)},
                    nsc * syo * kxp * sxo, 1, 0, 14);
    status |= cal.configure(CAL_CONFIG_DATA_SOURCE, &s);
  }
  return status;
}
