// Layouts and program sections of npu_kernel_pool for the tiling its search fixed.
#include <new>

#include "npu_cal_activation_setup.h"
#include "npu_cal_builders.h"
#include "npu_cal_section.h"
#include "npu_hw.h"
#include "npu_kernel_pool.h"
#include "tiled/tiled_math.h"

namespace {

// Rebuilds the descriptor from scratch before appending, because the caller reuses one descriptor
// for every port and an earlier port's dimensions or header_size would otherwise carry over. The
// list must fit the dims array; its length is not checked.
void set_dims(npu_data_layout_descriptor& l, std::initializer_list<npu_data_layout_dim> dims) {
  l = npu_data_layout_descriptor();
  for (const npu_data_layout_dim& d : dims) l.dims[l.num_dims++] = d;
}

}  // namespace

// Turns the current tile into the memory layouts the kernel wants. Dimensions are listed innermost
// first: the tiled scaling weights below are declared in the same nesting as the strides
// scaling_weight_source uses to read them.
int32_t npu_kernel_pool::setup_dma_layout_requirement() {
  const npu_tensor_descriptor& in = m_desc[NPU_DATA_INPUT];
  const npu_tensor_descriptor& out = m_desc[NPU_DATA_OUTPUT];
  const tile& t = m_t;
  const uint32_t blocks = m_ni_tiles * t.ni_slice / npu_hw::NUM_CUS;
  npu_data_layout_descriptor l;
  // Input and output layouts that are already configured are kept. The weight, bias and
  // coefficient layouts further down are stored without such a check.
  if (!m_layout_configured[NPU_DATA_INPUT]) {
    set_dims(l, {{3, 32, 0, 0}, {1, in.x, 0, 0}, {3, blocks, 0, 0}, {2, in.y, 0, 0}});
    store_data_layout(NPU_DATA_INPUT, l);
  }
  if (!m_layout_configured[NPU_DATA_OUTPUT]) {
    const uint64_t width = uint64_t{m_x_tiles} * t.xout_slice;
    // Rows written beyond the real output because the last tile is whole. With yout_ddr 30, m_rows
    // 8 and an output height of 29, the rounding gives 32 and the padding is 3.
    const uint32_t pad_y =
        tiled_math::sat32_s(int64_t{tiled_math::round_up(t.yout_ddr, m_rows)} - out.y);
    set_dims(l, {{3, 32, 0, 0},
                 {1, m_op_type == NPU_OP_SCALING ? out.x : tiled_math::sat32(width), 0, 0},
                 {3, blocks, 0, 0},
                 {2, out.y, 0, pad_y}});
    // The column tiles can overshoot the output width. Three tiles of 16 columns cover 48; for an
    // output width of 40 the 8 extra columns, times 64 channels at one byte each, add 512 bytes.
    if (width > out.x)
      l.header_size = tiled_math::sat32(uint64_t{m_ni_tiles} * t.ni_slice * (width - out.x) *
                                        m_dd[NPU_DATA_OUTPUT].ddr_bpv);
    store_data_layout(NPU_DATA_OUTPUT, l);
  }
  const uint32_t wd = m_dd[NPU_DATA_WEIGHT].ddr_bpv;
  if (m_op_type == NPU_OP_SCALING) {
    if (area() == 1) {
      // A one-value kernel declares a single weight and puts the other ni_slice - 1 values into
      // the header size: 32 channels at two bytes give 62 bytes.
      set_dims(l, {{1, m_kx, 0, 0}, {2, m_ky, 0, 0}});
      l.header_size = (t.ni_slice - 1) * wd;
    } else if (!m_custom_weights && !m_full_pad) {
      // One table of m_ux * m_uy kernels serves the whole output, since the weights depend only on
      // the position within the upsampling step. init_dma_scaling_weight loads exactly this many
      // values, before rounding to a DMA word.
      set_dims(l, {{1, m_kx, 0, 0}, {2, m_ky, 0, 0}, {1, m_ux, 0, 0}, {2, m_uy, 0, 0}});
    } else {
      set_dims(l, {{1, m_kx, 0, 0},
                   {2, m_ky, 0, 0},
                   {1, t.xout_slice, 0, 0},
                   {2, m_rows, 0, 0},
                   {2, m_y_tiles, 0, 0},
                   {1, m_x_tiles, 0, 0}});
      // Padding left in each weight tile. With m_scaling_tile 256, a 2x2 kernel, 4 columns and 8
      // rows, 128 weights are used and 128 are padding; 6 tiles at two bytes make the header 1536
      // bytes.
      const int64_t pad = int64_t{m_scaling_tile} - int64_t{m_kx} * m_ky * t.xout_slice * m_rows;
      l.header_size = tiled_math::sat32_s(pad * m_y_tiles * m_x_tiles * wd);
    }
    store_data_layout(NPU_DATA_WEIGHT, l);
  } else if (m_op_type == NPU_OP_DEPTHWISE) {
    set_dims(l, {{4, t.ni_slice, 0, 0}, {1, m_kx, 0, 0}, {2, m_ky, 0, 0}, {4, m_ni_tiles, 0, 0}});
    store_data_layout(NPU_DATA_WEIGHT, l);
    set_dims(l, {{4, m_padded, 0, 0}});
    store_data_layout(NPU_DATA_BIAS, l);
  } else if (m_op_type == NPU_OP_AVERAGE_POOL) {
    set_dims(l, {{1, 32, 0, 0}});
    store_data_layout(NPU_DATA_WEIGHT, l);
  }
  if (m_activation.type == NPU_ACTIVATION_PRELU) {
    set_dims(l, {{4, m_padded, 0, 0}});
    store_data_layout(NPU_DATA_COEFF, l);
  }
  return 0;
}

