/*
 * Tiles a planar-input convolution along both x and y, with all input channels in one block and
 * output channels in blocks of 16. The search lists tile widths, heights and buffer counts;
 * initialize turns one chosen set into the tiling held in m_tp, checks it against the TCMs and the
 * y padding, and in a light pass stores the layouts it needs. A full pass writes the derived
 * values back and builds the sections, whose input read relies on rows already padded in memory.
 * config has to run before the TCM fields in m_tp are read.
 */
#include "npu_kernel_conv_loopc_txtn_xtiling.h"
#include "conv_math.h"

#include <algorithm>
#include <new>

#include "npu_dma_section_input.h"
#include "npu_helper.h"
#include "npu_hw.h"
#include "npu_log.h"

using namespace conv_math;

namespace {

// Bytes of TCM 0 the biases of one output-channel group take during the search.
constexpr int64_t kBiasReserve = 4 * 32;

// Returns the first x dimension, or null when there is none. The pointer goes into the caller's
// descriptor, so it lives only as long as that does. The MAX_DIMS bound keeps an oversized
// num_dims from reading beyond the array.
const npu_data_layout_dim* x_dim(const npu_data_layout_descriptor& l) {
  for (int32_t i = 0; i < l.num_dims && i < npu_data_layout_descriptor::MAX_DIMS; ++i)
    if (l.dims[i].dim == NPU_LAYOUT_DIM_X) return &l.dims[i];
  return nullptr;
}

}  // namespace

npu_kernel_conv_loopc_txtn_xtiling::npu_kernel_conv_loopc_txtn_xtiling(const std::string& name)
    : npu_kernel_conv_loopc_txtn(name) {
  m_implementation_id = 5;
}

std::vector<npu_param_value_set>& npu_kernel_conv_loopc_txtn_xtiling::get_param_space() {
  m_param_space.clear();
  txtn_tiled_param& t = *m_tp;
  t.tcm16 = 1;
  config(NPU_TCM_1, NPU_TCM_2, NPU_TCM_0);
  if (!layer_usable()) return m_param_space;
  const npu_tensor_descriptor& in = m_desc[NPU_DATA_INPUT];
  const npu_tensor_descriptor& out = m_desc[NPU_DATA_OUTPUT];
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  const int64_t in_cap = npu_hw::tcm_size(static_cast<npu_tcm_id>(t.desc[NPU_DATA_INPUT].tcm));
  const int64_t out_cap = npu_hw::tcm_size(static_cast<npu_tcm_id>(t.desc[NPU_DATA_OUTPUT].tcm));
  const int64_t w_cap = npu_hw::tcm_size(static_cast<npu_tcm_id>(t.desc[NPU_DATA_WEIGHT].tcm));
  const uint64_t weights =
      uint64_t{w.x} * w.y * in.ni * round_up(out.ni, 32) * t.desc[NPU_DATA_WEIGHT].tcm_bpv;
  if (weights > static_cast<uint64_t>(w_cap)) return m_param_space;
  const uint64_t b = t.desc[NPU_DATA_INPUT].ddr_bpv;
  const uint64_t in_bpv = t.desc[NPU_DATA_INPUT].tcm_bpv;
  const uint64_t out_bpv = t.desc[NPU_DATA_OUTPUT].tcm_bpv;
  const uint64_t xr = round_up(out.x, 32);
  for (uint64_t xs = 32; xs <= xr; xs += 32) {
    // Without x tiling only widths that divide the output row exactly are kept: for 96 columns, 32
    // and 96 pass while 64 is dropped, as it would round the row up to 128.
    if (!m_xtiling && round_up(out.x, xs) != out.x) continue;
    // The input span of xs outputs is rounded up to 32 bytes of DDR data and turned back into
    // columns. A kernel 3 wide at stride 1 with xs 32 spans 34 columns, which gives 64 columns at
    // one byte each and 48 at two (68 bytes become 96).
    const uint64_t xin = round_up((w.x + uint64_t{m_stride_x} * (xs - 1)) * b, 32) / b;
    // Tested with the input of a single output row, the lowest tile there is. The width never
    // shrinks as xs grows, so the first failure ends the whole search and keeps the sets found so
    // far.
    if (xin > 0xFFFFFFFFu ||
        !npu_helper::fit_in_tcm(static_cast<uint32_t>(xin), w.y, in.ni, 1,
                                static_cast<uint32_t>(in_bpv), 1, static_cast<uint32_t>(in_cap)))
      return m_param_space;
    for (uint32_t ys = 1; ys <= out.y; ++ys) {
      if (m_padding_y != 0 && uint64_t{m_stride_y} * ys < m_padding_y) continue;
      // The tiles may overshoot the output by one row at most. For 11 rows a height of 4 passes (3
      // tiles, 12 rows), while 5 is skipped (3 tiles, 15 rows).
      if (uint64_t{ceil_div(out.y, ys)} * ys - out.y > 1) continue;
      const uint32_t i_buf = buf_count(
          *this, 8, in_bpv * in.ni * xin * (w.y + uint64_t{m_stride_y} * (ys - 1)), in_cap);
      // Input and output tiles both grow with ys, so taller tiles are not tried at this width once
      // no buffer count is found.
      if (i_buf == 0) break;
      const uint32_t o_buf = buf_count(*this, 4, out_bpv * 16 * xs * ys, out_cap - kBiasReserve);
      if (o_buf == 0) break;
      npu_param_value_set set;
      set.add_value(NPU_PARAM_XOUT_SLICE, static_cast<uint32_t>(xs));
      set.add_value(NPU_PARAM_YOUT_SLICE, ys);
      set.add_value(NPU_PARAM_I_BUF, i_buf);
      set.add_value(NPU_PARAM_O_BUF, o_buf);
      m_param_space.push_back(set);
    }
  }
  return m_param_space;
}

