/*
 * Performs resizing as a weighted window over the input, where each input position is visited
 * x_rate by y_rate times with a different set of weights. initialize_layer_params fixes the rates
 * and the 1x1 case, and the later sizing, layout, DMA and data source methods build on them.
 * Without align-corners one small weight table is loaded once and reused by each tile; with it
 * each tile has a table of its own. Layout, DMA and weight strides describe the same table, so a
 * change to one must be carried to the others.
 */
#include "npu_ti_kernel_resize.h"

#include <cmath>

#include "npu_cal_builders.h"
#include "npu_hw.h"
#include "npu_log.h"
#include "tiled_math.h"

npu_ti_kernel_resize::npu_ti_kernel_resize(const std::string& name, npu_op_type op)
    : npu_ti_kernel(name, op) {}

int32_t npu_ti_kernel_resize::get_op_info(npu_op_info& out) {
  const int32_t status = npu_ti_kernel::get_op_info(out);
  out.weight[2] = m_desc[NPU_DATA_WEIGHT].no;
  out.weight[3] = m_desc[NPU_DATA_WEIGHT].ni;
  return status;
}

int32_t npu_ti_kernel_resize::initialize_layer_params(ti_kernel_layer_param& p) {
  // A repeated call leaves the rates and m_one_by_one as the first call set them.
  if (p.initialized) return 0;
  const int32_t status = npu_ti_kernel::initialize_layer_params(p);
  if (status != 0) return status;
  // The base refused a zero input, so the quotients are finite.
  p.x_rate = static_cast<uint32_t>(
      ceilf(static_cast<float>(m_desc[NPU_DATA_OUTPUT].x) / static_cast<float>(p.in_x)));
  p.y_rate = static_cast<uint32_t>(
      ceilf(static_cast<float>(m_desc[NPU_DATA_OUTPUT].y) / static_cast<float>(p.in_y)));
  if (p.x_rate == 0 || p.y_rate == 0) {
    npu_log::get_singleton()->print(2, "Warn! resize rate is 0 %d %d",
                                    static_cast<int32_t>(p.x_rate), static_cast<int32_t>(p.y_rate));
    // A rate is 0 when the output extent is 0. Both are then set to 1 and the set-up goes on,
    // which also keeps the later divisions by x_rate valid.
    p.x_rate = p.y_rate = 1;
  }
  p.out_x = p.x_rate * p.in_x;
  p.out_y = p.y_rate * p.in_y;
  p.data_desc[NPU_DATA_INPUT].tcm = NPU_TCM_0;
  p.data_desc[NPU_DATA_WEIGHT].tcm = NPU_TCM_1;
  p.cu_ni = p.num_macs;
  m_one_by_one = p.in_x == 1 && p.in_y == 1 && p.kx == 1 && p.ky == 1;
  return 0;
}

// With a 2x2 window, rates of 2 and one-byte weights, the shared table takes 4 * 2 * 2 = 16 bytes.
// The align-corners table depends on the tile: xout_slice 16 and y_check 4 make it 4 * 16 * 4 * 2
// = 512 bytes, so m_tiled must already hold the tile sizes. A 1x1 case needs one weight.
uint32_t npu_ti_kernel_resize::get_kernel_tiling_size(uint32_t) const {
  const ti_kernel_layer_param& p = m_layer;
  const uint64_t wb = p.data_desc[NPU_DATA_WEIGHT].tcm_bpv;
  if (m_one_by_one) return static_cast<uint32_t>(wb);
  const uint64_t k = uint64_t{p.kx} * p.ky;
  if (!m_align_corners) return tiled_math::sat32(k * p.x_rate * p.y_rate * wb);
  return tiled_math::sat32(k * m_tiled.xout_slice * m_tiled.y_check * p.y_rate * wb);
}