// ---- DMA -------------------------------------------------------------------------------------

npu_tiling_descriptor_i npu_kernel_pool::input_tiling() const {
  npu_tiling_descriptor_i d;
  d.xin_slice = m_t.xin;
  d.yin_slice = m_t.yin;
  d.xout_slice = m_t.xout_slice / m_ux;
  d.yout_slice = m_t.yout_slice / m_uy;
  d.ni_slice = m_t.ni_slice;
  d.x_blocks = m_x_tiles;
  d.y_blocks = m_t.yin_block;
  d.ni_blocks = m_ni_tiles;
  d.no_blocks = 1;
  d.num_cus = npu_hw::NUM_CUS;
  return d;
}

// Sets up input, then the weights the operation needs, then coefficients and output, and returns
// at the first failure. Operations without weights, such as maximum pooling, fall through the
// switch with status still 0.
int32_t npu_kernel_pool::init_dma() {
  npu_tiling_descriptor_i in = input_tiling();
  // The input layout declared by setup_dma_layout_requirement has four dimensions; a layout with
  // three gets three DMA levels instead.
  const uint32_t levels = m_layout[NPU_DATA_INPUT].num_dims == 3 ? 3 : 4;
  int32_t status = init_dma_input_cfg(NPU_DATA_INPUT, m_dd[NPU_DATA_INPUT], NPU_DMA_SLIDE_DIR_2,
                                      NPU_DMA_SLIDE_DIR_1, in, true, levels, false);
  if (status != 0) return status;
  switch (m_op_type) {
    case NPU_OP_AVERAGE_POOL:
      status = init_dma_weight();
      break;
    case NPU_OP_SCALING:
      status = init_dma_scaling_weight();
      break;
    case NPU_OP_DEPTHWISE:
      status = init_dma_depthwise_weight();
      if (status == 0 && m_desc_configured[NPU_DATA_BIAS]) status = init_dma_bias();
      break;
    default:
      break;
  }
  if (status != 0) return status;
  if (m_desc_configured[NPU_DATA_COEFF] && !m_desc_configured[NPU_DATA_BIAS]) {
    npu_data_descriptor_i& dd = m_dd[NPU_DATA_COEFF];
    status = init_1d_dma(NPU_DATA_COEFF, dd.ddr_bpv * m_padded, dd, 1);
    if (status != 0) return status;
  }
  npu_tiling_descriptor_i out;
  out.xin_slice = m_t.xin;
  out.yin_slice = m_t.yin;
  out.xout_slice = m_t.xout_slice;
  // For a 1x1 input each output row becomes its own block: 4 tiles of 8 rows are sent as 32 blocks
  // of one row. output_source counts one row per sync in the same case, so the two conditions have
  // to change together.
  out.yout_slice = input_1x1() ? 1 : m_rows;
  out.ni_slice = m_t.ni_slice;
  out.x_blocks = m_x_tiles;
  out.y_blocks = input_1x1() ? m_y_tiles * m_rows : m_y_tiles;
  out.ni_blocks = m_ni_tiles;
  out.no_blocks = 1;
  out.num_cus = npu_hw::NUM_CUS;
  // Columns the tiles produce beyond the real output width, so the output DMA can account for
  // them.
  out.family[0] = m_scaled_w - m_desc[NPU_DATA_OUTPUT].x;
  return init_dma_output_cfg(m_dd[NPU_DATA_OUTPUT], NPU_DMA_SLIDE_DIR_2, NPU_DMA_SLIDE_DIR_1, out,
                             false, 4);
}