int32_t npu_kernel_conv_loopc_txtn_xtiling::initialize(bool full) {
  // Every full initialisation builds the sections again.
  m_initialized = false;
  const int32_t status = derive_if_stale(full, [&] { return derive_tiles(full); });
  if (status != 0) return status;
  if (!full) return npu_kernel::initialize(false);
  write_back_params();
  return npu_kernel::initialize(true);
}

int32_t npu_kernel_conv_loopc_txtn_xtiling::derive_tiles(bool full) {
  txtn_tiled_param& t = *m_tp;
  t.tcm16 = 1;
  t.runtime_padding = 0;
  t.runtime_pad_after = 0;
  // The split of a trailing x padding is cleared, since this kernel reads rows that already carry
  // their padding in memory.
  t.pad_unit = t.pad_repeat = t.pad_cut = 0;
  t.x_pad_extra = 0;
  config(NPU_TCM_1, NPU_TCM_2, NPU_TCM_0);
  const npu_tensor_descriptor& in = m_desc[NPU_DATA_INPUT];
  const npu_tensor_descriptor& out = m_desc[NPU_DATA_OUTPUT];
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  const uint32_t xs = param_or(NPU_PARAM_XOUT_SLICE, out.x);
  const uint32_t ys = param_or(NPU_PARAM_YOUT_SLICE, out.y);
  const uint32_t i_buf = param_or(NPU_PARAM_I_BUF, 2);
  const uint32_t o_buf = param_or(NPU_PARAM_O_BUF, 2);
  const int32_t usable = check_layer(i_buf, o_buf);
  if (usable != 0) return usable;
  if (xs == 0 || ys == 0) return NPU_SECTION_SELECTOR;
  t.desc[NPU_DATA_INPUT].sync_buf_count = i_buf;
  t.desc[NPU_DATA_OUTPUT].sync_buf_count = o_buf;
  t.num_cus = npu_hw::NUM_CUS;
  t.num_macs = 16;
  t.input_channels = in.ni;
  const uint64_t b = t.desc[NPU_DATA_INPUT].ddr_bpv;
  t.xout_slice = xs;
  t.yout_slice = ys;
  t.x_blocks = ceil_div(out.x, xs);
  const uint64_t xin = round_up((uint64_t{xs - 1} * m_stride_x + w.x) * b, 32) / b;
  const uint64_t yin = uint64_t{ys - 1} * m_stride_y + w.y;
  const uint64_t row_pitch = xin * t.desc[NPU_DATA_INPUT].tcm_bpv;
  if (xin > 0xFFFFFFFFu || yin > 0xFFFFFFFFu || row_pitch > 0xFFFFFFFFu) return NPU_SECTION_VALUE;
  t.xin_slice = static_cast<uint32_t>(xin);
  // Padding the last tile reads after the row; none when the row is wide enough already.
  t.x_align = static_cast<uint32_t>(
      std::max<int64_t>(0, int64_t{m_stride_x} * xs * (t.x_blocks - 1) + static_cast<int64_t>(xin) -
                               in.x - m_padding_x));
  t.yin_slice = static_cast<uint32_t>(yin);
  t.ni_slice = in.ni;
  t.ni_blocks = 1;
  t.no_slice = 16;
  t.no_r32 = static_cast<uint32_t>(round_up(out.ni, 32));
  // Rounding the channels to 32 first makes the number of 16-channel blocks even: 40 outputs
  // become 64 channels in 4 blocks.
  t.no_blocks = t.no_r32 / 16;
  t.y_blocks = ceil_div(out.y, ys);
  t.row_pitch = static_cast<uint32_t>(row_pitch);
  // The biases start right behind the output buffers in the same TCM. Two buffers of 4 rows, 32
  // columns and 16 one-byte channels put them 4096 bytes after the output address.
  const uint64_t bias_addr =
      uint64_t{ys} * xs * t.no_slice * t.desc[NPU_DATA_OUTPUT].tcm_bpv * o_buf +
      t.desc[NPU_DATA_OUTPUT].tcm_addr;
  const uint64_t tile =
      round_up(uint64_t{t.ni_slice} * t.yin_slice * t.row_pitch, npu_hw::DMA_WORD_SIZE);
  if (bias_addr > 0xFFFFFFFFu || tile > 0xFFFFFFFFu) return NPU_SECTION_VALUE;
  t.desc[NPU_DATA_BIAS].tcm_addr = static_cast<uint32_t>(bias_addr);
  t.tile_bytes = static_cast<uint32_t>(tile);
  const int32_t status = verify_param();
  if (status != 0) return status;
  // A producer's row must carry the padding the tiles read, or padded reads run into data.
  if (m_layout_configured[NPU_DATA_INPUT]) {
    const npu_data_layout_dim* d = x_dim(m_layout[NPU_DATA_INPUT]);
    if (!d || d->pad_before < m_padding_x || d->pad_after < t.x_align) return NPU_SECTION_SELECTOR;
  }
  // Layout requirements are stored in the light pass only; a full pass leaves the layouts as they
  // stand.
  if (!full) setup_dma_layout_requirement();
  return 0;
}