int32_t npu_ti_kernel_resize::setup_data_layout(npu_data_layout_descriptor* layouts) {
  const int32_t status = npu_ti_kernel::setup_data_layout(layouts);
  const ti_kernel_layer_param& p = m_layer;
  const ti_kernel_tiled_param& t = m_tiled;
  const uint32_t wd = p.data_desc[NPU_DATA_WEIGHT].ddr_bpv;
  npu_data_layout_descriptor w;
  // The first field is 1 for an x extent and 2 for a y extent. The window dimensions come first in
  // each of the three layouts.
  w.dims[0] = {1, p.kx, 0, 0};
  w.dims[1] = {2, p.ky, 0, 0};
  if (m_one_by_one) {
    w.num_dims = 2;
    w.header_size = (t.ni_slice - 1) * wd;
  } else if (m_align_corners) {
    w.num_dims = 6;
    w.dims[2] = {1, t.xout_slice, 0, 0};
    w.dims[3] = {2, p.y_rate * t.y_check, 0, 0};
    w.dims[4] = {2, t.yout_blocks, 0, 0};
    w.dims[5] = {1, t.xout_blocks, 0, 0};
    // pad is the unused tail of each tile's DMA block, in values. With k_dma_size 512 and 2 * 4 *
    // 2 * 2 * 12 = 384 values in use it is 128, and 2 by 3 tiles of one-byte weights add 768 bytes
    // to header_size. The arithmetic is signed because pad is a difference.
    const int64_t pad =
        int64_t{t.k_dma_size} - int64_t{p.y_rate} * t.y_check * p.kx * p.ky * t.xout_slice;
    w.header_size = tiled_math::sat32_s(int64_t{t.xout_blocks} * t.yout_blocks * pad * wd);
  } else {
    w.num_dims = 4;
    w.dims[2] = {1, p.x_rate, 0, 0};
    w.dims[3] = {2, p.y_rate, 0, 0};
  }
  store_data_layout(NPU_DATA_WEIGHT, w);
  return status;
}

int32_t npu_ti_kernel_resize::init_dma_input() {
  // The padding type is a member and not an argument, so it is set before the base builds the
  // input DMA.
  m_padding_type = m_align_corners ? NPU_PADDING_ZERO : NPU_PADDING_CUSTOM;
  return npu_ti_kernel::init_dma_input();
}

int32_t npu_ti_kernel_resize::init_dma_weight() {
  const ti_kernel_layer_param& p = m_layer;
  const ti_kernel_tiled_param& t = m_tiled;
  npu_data_descriptor_i& dd = m_layer.data_desc[NPU_DATA_WEIGHT];
  if (m_align_corners && !m_one_by_one) {
    npu_tiling_descriptor_i tiling;
    tiling.xin_slice = 1;
    tiling.yin_slice = 1;
    tiling.ni_slice = t.k_dma_size;
    tiling.x_blocks = 1;
    // The tiles of an ni block are laid out as consecutive y blocks, each k_dma_size values long,
    // in place of a true x and y walk.
    tiling.y_blocks = t.xout_blocks * t.yout_blocks;
    tiling.ni_blocks = t.ni_blocks;
    tiling.no_blocks = 1;
    return init_dma_input_cfg(NPU_DATA_WEIGHT, dd, NPU_DMA_SLIDE_DIR_2, NPU_DMA_SLIDE_DIR_1, tiling,
                              false, 3, false);
  }
  // The whole table is loaded once and read again for every tile.
  dd.enable_sync = 0;
  // The table has one window of weights for each pair of x and y phases, and its byte length is
  // rounded up to whole DMA words.
  const uint64_t count = m_one_by_one ? 1 : uint64_t{p.kx} * p.ky * p.x_rate * p.y_rate;
  return init_1d_dma(NPU_DATA_WEIGHT,
                     tiled_math::round_up(count * dd.ddr_bpv, npu_hw::DMA_WORD_SIZE), dd, 1);
}

int32_t npu_ti_kernel_resize::init_dma_bias() { return 0; }