int32_t npu_kernel_pool::init_dma_weight() {
  return init_1d_dma(NPU_DATA_WEIGHT, 32, m_dd[NPU_DATA_WEIGHT], 1);
}

// Treats a whole weight tile, kernel width times height times channels, as one flat run at a
// single position, repeated for each channel tile. A 3x3 kernel over 32 channels moves 288 values
// per tile.
int32_t npu_kernel_pool::init_dma_depthwise_weight() {
  npu_tiling_descriptor_i d;
  d.xin_slice = d.yin_slice = 1;
  d.ni_slice = m_kx * m_t.ni_slice * m_ky;
  d.x_blocks = d.y_blocks = 1;
  d.ni_blocks = m_ni_tiles;
  d.no_blocks = 1;
  return init_dma_input_cfg(NPU_DATA_WEIGHT, m_dd[NPU_DATA_WEIGHT], NPU_DMA_SLIDE_DIR_2,
                            NPU_DMA_SLIDE_DIR_1, d, false, 3, false);
}

int32_t npu_kernel_pool::init_dma_bias() {
  npu_data_descriptor_i& dd = m_dd[NPU_DATA_BIAS];
  return init_1d_dma(NPU_DATA_BIAS, dd.ddr_bpv * m_padded, dd, 1);
}

// Picks between one small table loaded once and a separate weight block per output tile. The
// choice has to agree with the strides in scaling_weight_source: a table read again there must be
// the one loaded here.
int32_t npu_kernel_pool::init_dma_scaling_weight() {
  npu_data_descriptor_i& dd = m_dd[NPU_DATA_WEIGHT];
  const uint32_t word = npu_hw::DMA_WORD_SIZE;
  if (m_custom_weights && area() == 1) {
    // A table loaded once has no further buffers to wait for. The setting stays in m_dd, which
    // source_of hands to the compute array's weight stream, so init_dma has to come before
    // init_cal for it to be seen there.
    dd.enable_sync = 0;
    return init_1d_dma(NPU_DATA_WEIGHT, tiled_math::round_up(dd.ddr_bpv, word), dd, 1);
  }
  if (!m_custom_weights && (area() == 1 || !m_full_pad)) {
    dd.enable_sync = 0;
    // Number of weights in the shared table: a 4x4 kernel with upsampling 2x2 needs 2 * 16 * 2 =
    // 64 values, one kernel for each output position inside the step.
    const uint64_t n = area() == 1 ? 1 : uint64_t{m_ux} * area() * m_uy;
    return init_1d_dma(NPU_DATA_WEIGHT, tiled_math::round_up(dd.ddr_bpv * n, word), dd, 1);
  }
  npu_tiling_descriptor_i d;
  d.xin_slice = d.yin_slice = 1;
  d.ni_slice = m_scaling_tile;
  d.x_blocks = 1;
  d.y_blocks = m_x_tiles * m_y_tiles;
  d.ni_blocks = m_ni_tiles;
  d.no_blocks = 1;
  return init_dma_input_cfg(NPU_DATA_WEIGHT, dd, NPU_DMA_SLIDE_DIR_2, NPU_DMA_SLIDE_DIR_1, d, false,
                            3, false);
}

// ---- compute array ---------------------------------------------------------------------------

npu_cal_data_source npu_kernel_pool::source_of(npu_cal_source_type id, npu_data_type port) const {
  // Every stream reads values with the input's quantisation and signedness, and its own offset.
  return cal_build::source(id, m_dd[port], m_in_quant, m_desc[port].offset, m_in_signed);
}

// Builds a predicate on the two kernel-window loops. As cal_operator uses it, condition 0 selects
// the first step of the window, condition 1 the last, and neg inverts the choice. The loop numbers
// come from input_source.
npu_cal_ins_predicate npu_kernel_pool::window(bool neg, uint32_t condition) const {
  return cal_build::window(m_loop_ky, m_loop_kx, neg, condition);
}

