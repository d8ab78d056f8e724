/*
 * Searches for and sets up convolution tilings that keep all input channels and the whole kernel
 * in one block and cut only the output, in x, y and channels. get_param_space lists candidates
 * whose buffers fit, derive turns one set of parameters into block counts and TCM addresses in
 * m_tiled, and get_perf rates that tiling. init_cal_data_source describes the streams from the
 * same m_tiled, so it and get_perf need a successful derive first.
 */
#include "npu_kernel_conv_loopb_tnti.h"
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
    {NPU_TCM_2, NPU_TCM_1, NPU_TCM_0},           // input, weights, outputs
    cal_build::loop_set({5, 6, 8, 9}),           // coefficient loads
    cal_build::loop_set({3, 4, 5, 6, 7, 8, 9}),  // bias loads
    cal_build::loop_set({11, 12}),               // first pass
    cal_build::loop_set({11, 12}),               // accumulating passes
    cal_build::loop_set({3, 4, 5, 6, 7, 8, 9}),  // activation
    true,  // the accumulating passes round by the algorithm's value
};

}  // namespace

npu_kernel_conv_loopb_tnti::npu_kernel_conv_loopb_tnti(const std::string& name)
    : npu_kernel_conv_tnti(name, NPU_OP_CONVOLUTION, kConstants) {
  m_implementation_id = 2;
  m_loop_type = NPU_CONV_LOOP_B;
}

std::vector<npu_param_value_set>& npu_kernel_conv_loopb_tnti::get_param_space() {
  search_figures f = {};
  if (!begin_search(f)) return m_param_space;
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  const uint64_t kx = w.x, ky = w.y, sx = m_stride_x, sy = m_stride_y;
  const int64_t tcm0 = tcm_bytes(NPU_TCM_0);
  reserve_param_space(conv_candidate_bound(tcm0, dividing_steps(f.no_r, 32)));
  const dividing_slices out_slices(f.no_r, 32);
  // What the biases and coefficients reserve depends on the output slice alone.
  const output_budget budget(*this, out_slices);
  for_each_mac([&](uint32_t m) {
    if (m == 64 && f.ni_r != 64) return;
    const bool psum = psum_tile(w.x, f.ni_r, w.y, m);
    walk_conv_tiles(tcm0, [&](uint32_t xs, uint32_t ys) {
      // Input needed for one output tile: kernel 3, stride 2 and 8 output columns take 3 + 2 * 7 =
      // 17 input columns. It does not depend on the output slice, so it is worked out once per
      // tile.
      const uint64_t in_tile = (kx + sx * (xs - 1)) * f.ni_r * f.in_bpv * (ky + sy * (ys - 1));
      const uint32_t i_buf = buf_count(*this, 8, in_tile, f.in_cap);
      for (const uint32_t* slice = out_slices.begin(); slice != out_slices.end(); ++slice) {
        const uint32_t ns = *slice;
        // Slices ascend, so once a tile at one byte a value is beyond TCM 0, the longer ones are
        // too.
        if (int64_t{ns} * xs * ys > tcm0) break;
        const uint32_t k_buf =
            buf_count(*this, 8, uint64_t{ns} * f.ni_r * kx * ky * f.w_bpv, f.w_cap);
        const output_space s = budget(xs, ys, slice);
        const uint32_t space = psum ? s.with_psum : s.plain;
        const uint32_t o_buf = buf_count(*this, 4, f.out_bpv * ns * xs * ys, space);
        if (i_buf == 0 || k_buf == 0 || o_buf == 0) continue;
        push_candidate({xs, ys, ns, f.ni_r, i_buf, k_buf, o_buf, m});
      }
    });
  });
  return m_param_space;
}

const npu_perf_data& npu_kernel_conv_loopb_tnti::get_perf(npu_mem_model&) {
  const conv_tiled_param& t = *m_tiled;
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  const uint64_t in_bytes = in_tile_bytes(), out_bytes = out_tile_bytes();
  set_gain(t.no_slice == 0 ? 0 : floor_div(out_bytes, t.no_slice));
  // The weights are counted once in full, or twice when they have fewer than two buffers.
  const uint64_t weights = uint64_t{t.desc[NPU_DATA_WEIGHT].ddr_bpv} * t.ni_slice * w.x * w.y *
                           t.no_slice * t.no_blocks *
                           (t.desc[NPU_DATA_WEIGHT].sync_buf_count < 2 ? 2 : 1);
  // Input and output are charged for each tile, so the same input counts again for every
  // output-channel block. 24 tiles of 1000 + 600 bytes come to 38400 before the weights.
  m_perf.traffic =
      clamp32(uint64_t{t.y_blocks} * t.x_blocks * t.no_blocks * (out_bytes + in_bytes) + weights);
  m_perf.cost = tile_cost(false) - 5;
  // The base's answer, taken without its call.
  return m_perf;
}

