// Section set-up that npu_ti_kernel shares with its pooling, resize and depthwise kernels.
#include <new>

#include "npu_cal_activation_setup.h"
#include "npu_cal_builders.h"
#include "npu_cal_section.h"
#include "npu_hw.h"
#include "npu_log.h"
#include "npu_ti_kernel.h"
#include "tiled_math.h"

namespace {

// Builds one layout dimension with its third field fixed at 0, so padding can only be asked for
// after the data, and is 0 unless a caller passes it.
npu_data_layout_dim dim(uint32_t kind, uint32_t size, uint32_t pad_after = 0) {
  return {kind, size, 0, pad_after};
}

// Hands the status back unchanged, so a call can be wrapped in place and its result still tested.
// The format needs exactly one %d, as the status is its only argument; a status of 0 prints
// nothing.
int32_t logged(int32_t status, const char* format) {
  if (status != 0) npu_log::get_singleton()->print(1, format, status);
  return status;
}

}  // namespace

// Every candidate stores these layouts: in place, so the ones that match the candidate before
// cost a comparison only. The input, weight and bias layouts are the layer's own: they are
// stored again only when a figure of theirs changed or another store went over them.
int32_t npu_ti_kernel::setup_data_layout(npu_data_layout_descriptor*) {
  const ti_kernel_layer_param& p = m_layer;
  const ti_kernel_tiled_param& t = m_tiled;
  // The product is formed before the division, so only the total over all blocks is rounded down,
  // not each slice.
  const uint32_t blocks = t.ni_blocks * t.ni_slice / npu_hw::NUM_CUS;
  const bool input_configured = m_layout_configured[NPU_DATA_INPUT];
  // The key of the kept layouts: every figure the three stores below read has to be in it. A
  // figure used there but left out here would let a stale layout pass as kept when only that
  // figure changed.
  const layer_layouts now = {input_configured ? 1u : 0u,
                             blocks,
                             p.in_x,
                             p.in_y,
                             t.ni_slice,
                             p.kx,
                             p.ky,
                             t.ni_blocks,
                             p.ni_padded};
  // Equal figures are not enough, because another store may have replaced a layout since. A
  // configured input is exempt from that test, as it is not written here.
  const bool kept = m_layer_layouts_kept && now.same_as(m_layer_layouts) &&
                    (input_configured || layout_in_place(NPU_DATA_INPUT)) &&
                    layout_in_place(NPU_DATA_WEIGHT) && layout_in_place(NPU_DATA_BIAS);
  if (!kept) {
    if (!input_configured)
      store_data_layout(NPU_DATA_INPUT,
                        {dim(3, 32), dim(1, p.in_x), dim(3, blocks), dim(2, p.in_y)});
    store_data_layout(NPU_DATA_WEIGHT,
                      {dim(4, t.ni_slice), dim(1, p.kx), dim(2, p.ky), dim(4, t.ni_blocks)});
    store_data_layout(NPU_DATA_BIAS, {dim(4, p.ni_padded)});
    m_layer_layouts = now;
    m_layer_layouts_kept = true;
  }
  if (!m_layout_configured[NPU_DATA_OUTPUT]) {
    // Output rows are counted in steps of this size, the same product output_tiling uses as its
    // yout_slice; the two have to stay equal.
    const uint32_t step = p.y_rate * t.y_check;
    // The columns the tiles cover beyond the real width: 3 blocks of 16 cover 48, so an out_x of
    // 40 gives 8. The 64-bit signed difference lets a negative result become 0 instead of
    // wrapping.
    const uint32_t x_pad = tiled_math::sat32_s(int64_t{t.xout_blocks} * t.xout_slice - p.out_x);
    // With y_rate 2 and y_check 4 the step is 8, so a ddr_yout of 30 rounds up to 32 and an out_y
    // of 30 gets 2 rows of padding.
    const uint32_t y_pad =
        tiled_math::sat32_s(int64_t{tiled_math::round_up(t.ddr_yout, step)} - p.out_y);
    // The output's paddings change with nearly every candidate, its dimensions' kinds never:
    // while the layout is still the one stored below, its sizes are written over it, which
    // leaves the bytes the store would.
    npu_data_layout_descriptor& l = m_layout[NPU_DATA_OUTPUT];
    if (m_output_layout_stored && m_output_layout_configuration == configuration() &&
        layout_in_place(NPU_DATA_OUTPUT) && !m_desc[NPU_DATA_OUTPUT].compressed &&
        l.num_dims == 4) {
      // The indices follow the order of the store in the other branch. Dimension 0 is a constant
      // 32 there, so it needs no rewriting.
      l.dims[1].size = p.out_x;
      l.dims[1].pad_after = x_pad;
      l.dims[2].size = blocks;
      l.dims[3].size = p.out_y;
      l.dims[3].pad_after = y_pad;
    } else {
      // Lets the next candidate take the short path above, for as long as configuration() returns
      // the same value.
      m_output_layout_stored = true;
      m_output_layout_configuration = configuration();
      store_data_layout(NPU_DATA_OUTPUT, {dim(3, 32), dim(1, p.out_x, x_pad), dim(3, blocks),
                                          dim(2, p.out_y, y_pad)});
    }
  }
  return 0;
}