// Builds the input's loop nest from tiles down to kernel columns and records where the two kernel
// loops land. Scaling has three more loops than the other operations: its kernel loops are 8 and 9
// of 10, against 5 and 6 of 7 otherwise.
npu_cal_data_source npu_kernel_pool::input_source() {
  const tile& t = m_t;
  const uint64_t b = m_dd[NPU_DATA_INPUT].tcm_bpv;
  const uint64_t align = npu_hw::tcm_alignment(static_cast<npu_tcm_id>(m_dd[NPU_DATA_INPUT].tcm));
  const bool one = input_1x1();
  const uint64_t tile_bytes = uint64_t{t.yin_block} * b * t.yin * t.xin * t.ni_slice;
  npu_cal_data_source in = source_of(CAL_SOURCE_IN0, NPU_DATA_INPUT);
  // Tile strides are reduced modulo the alignment of the memory holding the stream, so successive
  // tiles wrap around the buffer instead of running past it.
  in.loops[0] = {m_ni_tiles, static_cast<uint32_t>(tile_bytes * m_x_tiles % align)};
  in.loops[1] = {m_x_tiles, static_cast<uint32_t>(tile_bytes % align)};
  const uint32_t row = static_cast<uint32_t>(uint64_t{t.xin} * m_stride_y * t.ni_slice * b);
  int n = 2;
  if (m_op_type == NPU_OP_SCALING) {
    // With a 1x1 input the vertical upsampling count moves out to the tile loop with a zero
    // stride, and the inner loop two entries below shrinks to 1. The product of the two counts is
    // unchanged.
    in.loops[n++] = {one ? m_y_tiles * m_uy : m_y_tiles, one ? 0 : row * t.ycheck};
    in.loops[n++] = {t.ycheck, row};
    in.loops[n++] = {one ? 1 : m_uy, 0};
    // Steps over input positions, while the zero-stride loop after it reads each position m_ux
    // times. For 8 output columns at m_ux 2 that is 4 positions read twice.
    in.loops[n++] = {t.xout_slice / m_ux, static_cast<uint32_t>(t.ni_slice * b * m_stride_x)};
    in.loops[n++] = {m_ux, 0};
  } else {
    in.loops[n++] = {t.yout, row};
    in.loops[n++] = {t.xout_slice, static_cast<uint32_t>(t.ni_slice * b * m_stride_x)};
  }
  in.loops[n++] = {m_groups, static_cast<uint32_t>(m_lane * b)};
  m_loop_ky = static_cast<uint32_t>(n);
  in.loops[n++] = {m_ky, static_cast<uint32_t>(t.ni_slice * b * m_dil_y * t.xin)};
  m_loop_kx = static_cast<uint32_t>(n);
  in.loops[n++] = {m_kx, static_cast<uint32_t>(t.ni_slice * b * m_dil_x)};
  m_loop_count = static_cast<uint32_t>(n);
  in.loop_count = n;
  const uint32_t window_x = m_kx * m_ky * t.xout_slice * m_groups;
  // Reads made per tile. A 2x2 kernel, 8 columns and 2 groups take 64 reads per row, so yout_slice
  // 4 gives 256.
  in.iter_cnt_max = in.iter_cnt_done_sync = window_x * t.yout_slice;
  // Needed only when a tile holds more rows than are processed at once: with the 64 reads per row
  // above and m_rows 2 the check falls at 128. Otherwise it is 0. The scaling weights receive the
  // same value.
  in.iter_cnt_check_sync = m_rows < t.yout_slice ? window_x * m_rows : 0;
  in.iter_reset_loop = 2;
  return in;
}