int32_t npu_kernel_conv_loopc_txtn_xtiling::verify_param() {
  const txtn_tiled_param& t = *m_tp;
  const npu_tensor_descriptor& in = m_desc[NPU_DATA_INPUT];
  const npu_tensor_descriptor& out = m_desc[NPU_DATA_OUTPUT];
  const npu_tensor_descriptor& w = m_desc[NPU_DATA_WEIGHT];
  // Space the biases take from the output TCM. On version 1.1 each block of 16 channels needs 256
  // bytes (32 rounded up to 128, doubled), so 4 blocks take 1024; elsewhere it is the plain
  // channel count times the bias size.
  const int64_t bias =
      npu_hw::VERSION == NPU_VERSION_1_1
          ? int64_t{t.no_blocks} * static_cast<int64_t>(round_up(2 * uint64_t{t.no_slice}, 128)) * 2
          : int64_t{out.ni} * t.desc[NPU_DATA_BIAS].tcm_bpv;
  const int64_t in_cap = npu_hw::tcm_size(static_cast<npu_tcm_id>(t.desc[NPU_DATA_INPUT].tcm));
  const int64_t out_cap =
      npu_hw::tcm_size(static_cast<npu_tcm_id>(t.desc[NPU_DATA_OUTPUT].tcm)) - bias;
  const int64_t w_cap = npu_hw::tcm_size(static_cast<npu_tcm_id>(t.desc[NPU_DATA_WEIGHT].tcm));
  // Must come before the casts below, which would turn a negative capacity into a huge unsigned
  // one.
  if (in_cap < 0 || out_cap < 0 || w_cap < 0) return NPU_KERNEL_TILE_EXCEEDS_TCM;
  if (!npu_helper::fit_in_tcm(t.xin_slice, t.yin_slice, t.ni_slice, 1,
                              t.desc[NPU_DATA_INPUT].tcm_bpv, t.desc[NPU_DATA_INPUT].sync_buf_count,
                              static_cast<uint32_t>(in_cap)) ||
      !npu_helper::fit_in_tcm(
          t.xout_slice, t.yout_slice, t.no_slice, 1, t.desc[NPU_DATA_OUTPUT].tcm_bpv,
          t.desc[NPU_DATA_OUTPUT].sync_buf_count, static_cast<uint32_t>(out_cap)) ||
      !npu_helper::fit_in_tcm(w.x, w.y, t.ni_slice, t.no_slice, t.desc[NPU_DATA_WEIGHT].tcm_bpv, 1,
                              static_cast<uint32_t>(w_cap)))
    return NPU_KERNEL_TILE_EXCEEDS_TCM;
  if (t.y_blocks >= 2 && m_padding_y != 0) {
    // The top padding has to lie within the advance of the first tile, or the second tile would
    // start inside the padding too.
    if (uint64_t{t.yout_slice} * m_stride_y < m_padding_y) return NPU_SECTION_VALUE;
    // Only the last tile may reach into the bottom padding. With a kernel of 3 rows, stride 1 and
    // 3 tiles of 4 rows, the first two tiles end at row 3 + 7 = 10, which may not exceed the top
    // padding plus in.y.
    if (int64_t{w.y} + (int64_t{t.yout_slice} * (t.y_blocks - 1) - 1) * m_stride_y >
        int64_t{m_padding_y} + in.y)
      return NPU_SECTION_VALUE;
  }
  return 0;
}