// ---- DMA -------------------------------------------------------------------------------------

int32_t npu_ti_kernel::init_dma() {
  // The first failing step ends the chain: its status is logged and returned, and the later ports
  // are not set up.
  int32_t status = logged(init_dma_input(), "Error: init_dma_input return %d");
  if (status == 0) status = logged(init_dma_weight(), "Error: init_dma_weight return %d");
  if (status == 0) status = logged(init_dma_bias(), "Error: init_dma_bias return %d");
  if (status == 0) status = logged(init_dma_output(), "Error: init_dma_output return %d");
  return status;
}

int32_t npu_ti_kernel::init_dma_input() {
  const ti_kernel_tiled_param& t = m_tiled;
  npu_tiling_descriptor_i tiling;
  tiling.xin_slice = t.xin_slice;
  tiling.yin_slice = t.yin_slice;
  tiling.xout_slice = t.xout_slice;
  tiling.yout_slice = t.yout_slice;
  tiling.ni_slice = t.ni_slice;
  // Input and output share the count of blocks in x, while in y the input has a count of its own.
  tiling.x_blocks = t.xout_blocks;
  tiling.y_blocks = t.yin_blocks;
  tiling.ni_blocks = t.ni_blocks;
  tiling.no_blocks = 1;
  tiling.num_cus = npu_hw::NUM_CUS;
  // Reads the input layout, so that has to be in place before this runs. The one setup_data_layout
  // stores has four dimensions and gives 4 levels.
  const uint32_t levels = m_layout[NPU_DATA_INPUT].num_dims == 3 ? 3 : 4;
  return init_dma_input_cfg(NPU_DATA_INPUT, m_layer.data_desc[NPU_DATA_INPUT], NPU_DMA_SLIDE_DIR_2,
                            NPU_DMA_SLIDE_DIR_1, tiling, true, levels, false);
}

// Differs from the input's tiling in y: a slice is the rows between two sync checks, not the whole
// tile. With y_rate 1, yout_slice 8 and y_check 2, the output moves 2 rows at a time.
npu_tiling_descriptor_i npu_ti_kernel::output_tiling() const {
  const ti_kernel_tiled_param& t = m_tiled;
  npu_tiling_descriptor_i tiling;
  tiling.xin_slice = t.xin_slice;
  tiling.yin_slice = t.yin_slice;
  tiling.xout_slice = t.xout_slice;
  tiling.yout_slice = m_layer.y_rate * t.y_check;
  tiling.ni_slice = t.ni_slice;
  tiling.x_blocks = t.xout_blocks;
  tiling.y_blocks = t.yout_blocks;
  tiling.ni_blocks = t.ni_blocks;
  tiling.no_blocks = 1;
  tiling.num_cus = npu_hw::NUM_CUS;
  return tiling;
}

int32_t npu_ti_kernel::init_dma_output() {
  npu_tiling_descriptor_i tiling = output_tiling();
  return init_dma_output_cfg(m_layer.data_desc[NPU_DATA_OUTPUT], NPU_DMA_SLIDE_DIR_2,
                             NPU_DMA_SLIDE_DIR_1, tiling, false, 4);
}

// ---- compute array ---------------------------------------------------------------------------

int32_t npu_ti_kernel::configure_cal(npu_cal_configure_type type, const void* record) {
  // The section copies the record, so callers can pass the address of a local. Without a section
  // the answer is NPU_SECTION_VALUE.
  npu_cal_section* cal = cal_section();
  return cal ? cal->configure(type, record) : NPU_SECTION_VALUE;
}

