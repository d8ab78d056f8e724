/*
 * Supplies what the deconvolution loop orders share: input paddings and overlaps, memory layouts,
 * and the loop nests that step the compute array through inputs, weights, partial sums and
 * outputs. Full output slices describe a tile as it is stored, while the sub-kernel and per-phase
 * slices in m_dp describe the stride-1 convolution of one phase; the loop nests combine both. The
 * strides must be configured before the tile walk divides by them, and m_tiled and m_dp must hold
 * the chosen tiling before the DMA, layout and CAL methods read them.
 */
#include "npu_kernel_deconv_tnti.h"

#include "conv_layout.h"
#include "conv_math.h"
#include "npu_cal_builders.h"
#include "npu_cal_section.h"
#include "npu_helper.h"

using namespace conv_math;
using cal_build::loop;
using conv_layout::dim;

npu_kernel_deconv_tnti::npu_kernel_deconv_tnti(const std::string& name, const constants& row)
    : npu_kernel_conv_tnti(name, NPU_OP_DECONV, row), m_dp(new deconv_tiled_param()) {}

npu_kernel_deconv_tnti::~npu_kernel_deconv_tnti() { delete m_dp; }

// The real strides go to m_dp and the inherited ones become 1, since a phase moves its sub-kernel
// one input step per output. get_overlap relies on that 1: a sub-kernel of 3 columns makes
// neighbouring tiles share 3 - 1 = 2 input columns.
void npu_kernel_deconv_tnti::configure_stride(uint32_t stride_x, uint32_t stride_y) {
  configuration_changed();
  m_dp->deconv_stride_x = stride_x;
  m_dp->deconv_stride_y = stride_y;
  m_stride_x = 1;
  m_stride_y = 1;
}

// Stores the window unchecked, because whether it fits depends on block counts and slices;
// check_cropping_window decides that once a tiling exists.
int32_t npu_kernel_deconv_tnti::config_cropping_window(int32_t x, int32_t width, int32_t y,
                                                       int32_t height) {
  configuration_changed();
  m_crop[0] = x;
  m_crop[1] = width;
  m_crop[2] = y;
  m_crop[3] = height;
  return 0;
}

const std::string& npu_kernel_deconv_tnti::get_op_name() const { return m_op_name; }

// The visitor always returns true, so no y loop is left early and the count stays an upper bound.
// With 2 MAC settings, 30 tiles and 5 candidates per tile the result is 300.
uint64_t npu_kernel_deconv_tnti::deconv_candidate_bound(uint64_t per_tile) const {
  uint32_t macs[2];
  uint64_t tiles = 0;
  walk_tiles([&tiles](uint32_t, uint32_t) {
    ++tiles;
    return true;
  });
  return npu_helper::saturating_mul(uint64_t{mac_settings(macs)} * tiles, per_tile);
}

int32_t npu_kernel_deconv_tnti::get_overlap(npu_data_type port, bool horizontal) const {
  if (port != NPU_DATA_INPUT || !m_desc_configured[NPU_DATA_WEIGHT]) return 0;
  return horizontal ? static_cast<int32_t>(m_dp->sub_kx_slice - m_stride_x)
                    : static_cast<int32_t>(m_dp->sub_ky_slice - m_stride_y);
}

int32_t npu_kernel_deconv_tnti::get_pad_bottom(npu_data_type port, bool horizontal) {
  const conv_tiled_param& t = *m_tiled;
  const deconv_tiled_param& d = *m_dp;
  return horizontal ? input_pad_bottom(port, true, d.sub_kx_slice, t.x_blocks, d.sub_xout_slice)
                    : input_pad_bottom(port, false, d.sub_ky_slice, t.y_blocks, d.sub_yout_slice);
}