int32_t npu_kernel_conv_loopb_tnti::derive(bool full) {
  const int32_t usable = begin_derive();
  if (usable != 0) return usable;
  conv_tiled_param& t = *m_tiled;
  const layer_figures& l = taken_layer();
  const npu_tensor_descriptor& out = m_desc[NPU_DATA_OUTPUT];
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  const uint32_t m = param_or(NPU_PARAM_NUM_MACS, l.mode16 ? 16 : 32);
  // Hand-set or cached values reach divisions and ring strides: check them before use.
  if (!mac_offered(l, m) || (m == 64 && round_up(w.ni, 32) != 64)) return NPU_SECTION_SELECTOR;
  const uint32_t xs = param_or(NPU_PARAM_XOUT_SLICE, out.x);
  const uint32_t ys = param_or(NPU_PARAM_YOUT_SLICE, out.y);
  const uint32_t ns = param_or(NPU_PARAM_NO_SLICE, t.num_cus);
  const uint32_t ni = param_or(NPU_PARAM_NI_SLICE, m);
  const uint32_t i_buf = param_or(NPU_PARAM_I_BUF, 2);
  const uint32_t k_buf = param_or(NPU_PARAM_K_BUF, 2);
  uint32_t o_buf = get_param(NPU_PARAM_O_BUF);
  if (xs == 0 || ys == 0 || ns == 0 || ni == 0 || i_buf == 0 || k_buf == 0 || o_buf == 0 ||
      o_buf == NPU_PARAM_UNSET || ns % 32 != 0 || ni % 32 != 0)
    return NPU_SECTION_SELECTOR;
  if (set_conv_slices(m, xs, ys, ns, ni) != 0) return NPU_SECTION_VALUE;
  t.kx_slice = w.x;
  t.ky_slice = w.y;
  count_blocks(xs, ys, ns, ni);
  t.kx_blocks = 1;
  t.ky_blocks = 1;
  // Must follow count_blocks, which works out the blocks from the slices. An input slice that
  // leaves a second block is refused, as the whole depth has to fit one.
  if (t.ni_blocks > 1) return NPU_SECTION_VALUE;
  // Passes over one output: a 3 by 3 kernel, 64 channels and 32 MACs take 576 / 32 = 18.
  const uint64_t passes = floor_div(uint64_t{w.x} * w.y * ni, m);
  if (passes < 1) return NPU_SECTION_SELECTOR;
  // The first pass of a tile has no partial sum to add to, so 4 tiles of 18 passes make 4 * 17 =
  // 68.
  const uint64_t psum =
      uint64_t{t.y_blocks} * t.x_blocks * t.no_blocks * (t.ni_blocks * passes - 1);
  const int32_t split = split_psum(psum);
  if (split != 0) return split;
  t.desc[NPU_DATA_INPUT].tcm_addr = 0;
  t.desc[NPU_DATA_INPUT].sync_buf_count = i_buf;
  t.desc[NPU_DATA_WEIGHT].sync_buf_count = k_buf;
  const uint64_t channels = uint64_t{out.ni} + t.no_pad;
  // Packs TCM 0 upwards: biases at 4 bytes for each padded channel, coefficients if there are any,
  // then partial sums and last the outputs. With 100 channels and a pad of 28 the biases take 512
  // bytes.
  uint64_t addr = t.desc[NPU_DATA_BIAS].tcm_addr + channels * 4;
  if (m_desc_configured[NPU_DATA_COEFF]) {
    t.desc[NPU_DATA_COEFF].tcm_addr = static_cast<uint32_t>(addr);
    addr += channels * t.desc[NPU_DATA_COEFF].tcm_bpv;
  }
  const int32_t placed = place_psum(uint64_t{xs} * ys * ns, o_buf, addr);
  if (placed != 0) return placed;
  if (addr > static_cast<uint64_t>(tcm_bytes(NPU_TCM_0, true))) return NPU_SECTION_SELECTOR;
  t.desc[NPU_DATA_OUTPUT].tcm_addr = static_cast<uint32_t>(addr);
  // Accumulating tiles use a single output buffer whatever was asked. This has to come before the
  // limit below, which divides by the count.
  if (t.psum_iterations != 0) o_buf = 1;
  t.desc[NPU_DATA_OUTPUT].sync_buf_count = o_buf;
  // With one buffer 65536 tiles are refused, while two buffers bring the quotient down to 32768,
  // which passes.
  if (ceil_div(uint64_t{t.x_blocks} * t.y_blocks * t.no_blocks, o_buf) >= 65536)
    return NPU_SECTION_VALUE;
  if (!full) setup_dma_layout_requirement();
  return verify_param();
}

