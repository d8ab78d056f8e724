/*
 * Plans a convolution tiled over output columns, rows and channels as well as input channels and
 * kernel rows, and writes the address loops that feed it. get_param_space lists tilings whose
 * buffers fit the TCMs, derive turns one chosen tiling into block counts and TCM addresses in
 * m_tiled or rejects it, and get_perf prices the result. init_cal_data_source builds its sources
 * from the same m_tiled, so it and get_perf need a successful derive first.
 */
#include "npu_kernel_conv_loopc_tnti_kxky.h"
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
    {NPU_TCM_2, NPU_TCM_0, NPU_TCM_1},           // input, weights, outputs
    cal_build::loop_set({3, 4, 6, 7, 8, 9}),     // coefficient loads
    cal_build::loop_set({3, 4, 5, 6, 7, 8, 9}),  // bias loads
    cal_build::loop_set({3, 4, 6, 7, 8, 9}),     // first pass
    cal_build::loop_set({11, 12}),               // accumulating passes
    cal_build::loop_set({3, 4, 5, 6, 7, 8, 9}),  // activation
    false,  // the accumulating passes round by the algorithm's value
};

}  // namespace

npu_kernel_conv_loopc_tnti_kxky::npu_kernel_conv_loopc_tnti_kxky(const std::string& name)
    : npu_kernel_conv_tnti(name, NPU_OP_CONVOLUTION, kConstants) {
  m_implementation_id = 3;
  m_loop_type = NPU_CONV_LOOP_C;
}

// Nests the choices from the MAC count inwards to the kernel rows, so that a limit broken by a
// small slice cuts off the larger ones after it. The kernel width is not searched: candidates
// carry the whole w.x, since derive refuses a split one.
std::vector<npu_param_value_set>& npu_kernel_conv_loopc_tnti_kxky::get_param_space() {
  search_figures f = {};
  if (!begin_search(f)) return m_param_space;
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  const uint64_t kx = w.x, ky = w.y, sx = m_stride_x, sy = m_stride_y;
  const int64_t tcm0 = tcm_bytes(NPU_TCM_0);
  const int64_t tcm1 = tcm_bytes(NPU_TCM_1);
  const int64_t out_cap = tcm_bytes(m_tiled->desc[NPU_DATA_OUTPUT].tcm);
  reserve_param_space(conv_candidate_bound(
      tcm1, dividing_steps(f.no_r, 32) * dividing_steps(f.ni_r, 32) * dividing_steps(ky, 1)));
  // The slices below only grow along each list, and so does each limit they are held to.
  const dividing_slices out_slices(f.no_r, 32), in_slices(f.ni_r, 32), rows(w.y, 1);
  // What the biases and coefficients reserve depends on the output slice alone.
  const output_budget budget(*this, out_slices);
  for_each_mac([&](uint32_t m) {
    walk_conv_tiles(tcm1, [&](uint32_t xs, uint32_t ys) {
      // Input bytes per channel behind one output tile: kx 3, stride 1 and xs 14 span 16 columns,
      // and with the same figures for rows and one byte per value that is 256. The full ky counts
      // even where the kernel rows are split below.
      const uint64_t window = (kx + sx * (xs - 1)) * f.in_bpv * (ky + sy * (ys - 1));
      for (const uint32_t* slice = out_slices.begin(); slice != out_slices.end(); ++slice) {
        const uint32_t ns = *slice;
        if (int64_t{ns} * ys * xs > out_cap || int64_t(ns * kx * m) > tcm0) break;
        // The output buffers depend on the candidate only through its partial-sum tile.
        const output_space space = budget(xs, ys, slice);
        const uint64_t o_tile = f.out_bpv * ns * ys * xs;
        const uint32_t o_plain = buf_count(*this, 4, o_tile, space.plain);
        const uint32_t o_psum = buf_count(*this, 4, o_tile, space.with_psum);
        for (const uint32_t c : in_slices) {
          // 64 MACs pair with an input slice of 64 alone; a 32 is skipped rather than ending the
          // loop because 64 may follow.
          if (m == 64 && c != 64) {
            // The slices ascend: 64 MACs take no slice past 64.
            if (c > 64) break;
            continue;
          }
          if (int64_t(ns * kx * c) > f.w_cap) break;
          // The input tile does not depend on the kernel rows.
          const uint32_t i_buf = buf_count(*this, 8, window * c, f.in_cap);
          for (const uint32_t r : rows) {
            // In 64 bits: the rows jump from divisor to divisor, past where 32 bits would wrap.
            if (int64_t(uint64_t{r} * c * ns * kx) > f.w_cap) break;
            const uint32_t k_buf = buf_count(*this, 8, f.w_bpv * r * c * ns * kx, f.w_cap);
            const uint32_t o_buf = psum_tile(w.x, c, r, m) ? o_psum : o_plain;
            if (i_buf == 0 || k_buf == 0 || o_buf == 0) continue;
            push_candidate({xs, ys, ns, c, i_buf, k_buf, o_buf, m}, w.x, r);
          }
        }
      }
    });
  });
  return m_param_space;
}