// A tile of out_slice outputs gives one phase q = out_slice / stride positions, which need q +
// sub_k - 1 inputs. For out_slice 8, stride 2, sub_k 3 and 2 blocks, q is 4, a tile reads 6 inputs
// and the whole axis spans 10.
bool npu_kernel_deconv_tnti::verify_dma_padding(uint32_t blocks, uint32_t out_slice,
                                                uint32_t stride, uint32_t pad,
                                                uint32_t input_extent, uint32_t sub_k) const {
  if (stride == 0) return false;
  const uint64_t q = out_slice / stride;
  const uint64_t tile = uint64_t{sub_k} - 1 + q;
  const uint64_t span = uint64_t{sub_k} - 1 + q * blocks;
  // calc_pad_bottom takes 32 bits, so a longer span is refused instead of being cut.
  if (span > 0xFFFFFFFFu) return false;
  const int32_t bottom =
      npu_helper::calc_pad_bottom(static_cast<uint32_t>(span), input_extent, pad);
  if (bottom < 0) return false;
  // Strictly greater on both sides: a tile no longer than the padding would hold no real input at
  // that edge.
  return tile > pad && tile > static_cast<uint64_t>(bottom);
}

// Takes the base tiling and replaces its kernel and output extents by those of one phase. Outside
// loop C the command count includes the kernel blocks: 3 output-channel blocks with 1 x 2 kernel
// blocks give 6 commands.
int32_t npu_kernel_deconv_tnti::init_dma_input() {
  const conv_tiled_param& c = *m_tiled;
  npu_tiling_descriptor_i t = input_tiling();
  t.family[1] = m_dp->sub_kx_slice;
  t.family[2] = m_dp->sub_ky_slice;
  t.family[3] = m_dp->sub_xout_slice;
  t.family[4] = m_dp->sub_yout_slice;
  // The input is read again for every kernel block of loop B.
  t.cmd_count = m_loop_type == NPU_CONV_LOOP_C
                    ? c.no_blocks
                    : clamp32(uint64_t{c.kx_blocks} * c.no_blocks * c.ky_blocks);
  return read_input(t);
}

// Checks the tile against the output height that is really kept: with yout_slice 8 and a y stride
// of 2, loop B with several y kernel blocks is checked for 4 rows, other cases for 8.
int32_t npu_kernel_deconv_tnti::verify_param() {
  const conv_tiled_param& t = *m_tiled;
  const deconv_tiled_param& d = *m_dp;
  // Loop B with several kernel blocks keeps one phase of output rows at a time.
  const uint32_t h =
      m_loop_type == NPU_CONV_LOOP_B && t.ky_blocks >= 2 ? d.sub_yout_slice : t.yout_slice;
  return check_tiles(h, d.sub_kx_slice, d.sub_ky_slice, d.sub_xout_slice, d.sub_yout_slice);
}