npu_cal_data_source npu_kernel_pool::scaling_weight_source(uint32_t check_sync) const {
  const tile& t = m_t;
  const bool one = input_1x1();
  const uint32_t k = area();
  const uint64_t w = m_dd[NPU_DATA_WEIGHT].tcm_bpv;
  const uint64_t align = npu_hw::tcm_alignment(static_cast<npu_tcm_id>(m_dd[NPU_DATA_WEIGHT].tcm));
  // Weights per output tile (custom weights or a fully padded tiling), else one table read again.
  const bool tiled = m_custom_weights || m_full_pad;
  // A one-value kernel reads the same weight throughout.
  const auto st = [k](uint64_t v) { return k == 1 ? 0u : static_cast<uint32_t>(v); };
  const uint64_t tile_w = uint64_t{m_scaling_tile} * w;
  npu_cal_data_source ws = source_of(CAL_SOURCE_IN1, NPU_DATA_WEIGHT);
  ws.quant_type = m_in_quant;
  ws.loop_count = 10;
  // For a one-value kernel the helper turns every stride into 0, which matches the DMA loading a
  // single weight even with custom weights. For a shared table the tile and position strides are 0
  // and only those inside the table remain.
  ws.loops[0] = {m_ni_tiles, tiled ? st(m_x_tiles * m_y_tiles * tile_w % align) : 0};
  ws.loops[1] = {m_x_tiles, tiled ? st(m_y_tiles * tile_w % align) : 0};
  ws.loops[2] = {one ? m_y_tiles * m_uy : m_y_tiles, tiled ? st(tile_w % align) : 0};
  ws.loops[3] = {t.ycheck, tiled ? st(uint64_t{t.xout_slice} * m_uy * k * w % align) : 0};
  // Per-tile weights hold a full row of kernels for each output row, so the next row lies
  // xout_slice kernels away. In the shared table a row is only m_ux kernels long.
  ws.loops[4] = {one ? 1 : m_uy,
                 tiled ? st(k * uint64_t{t.xout_slice} * w) : st(k * uint64_t{m_ux} * w)};
  ws.loops[5] = {t.xout_slice / m_ux, tiled ? st(k * uint64_t{m_ux} * w) : 0};
  ws.loops[6] = {m_ux, st(k * w)};
  ws.loops[7] = {m_groups, 0};
  ws.loops[8] = {m_ky, st(m_kx * w)};
  ws.loops[9] = {m_kx, st(w)};
  ws.iter_cnt_max = ws.iter_cnt_done_sync = m_groups * m_rows * k * t.xout_slice;
  ws.iter_cnt_check_sync = check_sync;
  ws.iter_reset_loop = 3;
  return ws;
}

// Weight stream of average pooling and depthwise. The group, kernel and column loops are folded
// into one count: 96 padded channels in lanes of 32, a 3x3 kernel and 8 columns give 3 * 9 * 8 =
// 216.
npu_cal_data_source npu_kernel_pool::window_weight_source() const {
  const tile& t = m_t;
  const uint32_t k = area();
  npu_cal_data_source ws = source_of(CAL_SOURCE_IN1, NPU_DATA_WEIGHT);
  ws.loop_count = 3;
  ws.loops[0] = {m_x_tiles, 0};
  ws.loops[1] = {t.yout, 0};
  ws.loops[2] = {static_cast<uint32_t>(tiled_math::ceil_div(m_padded, m_lane)) * k * t.xout_slice,
                 0};
  ws.iter_cnt_max = t.yout * (k * m_padded / m_lane) * m_scaled_w + 1;
  ws.iter_cnt_done_sync = 1;
  ws.iter_reset_loop = 3;
  return ws;
}

npu_cal_data_source npu_kernel_pool::bias_source(const npu_cal_data_source& weights) const {
  // The weights' loops over 32-bit values in the bias TCM, read without sync.
  npu_cal_data_source bs = weights;
  // The copy still carries the weights' memory, sync settings, bit width, quantisation and offset,
  // so each is replaced here. A new field that differs between the two streams must be overridden
  // here as well.
  bs.source_id = CAL_SOURCE_IN2;
  bs.mem_sel = static_cast<uint32_t>(m_dd[NPU_DATA_BIAS].tcm);
  bs.lm_en = bs.sync_en = 0;
  bs.num_sync_buffer = 1;
  bs.bit_width = 32;
  bs.quant_type = NPU_QUANT_TF32;
  bs.offset = 0;
  return bs;
}