int32_t npu_kernel_conv_loopb_tnti::init_cal_data_source() {
  npu_cal_section& cal = *cal_section();
  const conv_tiled_param& t = *m_tiled;
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  const uint64_t sx = m_stride_x, sy = m_stride_y, cus = t.num_cus, m = t.num_macs;
  const uint64_t nsc = ceil_div(t.no_slice, t.num_cus);
  const uint64_t xs = t.xout_slice, ys = t.yout_slice, ns = t.no_slice, ni = t.ni_slice;
  const uint64_t xb = t.x_blocks, yb = t.y_blocks, nb = t.no_blocks;
  int32_t status = 0;
  {
    const uint64_t b = t.desc[NPU_DATA_INPUT].tcm_bpv, a = tcm_align(NPU_DATA_INPUT);
    const uint64_t tile = uint64_t{t.xin_slice} * t.yin_slice * ni * b;
    // Bytes of one channel group at one input position. A step in x is g, a step in y is g *
    // xin_slice, and the next group lies a full plane further.
    const uint64_t g = t.mac_group * b;
    // The nsc loop has stride 0 because each batch of compute units reads the same input again for
    // its own output channels. The count covers one tile: a 3 by 3 kernel, 2 MAC groups, 2 batches
    // and 8 by 8 outputs make 2304.
    const npu_cal_data_source s = make_source(
        CAL_SOURCE_IN0, NPU_DATA_INPUT, NPU_DATA_INPUT,
        {loop(nb, yb * xb * tile % a), loop(yb, xb * tile % a), loop(xb, tile % a),
         loop(t.ni_blocks, tile % a), loop(t.ky_blocks, g * t.ky_slice * t.xin_slice),
         loop(ceil_div(ni, t.mac_group), g * t.xin_slice * t.yin_slice),
         loop(ceil_div(t.mac_group, m), m * b), loop(1, g), loop(t.ky_slice, g * t.xin_slice),
         loop(t.kx_slice, g), loop(nsc, 0), loop(ys, g * t.xin_slice * sy), loop(xs, g * sx)},
        uint64_t{t.kx_slice} * t.ky_slice * ceil_div(ni, m) * nsc * xs * ys * t.ky_blocks, 0, 0,
        13);
    status |= cal.configure(CAL_CONFIG_DATA_SOURCE, &s);
  }
  {
    const uint64_t b = t.desc[NPU_DATA_WEIGHT].tcm_bpv, a = tcm_align(NPU_DATA_WEIGHT);
    const uint64_t kx = w.x, ky = w.y;
    // The x and y tile loops have stride 0, as the tiles of an output-channel block share its
    // weights. The count therefore includes the tiles but not the positions inside them.
    const npu_cal_data_source s = make_source(
        CAL_SOURCE_IN1, NPU_DATA_WEIGHT, NPU_DATA_WEIGHT,
        {loop(nb, kx * ky * b * ni * ns % a), loop(yb, 0), loop(xb, 0),
         loop(ceil_div(ni, m), m * b * ns * kx * ky % a), loop(t.ky_slice, m * b * ns * kx),
         loop(t.kx_slice, m * b * ns), loop(nsc, m * b * cus)},
        kx * ky * ceil_div(ni, m) * nsc * xb * yb, 0, 0, 13);
    status |= cal.configure(CAL_CONFIG_DATA_SOURCE, &s);
  }
  if (m_desc_configured[NPU_DATA_COEFF]) {
    const uint64_t b = t.desc[NPU_DATA_COEFF].tcm_bpv;
    // Coefficients belong to output channels, so only the channel loops move; rows and columns
    // repeat them.
    const npu_cal_data_source s = make_source(
        CAL_SOURCE_IN3, NPU_DATA_COEFF, NPU_DATA_COEFF,
        {loop(nb, ns * b), loop(xb * yb * ys, 0), loop(nsc, cus * b), loop(xs, 0)}, 0, 0, 0, 13);
    status |= cal.configure(CAL_CONFIG_DATA_SOURCE, &s);
  }
  // The bitwise or runs all three calls even when one fails.
  return status | configure_bias_source(13) | configure_psum_sources(1, 13) |
         configure_output_source(13);
}