// Input and output layouts are requested only where none is configured yet, while weights and
// biases get theirs unconditionally. The weight layout must stay in step with
// append_weight_block_loops.
void npu_kernel_deconv_tnti::setup_dma_layout_requirement() {
  const conv_tiled_param& t = *m_tiled;
  const npu_tensor_descriptor& in = m_desc[NPU_DATA_INPUT];
  const npu_tensor_descriptor& out = m_desc[NPU_DATA_OUTPUT];
  const uint32_t sx = m_dp->deconv_stride_x, sy = m_dp->deconv_stride_y;
  npu_data_layout_descriptor l;
  if (!m_layout_configured[NPU_DATA_INPUT]) {
    l.num_dims = 4;
    l.dims[0] = dim(3, 32);
    l.dims[1] = dim(1, in.x);
    // The division is exact as long as ni_slice is a multiple of 32, which read_common_params
    // enforces: 2 blocks of 64 channels make 4 groups.
    l.dims[2] = dim(3, uint64_t{t.ni_slice} * t.ni_blocks / 32);
    l.dims[3] = dim(2, in.y);
    store_data_layout(NPU_DATA_INPUT, l);
  }
  if (!m_layout_configured[NPU_DATA_OUTPUT]) {
    // The kernel writes the whole expected output; the real output is the window inside it
    // (check_cropping_window keeps these paddings non-negative).
    const uint64_t w = static_cast<uint32_t>(m_crop[1]), x = static_cast<uint32_t>(m_crop[0]);
    const uint64_t h = static_cast<uint32_t>(m_crop[3]), y = static_cast<uint32_t>(m_crop[2]);
    l = npu_data_layout_descriptor();
    l.num_dims = 4;
    l.dims[0] = dim(3, t.num_cus);
    // The padding after the window is what the tiles cover beyond it. Three tiles of 8 columns
    // cover 24; a window at 2 of width 20 leaves 2 columns behind it.
    l.dims[1] = dim(1, w, x, uint64_t{t.x_blocks} * t.xout_slice - (w + x));
    l.dims[2] = dim(3, uint64_t{t.no_slice} * t.no_blocks / t.num_cus);
    l.dims[3] = dim(2, h, y, uint64_t{t.y_blocks} * t.yout_slice - (h + y));
    store_data_layout(NPU_DATA_OUTPUT, l);
  }
  // Innermost first: MAC inputs, output channels, sub-kernel columns and rows, input groups, then
  // the x and y phases. The y phase count sits on one side or the other of a dimension of 1, as 2,
  // 1, 1 for sy = 2 and 1, 1, 3 for sy = 3, so the order in memory is the same.
  l = npu_data_layout_descriptor();
  for (const npu_data_layout_dim& d :
       {dim(3, t.num_macs), dim(4, t.no_slice), dim(1, m_dp->sub_kx_slice),
        dim(2, m_dp->sub_ky_slice), dim(3, ceil_div(t.ni_slice, t.num_macs)), dim(1, sx),
        dim(2, sy < 3 ? sy : 1), dim(1, 1), dim(2, sy < 3 ? 1 : sy), dim(3, t.ni_blocks),
        dim(4, t.no_blocks)})
    l.dims[l.num_dims++] = d;
  store_data_layout(NPU_DATA_WEIGHT, l);
  l = npu_data_layout_descriptor();
  l.num_dims = 1;
  l.dims[0] = dim(4, uint64_t{out.ni} + t.no_pad);
  store_data_layout(NPU_DATA_BIAS, l);
}

// The strides are tested before they divide. A zero quotient means a kernel smaller than its
// stride, such as width 2 with stride 3, which would leave a phase without weights.
bool npu_kernel_deconv_tnti::usable() const {
  const uint32_t sx = m_dp->deconv_stride_x, sy = m_dp->deconv_stride_y;
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  return layer_usable() && sx != 0 && sy != 0 && w.x / sx != 0 && w.y / sy != 0;
}

int32_t npu_kernel_deconv_tnti::check_cropping_window() const {
  // With an output layout already configured, setup_dma_layout_requirement does not use the
  // window, so there is nothing to check.
  if (m_layout_configured[NPU_DATA_OUTPUT]) return 0;
  const conv_tiled_param& t = *m_tiled;
  // Negative values must go before the conversion to unsigned: a start of -1 with width 1 would
  // add up to 0 and pass the test below.
  for (int32_t v : m_crop)
    if (v < 0) return NPU_SECTION_SELECTOR;
  const uint64_t cover_x = uint64_t{t.x_blocks} * t.xout_slice;
  const uint64_t cover_y = uint64_t{t.y_blocks} * t.yout_slice;
  if (uint64_t(m_crop[0]) + uint64_t(m_crop[1]) > cover_x ||
      uint64_t(m_crop[2]) + uint64_t(m_crop[3]) > cover_y)
    return NPU_SECTION_SELECTOR;
  return 0;
}