// Coefficients vary by channel only, so the row and column loops have zero strides and read the
// same values again. With 16 lanes, two bytes and 2 groups, a group advances 32 bytes and a
// channel tile 64.
npu_cal_data_source npu_kernel_pool::coeff_source() const {
  const tile& t = m_t;
  const uint32_t cb = m_dd[NPU_DATA_COEFF].tcm_bpv;
  npu_cal_data_source cs = source_of(CAL_SOURCE_IN3, NPU_DATA_COEFF);
  cs.loop_count = 4;
  cs.loops[0] = {m_ni_tiles, m_lane * cb * m_groups};
  cs.loops[1] = {t.yout, 0};
  cs.loops[2] = {m_x_tiles * t.xout_slice, 0};
  cs.loops[3] = {m_groups, m_lane * cb};
  // The values are read as one buffer without sync, and their own 16-bit format replaces the
  // input's quantisation and signedness set by source_of.
  cs.sync_en = 0;
  cs.num_sync_buffer = 1;
  cs.is_signed = 0;
  cs.quant_type = NPU_QUANT_TF16;
  cs.iter_reset_loop = 4;
  return cs;
}

npu_cal_data_source npu_kernel_pool::output_source() const {
  const tile& t = m_t;
  const uint64_t ob = m_dd[NPU_DATA_OUTPUT].tcm_bpv;
  const uint64_t align = npu_hw::tcm_alignment(static_cast<npu_tcm_id>(m_dd[NPU_DATA_OUTPUT].tcm));
  npu_cal_data_source os = source_of(CAL_SOURCE_OUT1, NPU_DATA_OUTPUT);
  os.loop_count = 5;
  const uint32_t out_row = static_cast<uint32_t>(uint64_t{t.ni_slice} * t.xout_slice * ob);
  // Without biases each output tile has its own address, and its rows follow one another by
  // out_row bytes.
  if (!m_desc_configured[NPU_DATA_BIAS]) {
    const uint64_t column = uint64_t{t.xout_slice} * ob * t.yout_ddr * t.ni_slice;
    os.loops[0] = {m_ni_tiles, static_cast<uint32_t>(column * m_x_tiles % align)};
    os.loops[1] = {m_x_tiles, static_cast<uint32_t>(column % align)};
    os.loops[2] = {t.yout, out_row};
    os.iter_reset_loop = 2;
  } else {
    // With biases the output tiles are whole: a ring of o_buf of them.
    os.loops[0] = {m_loops_per_obuf, 0};
    // Advances by one output tile in the ring. The outer loop has a zero stride, so after o_buf
    // tiles writing starts again at the first.
    os.loops[1] = {t.o_buf, static_cast<uint32_t>(uint64_t{out_row} * t.ycheck % align)};
    os.loops[2] = {m_rows, out_row};
    os.iter_reset_loop = 5;
  }
  os.loops[3] = {t.xout_slice, static_cast<uint32_t>(t.ni_slice * ob)};
  os.loops[4] = {m_groups, static_cast<uint32_t>(m_lane * ob)};
  // Writes per sync: one row for a 1x1 input, m_rows rows otherwise, the same block size that
  // init_dma gives the output DMA.
  os.iter_cnt_max = os.iter_cnt_done_sync = t.xout_slice * m_groups * (input_1x1() ? 1 : m_rows);
  return os;
}

int32_t npu_kernel_pool::cal_sources(npu_cal_section& cal) {
  const auto add = [&cal](const npu_cal_data_source& s) {
    return cal.configure(CAL_CONFIG_DATA_SOURCE, &s);
  };
  // Built first because it sets m_loop_ky and m_loop_kx, which the loaders, operator and
  // activation later use through window, and because the scaling weights take over its check
  // count.
  const npu_cal_data_source in = input_source();
  int32_t status = add(in);
  if (m_op_type == NPU_OP_SCALING) {
    status |= add(scaling_weight_source(in.iter_cnt_check_sync));
  } else if (m_op_type == NPU_OP_AVERAGE_POOL || m_op_type == NPU_OP_DEPTHWISE) {
    const npu_cal_data_source weights = window_weight_source();
    status |= add(weights);
    if (m_op_type == NPU_OP_DEPTHWISE && m_desc_configured[NPU_DATA_BIAS])
      status |= add(bias_source(weights));
  }
  if (m_desc_configured[NPU_DATA_COEFF]) status |= add(coeff_source());
  // Status values are combined with OR, so each stream is still configured after an earlier one
  // fails. A nonzero result means at least one failed, but it need not equal a single error code.
  return status | add(output_source());
}