// The section has to exist first, since each later step configures it and would fail without it.
// The steps then run from sources to store and stop at the first error.
int32_t npu_ti_kernel::init_cal() {
  if (!make_cal_section()) return NPU_SECTION_SELECTOR;
  int32_t status = init_cal_data_source();
  if (status == 0) status = logged(init_cal_data_loader(), "Error: init_cal_data_loader return %d");
  if (status == 0) status = logged(init_cal_data_operator(), "Error: init_cal_operator return %d");
  if (status == 0) status = logged(init_cal_activation(), "Error: init_cal_activation return %d");
  if (status == 0) status = logged(init_cal_data_store(), "Error: init_cal_data_store return %d");
  return status;
}

int32_t npu_ti_kernel::init_cal_data_source() {
  int32_t status = logged(init_cal_input_data_source(), "Error: cal_input_data_source return %d");
  if (status == 0)
    status = logged(init_cal_weight_data_source(), "Error: cal_weight_data_source return %d");
  if (status == 0)
    status = logged(init_cal_bias_data_source(), "Error: cal_bias_data_source return %d");
  if (status == 0)
    status = logged(init_cal_output_data_source(), "Error: cal_output_data_source return %d");
  return status;
}

npu_cal_data_source npu_ti_kernel::source_of(npu_cal_source_type id, npu_data_type port) const {
  // Every stream reads values with the layer's signedness (its input's), and the quantisation and
  // offset of its own port.
  const npu_tensor_descriptor& td = m_desc[port];
  return cal_build::source(id, m_layer.data_desc[port], td.quant, td.offset, m_layer.is_signed);
}

int32_t npu_ti_kernel::init_cal_input_data_source() {
  const ti_kernel_layer_param& p = m_layer;
  const ti_kernel_tiled_param& t = m_tiled;
  const uint32_t bpv = p.data_desc[NPU_DATA_INPUT].tcm_bpv;
  const uint32_t a = tcm_alignment_of(NPU_DATA_INPUT);
  // Bytes of one input tile, in 64 bits so that the products with the block counts below cannot
  // wrap before the modulo is taken.
  const uint64_t tile = uint64_t{t.ni_slice} * t.xin_slice * t.yin_slice * bpv;
  const uint32_t mode = p.mac_mode;
  // Output columns are handled mac_mode at a time and a partial group takes a full step: 10
  // columns with mode 4 need 3.
  const uint32_t xs = static_cast<uint32_t>(tiled_math::ceil_div(t.xout_slice, mode));
  npu_cal_data_source s = source_of(CAL_SOURCE_IN0, NPU_DATA_INPUT);
  s.loop_count = 7;
  // The two outer strides keep only the remainder by the port's TCM alignment. With tile 1536,
  // yin_blocks 2, xout_blocks 3 and alignment 4096, loop 1 steps by 3072 and loop 0 by 9216 % 4096
  // = 1024.
  s.loops[0] = {t.ni_blocks, static_cast<uint32_t>(t.yin_blocks * tile * t.xout_blocks % a)};
  s.loops[1] = {t.xout_blocks, static_cast<uint32_t>(t.yin_blocks * tile % a)};
  s.loops[2] = {t.yout, t.xin_slice * bpv * m_stride_y * 32};
  s.loops[3] = {xs, 32 * bpv * mode * m_stride_x};
  s.loops[4] = {t.ni_in_slice, p.cu_ni * bpv};
  // The two innermost loops walk the kernel window, rows outside columns, with the dilation
  // widening each step.
  s.loops[5] = {p.ky, t.xin_slice * bpv * p.dilation_y * t.ni_slice};
  s.loops[6] = {p.kx, t.ni_slice * bpv * p.dilation_x};
  // The product of the counts of loops 3 to 6, so it has to follow any change to them. A 3x3
  // kernel with xs 4 and ni_in_slice 2 gives 72 iterations per output row.
  const uint32_t per_row = p.kx * p.ky * xs * t.ni_in_slice;
  s.iter_cnt_max = s.iter_cnt_done_sync = per_row * t.yout_slice;
  // At 72 per row, a yout_slice of 8 makes the tile 576 iterations and a y_check of 2 puts a check
  // at 144. When y_check covers the whole tile the count is 0.
  s.iter_cnt_check_sync = t.y_check < t.yout_slice ? per_row * t.y_check : 0;
  // Loop 2 steps over output rows, the level at which per_row is counted.
  s.iter_reset_loop = 2;
  return configure_cal(CAL_CONFIG_DATA_SOURCE, &s);
}