void npu_kernel_conv_loopc_txtn_xtiling::setup_dma_layout_requirement() {
  const txtn_tiled_param& t = *m_tp;
  const npu_tensor_descriptor& in = m_desc[NPU_DATA_INPUT];
  const npu_tensor_descriptor& out = m_desc[NPU_DATA_OUTPUT];
  npu_data_layout_descriptor l;
  if (!m_layout_configured[NPU_DATA_INPUT]) {
    l.num_dims = 3;
    // Asks the producer for the padding the tiles read. With 100 columns, a padding of 1, a kernel
    // of 3, stride 1 and four tiles of 32 outputs, the last tile starts at 96 and reads 64
    // one-byte columns, so x_align is 96 + 64 - 100 - 1 = 59.
    l.dims[0] = {NPU_LAYOUT_DIM_X, in.x, m_padding_x, t.x_align};
    l.dims[1] = {NPU_LAYOUT_DIM_Y, in.y, 0, 0};
    l.dims[2] = {NPU_LAYOUT_DIM_CHANNEL, t.ni_slice * t.ni_blocks, 0, 0};
    store_data_layout(NPU_DATA_INPUT, l);
  }
  const uint32_t channels = t.no_blocks * t.no_slice;
  // Starts from a fresh descriptor so that no input dimension written above carries over into the
  // output layout.
  l = npu_data_layout_descriptor();
  l.dims[l.num_dims++] = {NPU_LAYOUT_DIM_CHANNEL, channels, 0, 0};
  l.dims[l.num_dims++] = {NPU_LAYOUT_DIM_X, out.x, 0,
                          static_cast<uint32_t>(uint64_t{t.x_blocks} * t.xout_slice - out.x)};
  if (channels == 32) l.dims[l.num_dims++] = {NPU_LAYOUT_DIM_CHANNEL, 1, 0, 0};
  l.dims[l.num_dims++] = {NPU_LAYOUT_DIM_Y, out.y, 0,
                          static_cast<uint32_t>(uint64_t{t.y_blocks} * t.yout_slice - out.y)};
  store_data_layout(NPU_DATA_OUTPUT, l);
  setup_weight_bias_layout();
}

// A configured layout decides the row length, because its producer may pad more than this kernel
// asks for; otherwise the length is what setup_dma_layout_requirement requests.
uint64_t npu_kernel_conv_loopc_txtn_xtiling::padded_row() const {
  if (m_layout_configured[NPU_DATA_INPUT]) {
    const npu_data_layout_dim* d = x_dim(m_layout[NPU_DATA_INPUT]);
    if (d) return uint64_t{d->size} + d->pad_before + d->pad_after;
  }
  return uint64_t{m_padding_x} + m_desc[NPU_DATA_INPUT].x + m_tp->x_align;
}

int32_t npu_kernel_conv_loopc_txtn_xtiling::init_dma_input() {
  const txtn_tiled_param& t = *m_tp;
  const uint64_t b = t.desc[NPU_DATA_INPUT].ddr_bpv;
  // Tiles of xin_slice columns a stride of xout_slice outputs apart, from rows padded in memory.
  return read_planar_input(b * t.xin_slice, uint64_t{t.xout_slice} * b * m_stride_x,
                           b * padded_row(), false);
}

// The leading padding is part of the columns the DMA brought in, so reading starts at the tile's
// own address without an offset.
int32_t npu_kernel_conv_loopc_txtn_xtiling::init_cal_input_data_source() {
  return input_data_source(m_tp->desc[NPU_DATA_INPUT].tcm_addr);
}