int32_t npu_kernel_pool::cal_loaders(npu_cal_section& cal) {
  using cal_build::loader;
  const bool op1_or_9 = m_op_type == NPU_OP_MAX_POOL || m_op_type == NPU_OP_SCALING;
  // Input and weights are loaded in complementary ways: scaling multicasts the input and repeats
  // the weights, average pooling does the reverse. The repeat opcode follows the byte width of the
  // value in TCM.
  npu_cal_data_loader in = loader(
      0, op1_or_9 ? CAL_LOAD_LDMCAST
                  : (m_dd[NPU_DATA_INPUT].tcm_bpv == 1 ? CAL_LOAD_LDRPT8 : CAL_LOAD_LDRPT16));
  int32_t status = cal.configure(CAL_CONFIG_DATA_LOADER, &in);
  // Maximum pooling has no weight stream in cal_sources, so it gets no weight loader either.
  if (m_op_type != NPU_OP_MAX_POOL) {
    npu_cal_data_loader w =
        loader(1, m_op_type == NPU_OP_AVERAGE_POOL
                      ? CAL_LOAD_LDMCAST
                      : (m_dd[NPU_DATA_WEIGHT].tcm_bpv == 2 ? CAL_LOAD_LDRPT16 : CAL_LOAD_LDRPT8));
    status |= cal.configure(CAL_CONFIG_DATA_LOADER, &w);
  }
  if (m_op_type == NPU_OP_DEPTHWISE && m_desc_configured[NPU_DATA_BIAS]) {
    npu_cal_data_loader b =
        loader(2, npu_hw::VERSION == NPU_VERSION_1_1 ? CAL_LOAD_LDRPT32 : CAL_LOAD_LD1024);
    b.entries[0].tag = 0;
    // Biases are loaded only on the first step of a window, where the depthwise program's first
    // entry consumes them. Loading on later steps would not match the single use per result.
    b.entries[0].predicate = window(false, 0);
    status |= cal.configure(CAL_CONFIG_DATA_LOADER, &b);
  }
  if (m_desc_configured[NPU_DATA_COEFF]) {
    npu_cal_data_loader c = loader(3, CAL_LOAD_LDMCAST);
    status |= cal.configure(CAL_CONFIG_DATA_LOADER, &c);
  }
  return status;
}

namespace {

// Where in the kernel window a compute-unit entry runs.
enum window_position : uint8_t { AT_FIRST, AT_LATER, AT_LAST };

// One compute-unit entry: tag, kind, the streams of operands A, B and C (0 input, 1 weights,
// 2 biases, 3 coefficients, 5 none), whether C is interleaved, whether it rounds as the algorithm
// settings say, and where it runs.
struct cu_step {
  int32_t tag;
  uint32_t kind;
  int32_t a, b, c;
  uint8_t c_interleaved;
  bool rounded;
  window_position at;
};

// A fixed-size list of entries; count says how many are filled, and the remaining ones are zero
// and must not be issued.
struct cu_program {
  uint32_t count;
  cu_step steps[3];
};

constexpr int32_t kNone = CAL_SOURCE_NONE;

// The compute-unit program of each pooling kind, indexed by cu_program_kind.
enum cu_program_kind { SCALING, DEPTHWISE_BIAS, WEIGHTED, MAXIMUM, SCALED_MAXIMUM };
// Rows must stay in the order of cu_program_kind, which indexes them. Each program starts a fresh
// result on the first window step and accumulates on the later ones: a 2x2 window runs the first
// entry once and the accumulating entry three times.
constexpr cu_program kPrograms[] = {
    // scaling
    {2,
     {{0, CAL_KIND_MULT, 0, 1, kNone, 1, true, AT_FIRST},
      {0, CAL_KIND_MIAC, 0, 1, kNone, 0, true, AT_LATER}}},
    // depthwise with biases
    {2,
     {{0, CAL_KIND_MEAR, 0, 1, 2, 1, true, AT_FIRST},
      {0, CAL_KIND_MIAR, 0, 1, kNone, 0, true, AT_LATER}}},
    // average pooling, depthwise without biases
    {2,
     {{0, CAL_KIND_MAR, 0, 1, kNone, 1, true, AT_FIRST},
      {0, CAL_KIND_MIAR, 0, 1, kNone, 0, true, AT_LATER}}},
    // maximum
    {2,
     {{0, CAL_KIND_MAXL, 0, kNone, kNone, 0, true, AT_FIRST},
      {0, CAL_KIND_MAXI, 0, kNone, kNone, 0, true, AT_LATER}}},
    // maximum with channel coefficients (PReLU)
    {3,
     {{0, CAL_KIND_NOPC, 3, kNone, kNone, 0, false, AT_LAST},
      {1, CAL_KIND_MAXL, 0, kNone, kNone, 0, true, AT_FIRST},
      {1, CAL_KIND_MAXI, 0, kNone, kNone, 0, true, AT_LATER}}},
};

// Biases change the program only for depthwise and coefficients only in the default case, so other
// combinations ignore the flags. Every operation not listed is treated as a maximum.
cu_program_kind program_kind(npu_op_type op, bool bias, bool coeff) {
  switch (op) {
    case NPU_OP_SCALING:
      return SCALING;
    case NPU_OP_DEPTHWISE:
      return bias ? DEPTHWISE_BIAS : WEIGHTED;
    case NPU_OP_AVERAGE_POOL:
      return WEIGHTED;
    default:
      return coeff ? SCALED_MAXIMUM : MAXIMUM;
  }
}

}  // namespace