int32_t npu_ti_kernel::init_cal_data_loader() {
  // All three loaders run even if one fails. The combined value is nonzero on failure but may
  // match no single status: -4 | -1 is -1.
  return init_cal_input_loader() | init_cal_weight_loader() | init_cal_bias_loader();
}

int32_t npu_ti_kernel::init_cal_input_loader() {
  const uint32_t bpv = m_layer.data_desc[NPU_DATA_INPUT].tcm_bpv;
  uint32_t opcode = CAL_LOAD_LD1024;
  // Without mac16 the opcode depends on the value width, and a width other than 1 or 2 bytes is
  // refused before anything is configured.
  if (!m_mac16_enabled) {
    if (bpv != 1 && bpv != 2) return NPU_SECTION_NO_LAYOUT;
    opcode = bpv == 1 ? CAL_LOAD_LDRPT8 : CAL_LOAD_LDRPT16;
  }
  const npu_cal_data_loader l = cal_build::loader(0, opcode);
  return configure_cal(CAL_CONFIG_DATA_LOADER, &l);
}

npu_cal_ins_predicate npu_ti_kernel::window_predicate(bool neg, uint32_t condition) const {
  return cal_build::window(m_window_loop_y, m_window_loop_x, neg, condition);
}

// The later flag becomes the predicate's neg, so two calls that differ only in it describe the
// same operation under opposite settings of that flag.
npu_cal_operation npu_ti_kernel::window_operation(uint32_t kind, int32_t src_b, int32_t src_c,
                                                  uint8_t op_c_intlv, bool later) const {
  return cal_operation(0, kind, CAL_SOURCE_IN0, src_b, src_c, op_c_intlv, true,
                       window_predicate(later, 0));
}

int32_t npu_ti_kernel::build_activation(bool lut, uint32_t valid_count) {
  const int32_t kind = get_cal_activation_type();
  int32_t shift = 0;
  // Asked for before the record is built, so a failing shift leaves the section unconfigured. The
  // lookup-table branch does not use the shift.
  const int32_t status = activation_shift(shift);
  if (status != 0) return status;
  npu_cal_activation a = cal_build::activation(CAL_SOURCE_OUT1, static_cast<uint32_t>(kind),
                                               window_predicate(false, 1), CAL_SOURCE_NONE);
  npu_cal_activation_entry& e = a.entries[0];
  // The parameters are a union, so just one branch may fill them. A table activation takes the
  // first only if the caller allows it through lut; otherwise it gets the plain parameters.
  if (lut && kind == CAL_ACT_LUT) {
    npu_cal_activation_setup::fill_lut(m_activation.cubic, 1, 32, m_layer.is_signed, e.params.lut);
    e.params.lut.rnd2_mode = rounding_mode();
  } else {
    npu_cal_activation_setup::fill_nl(m_activation, 1,
                                      static_cast<uint32_t>(shift) + m_activation.k, valid_count,
                                      m_layer.is_signed, e.params.nl);
  }
  return configure_cal(CAL_CONFIG_ACTIVATION, &a) | status;
}

int32_t npu_ti_kernel::init_cal_activation() {
  return build_activation(true, m_layer.cu_ni * m_layer.mac_mode);
}

int32_t npu_ti_kernel::init_cal_data_store() {
  npu_cal_data_store s{};
  s.store_id = CAL_SOURCE_OUT1;
  s.opcode = CAL_STORE_STWORD;  // built as st128
  // Bytes produced per step over the store width, so the figure doubles when output values go from
  // one byte to two.
  s.op_imm = m_layer.cu_ni * m_layer.mac_mode * m_layer.data_desc[NPU_DATA_OUTPUT].tcm_bpv /
             npu_hw::STORE_WIDE_SIZE_IN_BYTE;
  int32_t status = configure_cal(CAL_CONFIG_DATA_STORE, &s);
  npu_cal_section* cal = cal_section();
  // Has to name the same stream as store_id above and the activation record. It runs even if the
  // store was refused, and either failure shows in the result.
  status |= cal ? cal->set_final_data_dest(CAL_DEST_OUT1) : NPU_SECTION_VALUE;
  return status;
}

// Accepts every tiling by default; a kernel with limits of its own overrides it.
int32_t npu_ti_kernel::check_constraint() { return 0; }