int32_t npu_ti_kernel_resize::init_dma_output() {
  npu_tiling_descriptor_i tiling = output_tiling();
  if (m_one_by_one) {
    // A 1x1 input is written out row by row: y_rate 2, y_check 4 and 3 y blocks become 24 blocks
    // of one row. This matches the single-row sync count in init_cal_output_data_source.
    tiling.yout_slice = 1;
    tiling.y_blocks = m_layer.y_rate * m_tiled.y_check * m_tiled.yout_blocks;
  }
  return init_dma_output_cfg(m_layer.data_desc[NPU_DATA_OUTPUT], NPU_DMA_SLIDE_DIR_2,
                             NPU_DMA_SLIDE_DIR_1, tiling, false, 4);
}

int32_t npu_ti_kernel_resize::init_cal_input_data_source() {
  const ti_kernel_layer_param& p = m_layer;
  const ti_kernel_tiled_param& t = m_tiled;
  const bool z = m_one_by_one;
  const uint64_t bpv = p.data_desc[NPU_DATA_INPUT].tcm_bpv;
  const uint64_t a = tcm_alignment_of(NPU_DATA_INPUT);
  const uint64_t plane = uint64_t{t.xin_slice} * bpv * t.ni_slice * t.yin_blocks * t.yin_slice;
  // These are the positions of the kx and ky loops in the table below and must be changed along
  // with it.
  m_window_loop_x = 9;
  m_window_loop_y = 8;
  npu_cal_data_source s = source_of(CAL_SOURCE_IN0, NPU_DATA_INPUT);
  s.loop_count = 10;
  s.loops[0] = {t.ni_blocks, static_cast<uint32_t>(plane * t.xout_blocks % a)};
  s.loops[1] = {t.xout_blocks, static_cast<uint32_t>(plane % a)};
  s.loops[2] = {
      t.yout_blocks * (z ? p.y_rate : 1),
      z ? 0 : static_cast<uint32_t>(t.xin_slice * bpv * t.y_check * m_stride_y * t.ni_slice)};
  s.loops[3] = {t.y_check, static_cast<uint32_t>(t.ni_slice * bpv * m_stride_y * t.xin_slice)};
  // Stride 0 here and in loop 6 does the enlarging, as the same input is read again for each
  // phase. With x_rate 2 and xout_slice 8, loop 5 visits 4 input columns and loop 6 reads each
  // twice.
  s.loops[4] = {z ? 1 : p.y_rate, 0};
  s.loops[5] = {t.xout_slice / p.x_rate, static_cast<uint32_t>(t.ni_slice * bpv * m_stride_x)};
  s.loops[6] = {p.x_rate, 0};
  s.loops[7] = {t.ni_in_slice, static_cast<uint32_t>(p.cu_ni * bpv)};
  s.loops[8] = {p.ky, static_cast<uint32_t>(t.ni_slice * bpv * t.xin_slice * p.dilation_y)};
  s.loops[9] = {p.kx, static_cast<uint32_t>(t.ni_slice * bpv * p.dilation_x)};
  const uint32_t k = p.kx * p.ky;
  s.iter_cnt_max = s.iter_cnt_done_sync = k * t.xout_slice * t.ni_in_slice * t.yout_slice;
  const uint32_t rows = p.y_rate * t.y_check;
  // An intermediate check is needed only if the slice holds more rows than one group. For 8 rows
  // in a slice of 16, a 2x2 window, xout_slice 8 and one ni step, it comes at 8 * 4 * 8 = 256 of
  // 512 iterations.
  s.iter_cnt_check_sync = rows < t.yout_slice ? rows * k * t.xout_slice * t.ni_in_slice : 0;
  s.iter_reset_loop = 2;
  return configure_cal(CAL_CONFIG_DATA_SOURCE, &s);
}