int32_t npu_kernel_pool::cal_operator(npu_cal_section& cal) {
  const cu_program& program = kPrograms[program_kind(m_op_type, m_desc_configured[NPU_DATA_BIAS],
                                                     m_desc_configured[NPU_DATA_COEFF])];
  npu_cal_data_operator op{};
  for (uint32_t i = 0; i < program.count; ++i) {
    const cu_step& s = program.steps[i];
    // Later steps are expressed as the inverse of the first-step predicate, so the two entries
    // never run on the same step and together cover the window. A one-value window has only a
    // first step, which is also its last.
    const npu_cal_ins_predicate when =
        s.at == AT_LATER ? window(true, 0) : window(false, s.at == AT_LAST ? 1 : 0);
    op.ops[op.op_count++] =
        cal_operation(s.tag, s.kind, s.a, s.b, s.c, s.c_interleaved, s.rounded, when);
  }
  return cal.configure(CAL_CONFIG_OPERATOR, &op);
}

int32_t npu_kernel_pool::cal_activation_store(npu_cal_section& cal) {
  // The activation runs on the last window step, when the accumulated result is complete, and
  // takes the coefficient stream as its operand when one is configured.
  npu_cal_activation a = cal_build::activation(
      CAL_SOURCE_OUT1, static_cast<uint32_t>(get_cal_activation_type()), window(false, 1),
      m_desc_configured[NPU_DATA_COEFF] ? CAL_SOURCE_IN3 : CAL_SOURCE_NONE);
  npu_cal_activation_entry& e = a.entries[0];
  // The rounding starts from the activation's own k; depthwise adds 4 for two-byte input values
  // and 5 otherwise.
  uint32_t rnd1 = m_activation.k;
  if (m_op_type == NPU_OP_DEPTHWISE) rnd1 += m_dd[NPU_DATA_INPUT].tcm_bpv == 2 ? 4 : 5;
  npu_cal_activation_setup::fill_nl(m_activation, 1, rnd1, m_lane, m_in_signed, e.params.nl);
  int32_t status = cal.configure(CAL_CONFIG_ACTIVATION, &a);
  npu_cal_data_store s{};
  s.store_id = CAL_SOURCE_OUT1;
  s.opcode = CAL_STORE_STWORD;  // built as st128
  // Width of one lane group in wide-store units, by integer division: a group of half that width
  // gives 0, a full one gives 1.
  s.op_imm = m_dd[NPU_DATA_OUTPUT].tcm_bpv * m_lane / npu_hw::STORE_WIDE_SIZE_IN_BYTE;
  status |= cal.configure(CAL_CONFIG_DATA_STORE, &s);
  // The activation, the store and the final destination all name output 1, the stream
  // output_source describes, and have to be changed together.
  status |= cal.set_final_data_dest(CAL_DEST_OUT1);
  return status;
}

// Fills the compute-array section in order and stops at the first step that fails. The sources
// must come first, since input_source fixes the loop numbers the later steps use. A section that
// cannot be created returns NPU_SECTION_SELECTOR.
int32_t npu_kernel_pool::init_cal() {
  npu_cal_section* cal = make_cal_section();
  if (!cal) return NPU_SECTION_SELECTOR;
  // A record the section could not keep (out of memory) would leave the program incomplete.
  int32_t status = cal_sources(*cal);
  if (status == 0) status = cal_loaders(*cal);
  if (status == 0) status = cal_operator(*cal);
  if (status == 0) status = cal_activation_store(*cal);
  return status;
}