// Traffic counts an output tile once, but its weights and input once per input-channel block. With
// 2 by 2 tiles, 3 output blocks and 4 input blocks that is 12 output transfers and 48 of weights
// and input.
const npu_perf_data& npu_kernel_conv_loopc_tnti_kxky::get_perf(npu_mem_model&) {
  const conv_tiled_param& t = *m_tiled;
  const uint64_t in_bytes = in_tile_bytes(), out_bytes = out_tile_bytes();
  const uint64_t kernel_bytes = uint64_t{t.desc[NPU_DATA_WEIGHT].ddr_bpv} * t.ni_slice *
                                t.kx_slice * t.ky_slice * t.no_slice * t.kx_blocks * t.ky_blocks;
  set_gain(uint64_t{t.desc[NPU_DATA_OUTPUT].ddr_bpv} * t.xout_slice * t.yout_slice);
  m_perf.traffic = clamp32(uint64_t{t.y_blocks} * t.x_blocks * t.no_blocks *
                           (out_bytes + (kernel_bytes + in_bytes) * t.ni_blocks));
  m_perf.cost = tile_cost(true) - 5;
  // The base's answer, taken without its call.
  return m_perf;
}

// Fills m_tiled while checking, so after a non-zero status its contents are partial and must not
// be used. The full flag affects nothing here but the layout step near the end.
int32_t npu_kernel_conv_loopc_tnti_kxky::derive(bool full) {
  const int32_t usable = begin_derive();
  if (usable != 0) return usable;
  conv_tiled_param& t = *m_tiled;
  const layer_figures& l = taken_layer();
  const npu_tensor_descriptor& out = m_desc[NPU_DATA_OUTPUT];
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  const uint32_t m = param_or(NPU_PARAM_NUM_MACS, l.mode16 ? 16 : 32);
  if (!mac_offered(l, m)) return NPU_SECTION_SELECTOR;
  const uint32_t xs = param_or(NPU_PARAM_XOUT_SLICE, out.x);
  const uint32_t ys = param_or(NPU_PARAM_YOUT_SLICE, out.y);
  const uint32_t ns = param_or(NPU_PARAM_NO_SLICE, t.num_cus);
  const uint32_t ni = param_or(NPU_PARAM_NI_SLICE, m);
  const uint32_t kxs = param_or(NPU_PARAM_KX_SLICE, w.x);
  const uint32_t kys = param_or(NPU_PARAM_KY_SLICE, w.y);
  const uint32_t i_buf = param_or(NPU_PARAM_I_BUF, 2);
  const uint32_t k_buf = param_or(NPU_PARAM_K_BUF, 2);
  uint32_t o_buf = get_param(NPU_PARAM_O_BUF);
  // Zeros must go before the block counts divide by these values, and channel slices must be
  // multiples of 32: 64 passes, 48 does not. The output buffer count has no default, so an unset
  // one is refused too.
  if (xs == 0 || ys == 0 || ns == 0 || ni == 0 || kxs == 0 || kys == 0 || i_buf == 0 ||
      k_buf == 0 || o_buf == 0 || o_buf == NPU_PARAM_UNSET || ns % 32 != 0 || ni % 32 != 0)
    return NPU_SECTION_SELECTOR;
  if (set_conv_slices(m, xs, ys, ns, ni) != 0) return NPU_SECTION_VALUE;
  t.kx_slice = kxs;
  t.ky_slice = kys;
  t.kx_blocks = m_kernel_blocks[0](w.x, kxs);
  t.ky_blocks = m_kernel_blocks[1](w.y, kys);
  count_blocks(xs, ys, ns, ni);
  // Passes per output value within one block: 3 kernel columns, 3 rows and 32 input channels on 32
  // MACs make 9. With zero passes the subtraction in psum would wrap.
  const uint64_t passes = m_passes(uint64_t{kxs} * ni * kys, m);
  if (passes < 1) return NPU_SECTION_SELECTOR;
  // The first pass of an output tile has no partial sum to add to, hence the minus one: 12 tiles
  // with 2 input blocks, unsplit rows and 9 passes accumulate 12 * 17 = 204 times. kx_blocks is
  // left out because anything but 1 is refused below.
  const uint64_t psum = uint64_t{t.y_blocks} * t.x_blocks * t.no_blocks *
                        (uint64_t{t.ky_blocks} * t.ni_blocks * passes - 1);
  const int32_t split = split_psum(psum);
  if (split != 0) return split;
  t.desc[NPU_DATA_INPUT].tcm_addr = 0;
  t.desc[NPU_DATA_INPUT].sync_buf_count = i_buf;
  t.desc[NPU_DATA_WEIGHT].sync_buf_count = k_buf;
  const uint64_t tcm1 = static_cast<uint64_t>(tcm_bytes(NPU_TCM_1, true));
  const uint64_t channels = uint64_t{out.ni} + t.no_pad;
  // TCM 1 is filled in order: biases at 4 bytes a channel, coefficients, partial sums, outputs.
  // addr is compared with the TCM size in 64 bits before it is narrowed.
  uint64_t addr = t.desc[NPU_DATA_BIAS].tcm_addr + channels * 4;
  if (addr > tcm1) return NPU_SECTION_SELECTOR;
  t.desc[NPU_DATA_COEFF].tcm_addr = static_cast<uint32_t>(addr);
  if (m_desc_configured[NPU_DATA_COEFF]) {
    addr += channels * t.desc[NPU_DATA_COEFF].tcm_bpv;
    if (addr > tcm1) return NPU_SECTION_SELECTOR;
  }
  const int32_t placed = place_psum(uint64_t{xs} * ys * ns, o_buf, addr);
  if (placed != 0) return placed;
  if (addr > tcm1) return NPU_SECTION_SELECTOR;
  t.desc[NPU_DATA_OUTPUT].tcm_addr = static_cast<uint32_t>(addr);
  // Partial sums restrict the outputs to one buffer. The change comes after place_psum, which
  // takes the requested count, and before the group limit, which then sees more groups: 70000
  // tiles would pass with two buffers but fail with one.
  if (t.psum_iterations != 0) o_buf = 1;
  t.desc[NPU_DATA_OUTPUT].sync_buf_count = o_buf;
  if (m_groups(uint64_t{t.x_blocks} * t.y_blocks * t.no_blocks, o_buf) >= 65536)
    return NPU_SECTION_VALUE;
  if (!full) setup_dma_layout_requirement();
  if (t.kx_blocks != 1) return NPU_SECTION_SELECTOR;
  return verify_param();
}