int32_t npu_ti_kernel_resize::init_cal_weight_data_source() {
  const ti_kernel_layer_param& p = m_layer;
  const ti_kernel_tiled_param& t = m_tiled;
  const bool z = m_one_by_one;
  const uint64_t wb = p.data_desc[NPU_DATA_WEIGHT].tcm_bpv;
  const uint64_t a = tcm_alignment_of(NPU_DATA_WEIGHT);
  const uint64_t k = uint64_t{p.kx} * p.ky;
  // A 1x1 case has a single weight, so st turns its strides into 0.
  const auto st = [z](uint64_t v) { return z ? 0u : static_cast<uint32_t>(v); };
  npu_cal_data_source s = source_of(CAL_SOURCE_IN1, NPU_DATA_WEIGHT);
  s.loop_count = 10;
  const uint32_t xsteps = t.xout_slice / p.x_rate;
  if (!m_align_corners) {
    s.loops[0] = {t.ni_blocks, 0};
    s.loops[1] = {t.xout_blocks, 0};
    s.loops[2] = {t.yout_blocks * (z ? p.y_rate : 1), 0};
    s.loops[3] = {t.y_check, 0};
    // Moves on by one row of x phases, while loop 6 moves by one window: 8 and 4 bytes for a 2x2
    // window, x_rate 2 and one-byte weights. The tile loops and loop 5 keep stride 0, so the table
    // starts again for each input position.
    s.loops[4] = {z ? 1 : p.y_rate, st(k * p.x_rate * wb)};
    s.loops[5] = {xsteps, 0};
  } else {
    // Tables are spaced by the padded k_dma_size, not by the values in use, to match the blocks
    // that init_dma_weight transfers.
    const uint64_t block = uint64_t{t.k_dma_size} * wb;
    s.loops[0] = {t.ni_blocks, st(block * t.yout_blocks * t.xout_blocks % a)};
    s.loops[1] = {t.xout_blocks, st(block * t.yout_blocks % a)};
    s.loops[2] = {t.yout_blocks, st(block % a)};
    s.loops[3] = {t.y_check, st(k * p.y_rate * t.xout_slice * wb)};
    s.loops[4] = {p.y_rate, st(uint64_t{t.xout_slice} * k * wb)};
    s.loops[5] = {xsteps, st(k * p.x_rate * wb)};
  }
  s.loops[6] = {p.x_rate, st(k * wb)};
  // Weights do not depend on the channel, so each ni step reads the same window.
  s.loops[7] = {t.ni_in_slice, 0};
  s.loops[8] = {p.ky, st(p.kx * wb)};
  s.loops[9] = {p.kx, st(wb)};
  const uint32_t rows = p.y_rate * t.y_check;
  const uint32_t per = rows * t.ni_in_slice * static_cast<uint32_t>(k) * t.xout_slice;
  s.iter_cnt_max = per;
  // The shared table arrives in one load, so a single completion is enough; per-tile tables are
  // waited for tile by tile.
  s.iter_cnt_done_sync = m_align_corners ? per : 1;
  s.iter_cnt_check_sync = m_align_corners && rows < t.yout_slice ? per : 0;
  s.iter_reset_loop = 3;
  return configure_cal(CAL_CONFIG_DATA_SOURCE, &s);
}

int32_t npu_ti_kernel_resize::init_cal_bias_data_source() { return 0; }

