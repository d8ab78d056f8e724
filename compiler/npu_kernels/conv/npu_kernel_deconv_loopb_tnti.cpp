/*
 * Plans a strided deconvolution that cuts the output by width, height and channels while each
 * block keeps the full kernel and all input channels. get_param_space fits candidate tiles to the
 * TCM sizes, and derive turns a chosen one into slices, block counts and addresses in m_tiled and
 * m_dp, or stops at the first failing check. get_perf and init_cal_data_source compute from those
 * stored figures, so derive has to succeed before their results mean anything.
 */
#include "npu_kernel_deconv_loopb_tnti.h"

#include "conv_math.h"
#include "npu_cal_builders.h"
#include "npu_cal_section.h"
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
    cal_build::loop_set({3, 4, 5, 6}),  // bias loads
    cal_build::loop_set({10, 11}),      // first pass
    cal_build::loop_set({10, 11}),      // accumulating passes
    cal_build::loop_set({3, 4, 5, 6}),  // activation
    false,                              // the accumulating passes round by the algorithm's value
};

}  // namespace

npu_kernel_deconv_loopb_tnti::npu_kernel_deconv_loopb_tnti(const std::string& name)
    : npu_kernel_deconv_tnti(name, kConstants) {
  m_loop_type = NPU_CONV_LOOP_B;
  m_op_name = "DECONV-LOOPB";
  m_implementation_id = 1;
}

std::vector<npu_param_value_set>& npu_kernel_deconv_loopb_tnti::get_param_space() {
  search_figures f = {};
  if (!begin_search(f)) return m_param_space;
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  const uint32_t sx = m_dp->deconv_stride_x, sy = m_dp->deconv_stride_y;
  const uint64_t kx = w.x, ky = w.y, sub_kx = w.x / sx, sub_ky = w.y / sy;
  reserve_param_space(deconv_candidate_bound(dividing_steps(f.no_r, 32)));
  const dividing_slices out_slices(f.no_r, 32);
  for_each_mac([&](uint32_t m) {
    if (m == 64 && f.ni_r != 64) return;
    walk_tiles([&](uint32_t xs, uint32_t ys) {
      // One phase covers every sx-th output column, so its input window is sub_kx - 1 + xs / sx
      // wide: kernel width 4, stride 2 and xs 8 give 2 - 1 + 4 = 5 columns, the figure derive
      // stores as xin_slice. The result does not depend on ns, hence the test ahead of the slice
      // loop.
      const uint32_t i_buf = buf_count(
          *this, 8, f.ni_r * f.in_bpv * (sub_kx - 1 + xs / sx) * (sub_ky - 1 + ys / sy), f.in_cap);
      if (i_buf == 0) return true;
      for (const uint32_t ns : out_slices) {
        // The break gives up the remaining slices of this tile, not just the current one. A 4 by 4
        // kernel with 64 input channels passes at ns 32 (32768) and stops at ns 64 (65536).
        if (npu_hw::VERSION != NPU_VERSION_2_0 && ky * kx * f.ni_r * ns >= 65536) break;
        const uint32_t k_buf = buf_count(*this, 8, ky * kx * f.w_bpv * f.ni_r * ns, f.w_cap);
        const uint32_t space = cal_output_tcm_size(
            xs, ys, f.ni_r, ns, static_cast<uint32_t>(sub_kx), static_cast<uint32_t>(sub_ky), m);
        const uint32_t o_buf = buf_count(*this, 4, f.out_bpv * xs * ys * ns, space);
        if (k_buf == 0 || o_buf == 0) break;
        push_candidate({xs, ys, ns, f.ni_r, i_buf, k_buf, o_buf, m});
      }
      return true;
    });
  });
  return m_param_space;
}

const npu_perf_data& npu_kernel_deconv_loopb_tnti::get_perf(npu_mem_model& model) {
  const conv_tiled_param& t = *m_tiled;
  const uint64_t out_tile = out_tile_bytes(), in_tile = in_tile_bytes();
  set_gain(out_tile);
  // Weights count once per output-channel block rather than per tile, because the x and y tiles
  // reuse them; with fewer than two weight buffers they count twice.
  const uint64_t weights = uint64_t{t.desc[NPU_DATA_WEIGHT].ddr_bpv} * t.ni_slice * t.kx_slice *
                           t.ky_slice * t.no_slice * t.no_blocks *
                           (t.desc[NPU_DATA_WEIGHT].sync_buf_count < 2 ? 2 : 1);
  m_perf.traffic =
      clamp32(uint64_t{t.y_blocks} * t.x_blocks * t.no_blocks * (out_tile + in_tile) + weights);
  m_perf.cost = tile_cost(false) - 5;
  return npu_kernel::get_perf(model);
}