int32_t npu_kernel_conv_loopc_tnti_kxky::init_cal_data_source() {
  npu_cal_section& cal = *cal_section();
  const conv_tiled_param& t = *m_tiled;
  const uint64_t sx = m_stride_x, sy = m_stride_y, cus = t.num_cus, m = t.num_macs;
  const uint64_t nsc = ceil_div(t.no_slice, t.num_cus);
  const uint64_t xs = t.xout_slice, ys = t.yout_slice, ns = t.no_slice, ni = t.ni_slice;
  const uint64_t xb = t.x_blocks, yb = t.y_blocks, nb = t.no_blocks, nib = t.ni_blocks;
  const uint64_t kxs = t.kx_slice, kys = t.ky_slice, kxb = t.kx_blocks, kyb = t.ky_blocks;
  int32_t status = 0;
  {
    // Block-level steps keep just the remainder by the TCM alignment. The product is formed first,
    // since * and % group from the left: 3 blocks of a 1000-byte tile with an alignment of 64 give
    // 3000 % 64 = 56.
    const uint64_t b = t.desc[NPU_DATA_INPUT].tcm_bpv, a = tcm_align(NPU_DATA_INPUT);
    const uint64_t tile = uint64_t{t.xin_slice} * t.yin_slice * ni * b;
    const uint64_t g = t.mac_group * b;
    // Counted from 0, loop 3 is the input blocks, 4 the kernel row blocks, 8 and 9 the kernel rows
    // and columns, and 11 and 12 the output rows and columns. kConstants names these positions, so
    // moving or merging a loop here means changing it too.
    const npu_cal_data_source s = make_source(
        CAL_SOURCE_IN0, NPU_DATA_INPUT, NPU_DATA_INPUT,
        {loop(nb, yb * xb * nib * tile % a), loop(yb, xb * nib * tile % a),
         loop(xb, nib * tile % a), loop(nib, tile % a), loop(kyb, g * kys * t.xin_slice),
         loop(kxb, g * kxs), loop(ceil_div(ni, t.mac_group), g * t.xin_slice * t.yin_slice),
         loop(ceil_div(t.mac_group, m), m * b), loop(kys, g * t.xin_slice), loop(kxs, g),
         loop(nsc, 0), loop(ys, g * t.xin_slice * sy), loop(xs, g * sx)},
        kys * kxs * ceil_div(ni, m) * xs * nsc * ys * kxb * kyb, 0, 0, 13);
    status |= cal.configure(CAL_CONFIG_DATA_SOURCE, &s);
  }
  {
    const uint64_t b = t.desc[NPU_DATA_WEIGHT].tcm_bpv, a = tcm_align(NPU_DATA_WEIGHT);
    // Bytes of one weight block. With 32 MACs, one byte and ns 64, a kernel column takes 2048
    // bytes and a row of 3 columns 6144. The y and x block loops step as well, because the weights
    // are streamed afresh for each output tile.
    const uint64_t k = kxs * kys * b * ni * ns;
    const npu_cal_data_source s = make_source(
        CAL_SOURCE_IN1, NPU_DATA_WEIGHT, NPU_DATA_WEIGHT,
        {loop(nb, kxb * kyb * nib * xb * yb * k % a), loop(yb, kxb * kyb * nib * xb * k % a),
         loop(xb, kxb * kyb * nib * k % a), loop(nib, kxb * kyb * k % a), loop(kyb, kxb * k % a),
         loop(kxb, k % a), loop(ceil_div(ni, m), m * b * kxs * kys * ns),
         loop(kys, m * b * ns * kxs), loop(kxs, m * b * ns), loop(nsc, cus * m * b)},
        kxs * kys * ceil_div(ni, m) * nsc, 0, 0, 13);
    status |= cal.configure(CAL_CONFIG_DATA_SOURCE, &s);
  }
  if (m_desc_configured[NPU_DATA_COEFF]) {
    const uint64_t b = t.desc[NPU_DATA_COEFF].tcm_bpv;
    const npu_cal_data_source s = make_source(
        CAL_SOURCE_IN3, NPU_DATA_COEFF, NPU_DATA_COEFF,
        {loop(nb, ns * b), loop(xb * yb, 0), loop(xs * ys, 0), loop(nsc, cus * b)}, 0, 0, 0, 13);
    status |= cal.configure(CAL_CONFIG_DATA_SOURCE, &s);
  }
  return status | configure_bias_source(13) | configure_psum_sources(0, 13) |
         configure_output_source(13);
}