int32_t npu_ti_kernel_resize::init_cal_output_data_source() {
  const ti_kernel_layer_param& p = m_layer;
  const ti_kernel_tiled_param& t = m_tiled;
  const uint64_t obpv = p.data_desc[NPU_DATA_OUTPUT].tcm_bpv;
  const uint64_t a = tcm_alignment_of(NPU_DATA_OUTPUT);
  const uint32_t rows = p.y_rate * t.y_check;
  const uint64_t row = uint64_t{t.ni_slice} * t.xout_slice * obpv;
  npu_cal_data_source s = source_of(CAL_SOURCE_OUT1, NPU_DATA_OUTPUT);
  s.loop_count = 5;
  if (!m_full_output_tiles) {
    // Here the strides cover a full column of ddr_yout rows. In the other branch the output cycles
    // through o_buf buffers of y_rate * y_check rows each, o_loops times.
    const uint64_t column = uint64_t{t.xout_slice} * obpv * t.ddr_yout * t.ni_slice;
    s.loops[0] = {t.ni_blocks, static_cast<uint32_t>(column * t.xout_blocks % a)};
    s.loops[1] = {t.xout_blocks, static_cast<uint32_t>(column % a)};
    s.loops[2] = {t.yout, static_cast<uint32_t>(row)};
    s.iter_reset_loop = 2;
  } else {
    s.loops[0] = {t.o_loops, 0};
    s.loops[1] = {t.o_buf, static_cast<uint32_t>(row * rows % a)};
    s.loops[2] = {rows, static_cast<uint32_t>(row)};
    s.iter_reset_loop = 7;
  }
  s.loops[3] = {t.xout_slice, static_cast<uint32_t>(t.ni_slice * obpv)};
  s.loops[4] = {t.ni_in_slice, static_cast<uint32_t>(p.cu_ni * obpv)};
  s.iter_cnt_max = s.iter_cnt_done_sync = t.xout_slice * t.ni_in_slice * (m_one_by_one ? 1 : rows);
  s.iter_cnt_check_sync = 0;
  return configure_cal(CAL_CONFIG_DATA_SOURCE, &s);
}

int32_t npu_ti_kernel_resize::init_cal_input_loader() {
  const npu_cal_data_loader l = cal_build::loader(0, CAL_LOAD_LDMCAST);
  return configure_cal(CAL_CONFIG_DATA_LOADER, &l);
}

int32_t npu_ti_kernel_resize::init_cal_weight_loader() {
  const npu_cal_data_loader l = cal_build::loader(
      1, m_layer.data_desc[NPU_DATA_WEIGHT].tcm_bpv == 2 ? CAL_LOAD_LDRPT16 : CAL_LOAD_LDRPT8);
  return configure_cal(CAL_CONFIG_DATA_LOADER, &l);
}

int32_t npu_ti_kernel_resize::init_cal_bias_loader() { return 0; }

int32_t npu_ti_kernel_resize::init_cal_data_operator() {
  npu_cal_data_operator op{};
  op.op_count = 2;
  // The first operation multiplies and the second accumulates. Neither names a bias source, in
  // line with the empty bias hooks.
  op.ops[0] = window_operation(CAL_KIND_MULT, CAL_SOURCE_IN1, CAL_SOURCE_NONE, 1, false);
  op.ops[1] = window_operation(CAL_KIND_MIAC, CAL_SOURCE_IN1, CAL_SOURCE_NONE, 0, true);
  return configure_cal(CAL_CONFIG_OPERATOR, &op);
}

int32_t npu_ti_kernel_resize::activation_shift(int32_t& shift) {
  shift = 0;
  return 0;
}

int32_t npu_ti_kernel_resize::init_cal_activation() {
  return build_activation(false, m_layer.cu_ni);
}

int32_t npu_ti_kernel_resize::check_constraint() {
  // This product becomes y_blocks in init_dma_weight, where it has to fit the DMA block count: 20
  // by 15 tiles need 300 blocks. It is formed in 64 bits so that it cannot wrap below the limit.
  // The other cases use a single linear load and are exempt.
  if (m_align_corners && !m_one_by_one &&
      uint64_t{m_tiled.xout_blocks} * m_tiled.yout_blocks > npu_hw::DMA_BLOCK_COUNT_LIMIT)
    return NPU_SECTION_VALUE;
  return 0;
}

// Has to be called before the table is sized, laid out or loaded, since each of those steps reads
// the flag; changing it later would leave them describing different tables.
int32_t npu_ti_kernel_resize::configure_align_corners(bool align) {
  m_align_corners = align;
  return 0;
}

int32_t npu_ti_kernel_resize::get_loop_order() const { return m_align_corners ? 5 : -1; }