// Unset parameters fall back to the whole output as one tile, one compute-unit group of output
// channels, num_macs input channels and two input and weight buffers. On refusal the references
// and the MAC fields of m_tiled may already be overwritten.
int32_t npu_kernel_deconv_tnti::read_common_params(uint32_t& xs, uint32_t& ys, uint32_t& ns,
                                                   uint32_t& ni, uint32_t& i_buf, uint32_t& k_buf,
                                                   uint32_t& o_buf) {
  const npu_tensor_descriptor& out = m_desc[NPU_DATA_OUTPUT];
  conv_tiled_param& t = *m_tiled;
  const uint32_t m = param_or(NPU_PARAM_NUM_MACS, is_16bit_mode() ? 16 : 32);
  if (!mac_offered(m)) return NPU_SECTION_SELECTOR;
  t.num_macs = m;
  // Input channels lie in TCM in groups of 32 for both default MAC counts: 32 as they are, 16
  // doubled.
  t.mac_group = is_16bit_mode() ? m * 2 : m;
  xs = param_or(NPU_PARAM_XOUT_SLICE, out.x);
  ys = param_or(NPU_PARAM_YOUT_SLICE, out.y);
  ns = param_or(NPU_PARAM_NO_SLICE, t.num_cus);
  ni = param_or(NPU_PARAM_NI_SLICE, m);
  i_buf = param_or(NPU_PARAM_I_BUF, 2);
  k_buf = param_or(NPU_PARAM_K_BUF, 2);
  // There is no default here, so the unset marker itself has to be refused below.
  o_buf = get_param(NPU_PARAM_O_BUF);
  if (xs == 0 || ys == 0 || ns == 0 || ni == 0 || i_buf == 0 || k_buf == 0 || o_buf == 0 ||
      o_buf == NPU_PARAM_UNSET || ns % 32 != 0 || ni % 32 != 0)
    return NPU_SECTION_SELECTOR;
  return 0;
}

// Reads and writes of the partial sums get identical loops, so an accumulator is fetched from
// where it was stored. With no_slice 32 and phases of 4 x 4 outputs, a position takes 128 bytes, a
// row 512 and a phase 2048; with px = 2 the next y phase starts 4096 bytes on.
int32_t npu_kernel_deconv_tnti::configure_phase_psum(uint32_t py, uint32_t px, uint8_t rollover,
                                                     int32_t reset_loop) {
  const conv_tiled_param& t = *m_tiled;
  // Without partial-sum iterations there is nothing to read back, and both sources stay
  // unconfigured.
  if (t.psum_iterations == 0) return 0;
  const uint64_t p = 4 * uint64_t{t.no_slice};
  const uint64_t sxo = m_dp->sub_xout_slice, syo = m_dp->sub_yout_slice;
  const uint64_t nsc = ceil_div(t.no_slice, t.num_cus);
  int32_t status = 0;
  for (npu_cal_source_type id : {CAL_SOURCE_IN4, CAL_SOURCE_OUT0}) {
    npu_cal_data_source s = make_source(
        id, CONV_PSUM_DESC, NPU_DATA_BIAS,
        {loop(t.psum_loop_inner, 0), loop(t.psum_loop_outer, 0), loop(nsc, uint64_t{t.num_cus} * 4),
         loop(py, p * px * syo * sxo), loop(px, p * syo * sxo), loop(syo, p * sxo), loop(sxo, p)},
        uint64_t{px} * py * sxo * syo * nsc, rollover, 1, reset_loop);
    // Phase by phase 32-bit accumulators.
    s.quant_type = NPU_QUANT_TF32;
    s.offset = 0;
    status |= cal_section()->configure(CAL_CONFIG_DATA_SOURCE, &s);
  }
  return status;
}