// Fields of m_tiled and m_dp are written between the checks, so after a nonzero status they hold
// only a partial plan.
int32_t npu_kernel_deconv_loopb_tnti::derive(bool full) {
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
  const uint32_t sx = d.deconv_stride_x, sy = d.deconv_stride_y;
  // The divisions below drop remainders, so tile and kernel must split evenly among the phases: xs
  // 8 at stride 2 leaves 4 columns to each x phase.
  if (xs % sx != 0 || ys % sy != 0 || w.x % sx != 0 || w.y % sy != 0) return NPU_SECTION_VALUE;
  t.xout_slice = xs;
  t.yout_slice = ys;
  d.sub_xout_slice = xs / sx;
  d.sub_yout_slice = ys / sy;
  t.ni_slice = ni;
  t.no_slice = ns;
  t.kx_slice = w.x;
  t.ky_slice = w.y;
  d.sub_kx_slice = w.x / sx;
  d.sub_ky_slice = w.y / sy;
  t.xin_slice = d.sub_kx_slice + d.sub_xout_slice - 1;
  t.yin_slice = d.sub_ky_slice + d.sub_yout_slice - 1;
  count_blocks(xs, ys, ns, ni);
  t.kx_blocks = 1;
  t.ky_blocks = 1;
  if (t.ni_blocks != 1) return NPU_SECTION_VALUE;
  // With ni 64, a 2 by 2 sub-kernel and 32 MACs this is 64 * 4 / 32 = 8 passes, of which psum
  // counts 7 per tile. Zero has to be refused first, since passes - 1 would wrap in unsigned
  // arithmetic.
  const uint64_t passes = uint64_t{ni} * d.sub_kx_slice * d.sub_ky_slice / t.num_macs;
  if (passes < 1) return NPU_SECTION_SELECTOR;
  const uint64_t psum = uint64_t{t.y_blocks} * t.x_blocks * t.no_blocks * (passes - 1);
  const int32_t split = split_psum(psum);
  if (split != 0) return split;
  if (uint64_t{t.x_blocks} * t.y_blocks >= 65536 ||
      uint64_t{sx} * sy * d.sub_xout_slice * d.sub_yout_slice >= 65536)
    return NPU_SECTION_VALUE;
  t.desc[NPU_DATA_INPUT].sync_buf_count = i_buf;
  t.desc[NPU_DATA_WEIGHT].sync_buf_count = k_buf;
  t.desc[NPU_DATA_BIAS].sync_buf_count = 1;
  // TCM 0 is filled in order: padded biases, partial sums, then outputs. The address left after
  // place_psum is therefore where the outputs start, and it is range-checked in 64 bits before
  // being narrowed.
  uint64_t addr = t.desc[NPU_DATA_BIAS].tcm_addr +
                  (uint64_t{out.ni} + t.no_pad) * t.desc[NPU_DATA_BIAS].tcm_bpv;
  const int32_t placed = place_psum(uint64_t{ys} * xs * ns, o_buf, addr);
  if (placed != 0) return placed;
  if (addr > static_cast<uint64_t>(npu_hw::tcm_size(NPU_TCM_0))) return NPU_SECTION_SELECTOR;
  t.desc[NPU_DATA_OUTPUT].tcm_addr = static_cast<uint32_t>(addr);
  t.desc[NPU_DATA_OUTPUT].sync_buf_count = o_buf;
  if (check_cropping_window() != 0) return NPU_SECTION_SELECTOR;
  if (!full) setup_dma_layout_requirement();
  if (ceil_div(uint64_t{t.y_blocks} * t.no_blocks * t.x_blocks, o_buf) >= 65536)
    return NPU_SECTION_VALUE;
  if (uint64_t{ni} * t.desc[NPU_DATA_WEIGHT].tcm_bpv * ns * d.sub_kx_slice * d.sub_ky_slice * sx >=
      65536)
    return NPU_SECTION_SELECTOR;
  return verify_param();
}

int32_t npu_kernel_deconv_loopb_tnti::init_cal_data_source() {
  npu_cal_section& cal = *cal_section();
  const conv_tiled_param& t = *m_tiled;
  const deconv_tiled_param& d = *m_dp;
  const uint64_t xb = t.x_blocks, yb = t.y_blocks, nb = t.no_blocks;
  const uint64_t sx = d.deconv_stride_x, sy = d.deconv_stride_y;
  const uint64_t nic = ceil_div(t.ni_slice, t.num_macs), nsc = ceil_div(t.no_slice, t.num_cus);
  const uint64_t phase = uint64_t{d.sub_kx_slice} * d.sub_ky_slice * nic * nsc * sx * sy;
  int32_t status = 0;
  {
    const uint64_t b = t.desc[NPU_DATA_INPUT].tcm_bpv, a = tcm_align(NPU_DATA_INPUT);
    const uint64_t tile = uint64_t{t.ni_slice} * b * t.xin_slice * t.yin_slice;
    // The outer strides keep only the remainder modulo the buffer alignment. A tile of 1600 bytes
    // with an alignment of 128 steps by 64, while one that is an exact multiple steps by 0.
    npu_cal_data_source s =
        make_source(CAL_SOURCE_IN0, NPU_DATA_INPUT, NPU_DATA_INPUT,
                    {loop(nb, yb * xb * tile % a), loop(yb, xb * tile % a), loop(xb, tile % a)},
                    phase * d.sub_xout_slice * d.sub_yout_slice, 0, 0, 12);
    append_input_tile_loops(s);
    status |= cal.configure(CAL_CONFIG_DATA_SOURCE, &s);
  }
  {
    const uint64_t b = t.desc[NPU_DATA_WEIGHT].tcm_bpv, a = tcm_align(NPU_DATA_WEIGHT);
    npu_cal_data_source s =
        make_source(CAL_SOURCE_IN1, NPU_DATA_WEIGHT, NPU_DATA_WEIGHT,
                    {loop(nb, uint64_t{t.ni_slice} * b * t.kx_slice * t.ky_slice * t.no_slice % a),
                     loop(yb, 0), loop(xb, 0)},
                    phase * xb * yb, 0, 0, 12);
    append_weight_block_loops(s, sy, sx);
    status |= cal.configure(CAL_CONFIG_DATA_SOURCE, &s);
  }
  // Bitwise | runs all three calls even when an earlier step failed; the combined value can mix
  // several codes, so test it only against zero.
  return status | configure_bias_source(12) |
         configure_phase_psum(d.deconv_stride_y, d.deconv_stride_x, 1, 12) |
         configure_phase_output(12);
}