// Inside a phase the columns advance by sx and the rows by sy, and the phase loops add the start:
// for sx = 2, column 3 of x phase 1 lands in output column 3 * 2 + 1 = 7. The outermost loop steps
// by 0 and reuses the buffers, so 6 tiles in 2 buffers take 3 rounds.
int32_t npu_kernel_deconv_tnti::configure_phase_output(int32_t reset_loop) {
  const conv_tiled_param& t = *m_tiled;
  const uint64_t o = t.desc[NPU_DATA_OUTPUT].tcm_bpv, cus = t.num_cus;
  const uint64_t o_buf = t.desc[NPU_DATA_OUTPUT].sync_buf_count;
  const uint64_t sx = m_dp->deconv_stride_x, sy = m_dp->deconv_stride_y;
  const uint64_t xs = t.xout_slice, ys = t.yout_slice, ns = t.no_slice;
  const uint64_t sxo = m_dp->sub_xout_slice, syo = m_dp->sub_yout_slice;
  const uint64_t nsc = ceil_div(ns, cus);
  // Output (j * sy + py, i * sx + px) of a tile: the phases land interleaved.
  const npu_cal_data_source s =
      make_source(CAL_SOURCE_OUT1, NPU_DATA_OUTPUT, NPU_DATA_OUTPUT,
                  {loop(ceil_div(uint64_t{t.y_blocks} * t.no_blocks * t.x_blocks, o_buf), 0),
                   loop(o_buf, ns * o * xs * ys), loop(nsc, cus * o * xs), loop(sy, o * ns * xs),
                   loop(sx, cus * o), loop(syo, o * ns * xs * sy), loop(sxo, sx * cus * o)},
                  nsc * sxo * syo * sx * sy, 1, 0, reset_loop);
  return cal_section()->configure(CAL_CONFIG_DATA_SOURCE, &s);
}

// Kernel rows and output rows advance by the same input pitch, so output row j with kernel row k
// reads input row j + k. Output-channel groups and phases step by 0 because they reuse the same
// input. The caller must leave room for nine more loops.
void npu_kernel_deconv_tnti::append_input_tile_loops(npu_cal_data_source& s) const {
  const conv_tiled_param& t = *m_tiled;
  const uint64_t b = t.desc[NPU_DATA_INPUT].tcm_bpv, g = t.mac_group * b;
  const npu_cal_loop tail[] = {
      loop(m_dp->sub_ky_slice, g * t.xin_slice),
      loop(m_dp->sub_kx_slice, g),
      loop(ceil_div(t.ni_slice, t.mac_group), g * t.xin_slice * t.yin_slice),
      loop(ceil_div(t.mac_group, t.num_macs), uint64_t{t.num_macs} * b),
      loop(ceil_div(t.no_slice, t.num_cus), 0),
      loop(m_dp->deconv_stride_y, 0),
      loop(m_dp->deconv_stride_x, 0),
      loop(m_dp->sub_yout_slice, g * t.xin_slice),
      loop(m_dp->sub_xout_slice, g)};
  for (const npu_cal_loop& l : tail) s.loops[s.loop_count++] = l;
}

// The steps follow the weight layout of setup_dma_layout_requirement, x phases lying next to each
// other inside a y phase. With 32 output and 32 input channels, a 2 x 2 sub-kernel and one-byte
// weights a phase takes 4096 bytes; px = 2 makes the y step 8192.
void npu_kernel_deconv_tnti::append_weight_block_loops(npu_cal_data_source& s, uint64_t py,
                                                       uint64_t px) const {
  const conv_tiled_param& t = *m_tiled;
  const uint64_t b = t.desc[NPU_DATA_WEIGHT].tcm_bpv, m = t.num_macs, ns = t.no_slice;
  const uint64_t phase = ns * b * m_dp->sub_ky_slice * m_dp->sub_kx_slice * t.ni_slice;
  const npu_cal_loop tail[] = {
      loop(m_dp->sub_ky_slice, m * b * ns * m_dp->sub_kx_slice),
      loop(m_dp->sub_kx_slice, m * b * ns),
      loop(ceil_div(t.ni_slice, t.num_macs), m * b * ns * m_dp->sub_kx_slice * m_dp->sub_ky_slice),
      loop(ceil_div(t.no_slice, t.num_cus), m * b * t.num_cus),
      loop(py, px * phase),
      loop(px, phase)};
  for (const npu_cal_loop& l : tail) s.loops[s.loop_count++] = l;
}
