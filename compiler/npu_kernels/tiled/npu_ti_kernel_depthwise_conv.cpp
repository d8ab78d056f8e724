/*
 * Sets up a tiled depthwise convolution, in which each output channel block reads its own stretch
 * of weights. Weights arrive by DMA one ni block at a time, the bias in a single transfer, and the
 * data sources then step through both in TCM. The flag m_mac16_enabled picks the loader opcodes
 * and operator kinds, and also decides whether biases are scaled and results shifted, so those
 * methods have to change together. Loop counts in x are in steps of mac_mode pixels, not single
 * pixels.
 */
#include "npu_ti_kernel_depthwise_conv.h"

#include <algorithm>
#include <limits>

#include "npu_cal_builders.h"
#include "npu_hw.h"
#include "tiled_math.h"

npu_ti_kernel_depthwise_conv::npu_ti_kernel_depthwise_conv(const std::string& name)
    : npu_ti_kernel(name, NPU_OP_DEPTHWISE) {}

int32_t npu_ti_kernel_depthwise_conv::get_op_info(npu_op_info& out) {
  const int32_t status = npu_ti_kernel::get_op_info(out);
  out.weight[2] = m_desc[NPU_DATA_WEIGHT].no;
  out.weight[3] = m_desc[NPU_DATA_WEIGHT].ni;
  const uint64_t dilation =
      (uint64_t{m_layer.dilation_x} << 24) | (uint64_t{m_layer.dilation_y} << 16);
  // Puts dilation_x in bits 56 to 63 and dilation_y in bits 48 to 55, leaving the bits set by the
  // base in place. Dilations of 2 and 2 add 0x0202000000000000. dilation_y has to stay below 256,
  // or it runs into the bits of dilation_x.
  out.quant_bits |= (dilation & 0xFFFFFFFFu) << 32;
  return status;
}

uint32_t npu_ti_kernel_depthwise_conv::get_kernel_tiling_size(uint32_t ni) const {
  // Widening the first factor makes the whole product 64-bit, so it cannot wrap before sat32
  // narrows it. A 3x3 kernel with ni 32 and one byte per value needs 288 bytes.
  return tiled_math::sat32(uint64_t{m_layer.kx} * ni * m_layer.ky *
                           m_layer.data_desc[NPU_DATA_WEIGHT].tcm_bpv);
}

int32_t npu_ti_kernel_depthwise_conv::init_dma_weight() {
  const ti_kernel_tiled_param& t = m_tiled;
  npu_tiling_descriptor_i tiling;
  tiling.xin_slice = 1;
  tiling.yin_slice = 1;
  // The kernel is flattened into the ni direction, so one DMA slice carries the full window for
  // one ni block: 3 * 64 * 3 = 576 values for a 3x3 kernel and ni_slice 64. That is why the x and
  // y extents are 1.
  tiling.ni_slice = m_layer.kx * t.ni_slice * m_layer.ky;
  tiling.x_blocks = 1;
  tiling.y_blocks = 1;
  tiling.ni_blocks = t.ni_blocks;
  tiling.no_blocks = 1;
  return init_dma_input_cfg(NPU_DATA_WEIGHT, m_layer.data_desc[NPU_DATA_WEIGHT],
                            NPU_DMA_SLIDE_DIR_2, NPU_DMA_SLIDE_DIR_1, tiling, false, 3, false);
}

int32_t npu_ti_kernel_depthwise_conv::init_dma_bias() {
  // A layer without bias succeeds here with no transfer; init_cal_bias_data_source makes the same
  // test, and the two must agree.
  if (m_layer.bias_size == 0) return 0;
  npu_data_descriptor_i& dd = m_layer.data_desc[NPU_DATA_BIAS];
  return init_1d_dma(NPU_DATA_BIAS, dd.tcm_bpv * m_layer.ni_padded, dd, 1);
}

int32_t npu_ti_kernel_depthwise_conv::init_cal_weight_data_source() {
  const ti_kernel_layer_param& p = m_layer;
  const ti_kernel_tiled_param& t = m_tiled;
  const uint32_t wb = p.data_desc[NPU_DATA_WEIGHT].tcm_bpv;
  // One step covers mac_mode output pixels and a partial step counts as a whole one: xout_slice 7
  // with mac_mode 2 gives 4.
  const uint32_t xs = static_cast<uint32_t>(tiled_math::ceil_div(t.xout_slice, p.mac_mode));
  npu_cal_data_source s = source_of(CAL_SOURCE_IN1, NPU_DATA_WEIGHT);
  s.loop_count = 7;
  // The remainder applies to the full product, since * and % group from the left. Loops 1 to 3
  // have stride 0 because the same weights serve each output position of the tile; only a new ni
  // block moves on to other weights.
  s.loops[0] = {t.ni_blocks, p.ky * p.kx * wb * t.ni_slice % tcm_alignment_of(NPU_DATA_WEIGHT)};
  s.loops[1] = {t.xout_blocks, 0};
  s.loops[2] = {t.yout, 0};
  s.loops[3] = {xs, 0};
  s.loops[4] = {t.ni_in_slice, 32 * wb};
  s.loops[5] = {p.ky, t.ni_slice * wb * p.kx};
  s.loops[6] = {p.kx, t.ni_slice * wb};
  s.iter_cnt_max = s.iter_cnt_done_sync =
      t.yout * (p.ky * p.kx * p.ni_padded / p.cu_ni) * xs * t.xout_blocks / t.ni_blocks;
  s.iter_cnt_check_sync = 0;
  s.iter_reset_loop = 7;
  return configure_cal(CAL_CONFIG_DATA_SOURCE, &s);
}

int32_t npu_ti_kernel_depthwise_conv::init_cal_bias_data_source() {
  if (m_layer.bias_size == 0) return 0;
  const ti_kernel_layer_param& p = m_layer;
  const ti_kernel_tiled_param& t = m_tiled;
  const uint32_t bb = p.data_desc[NPU_DATA_BIAS].tcm_bpv;
  const uint32_t xs = static_cast<uint32_t>(tiled_math::ceil_div(t.xout_slice, p.mac_mode));
  npu_cal_data_source s = source_of(CAL_SOURCE_IN2, NPU_DATA_BIAS);
  s.loop_count = 4;
  // Each ni block has its own biases, while the loops over rows and x steps have stride 0 and
  // reuse them.
  s.loops[0] = {t.ni_blocks, p.cu_ni * bb * t.ni_in_slice};
  s.loops[1] = {t.yout, 0};
  s.loops[2] = {xs * t.xout_blocks, 0};
  s.loops[3] = {t.ni_in_slice, p.cu_ni * bb};
  s.is_signed = 0;
  s.quant_type = NPU_QUANT_TF32;
  s.offset = 0;
  s.iter_reset_loop = 7;
  return configure_cal(CAL_CONFIG_DATA_SOURCE, &s);
}

int32_t npu_ti_kernel_depthwise_conv::init_cal_output_data_source() {
  const ti_kernel_layer_param& p = m_layer;
  const ti_kernel_tiled_param& t = m_tiled;
  const uint32_t obpv = p.data_desc[NPU_DATA_OUTPUT].tcm_bpv;
  const uint32_t m = p.mac_mode;
  const uint32_t xs = static_cast<uint32_t>(tiled_math::ceil_div(t.xout_slice, m));
  npu_cal_data_source s = source_of(CAL_SOURCE_OUT1, NPU_DATA_OUTPUT);
  s.loop_count = 5;
  s.loops[0] = {t.o_loops, 0};
  s.loops[1] = {t.o_buf, static_cast<uint32_t>(uint64_t{t.y_check} * obpv * t.xout_slice *
                                               t.ni_slice % tcm_alignment_of(NPU_DATA_OUTPUT))};
  s.loops[2] = {t.y_check, t.ni_slice * obpv * t.xout_slice};
  s.loops[3] = {xs, t.ni_slice * obpv * m};
  s.loops[4] = {t.ni_in_slice, p.cu_ni * obpv};
  // Done is signalled after one group of y_check rows, or after a single row when the input is
  // 1x1.
  s.iter_cnt_max = s.iter_cnt_done_sync = xs * t.ni_in_slice * (input_is_1x1() ? 1 : t.y_check);
  s.iter_cnt_check_sync = 0;
  s.iter_reset_loop = 7;
  return configure_cal(CAL_CONFIG_DATA_SOURCE, &s);
}

int32_t npu_ti_kernel_depthwise_conv::init_cal_weight_loader() {
  const uint32_t wb = m_layer.data_desc[NPU_DATA_WEIGHT].tcm_bpv;
  uint32_t opcode = CAL_LOAD_LDMCASTD;
  if (!m_mac16_enabled) {
    // Outside the 16-bit mode there is a repeating load only for one-byte and two-byte weights, so
    // another width is an error and nothing is configured.
    if (wb != 1 && wb != 2) return NPU_SECTION_NO_LAYOUT;
    opcode = wb == 1 ? CAL_LOAD_LDRPT8 : CAL_LOAD_LDRPT16;
  }
  const npu_cal_data_loader l = cal_build::loader(1, opcode);
  return configure_cal(CAL_CONFIG_DATA_LOADER, &l);
}

int32_t npu_ti_kernel_depthwise_conv::init_cal_bias_loader() {
  npu_cal_data_loader l =
      cal_build::loader(2, m_mac16_enabled                      ? CAL_LOAD_LDMCASTQ
                           : npu_hw::VERSION == NPU_VERSION_1_1 ? CAL_LOAD_LDRPT32
                                                                : CAL_LOAD_LD1024);
  l.entries[0].tag = 0;
  l.entries[0].predicate = window_predicate(false, 0);
  return configure_cal(CAL_CONFIG_DATA_LOADER, &l);
}

int32_t npu_ti_kernel_depthwise_conv::init_cal_data_operator() {
  npu_cal_data_operator op{};
  op.op_count = 2;
  op.ops[0] = window_operation(m_mac16_enabled ? CAL_KIND_MEAC : CAL_KIND_MEAR, CAL_SOURCE_IN1,
                               CAL_SOURCE_IN2, 1, false);
  op.ops[1] = window_operation(m_mac16_enabled ? CAL_KIND_MIAC : CAL_KIND_MIAR, CAL_SOURCE_IN1,
                               CAL_SOURCE_NONE, 0, true);
  return configure_cal(CAL_CONFIG_OPERATOR, &op);
}

// Outside the 16-bit mode the shift is log2 of num_macs, the same factor that customize_biases
// applies: 32 gives 5 and 16 gives 4. For another MAC count the call fails and leaves shift
// unwritten.
int32_t npu_ti_kernel_depthwise_conv::activation_shift(int32_t& shift) {
  if (m_mac16_enabled) {
    shift = 0;
    return 0;
  }
  if (m_layer.num_macs == 32) {
    shift = 5;
  } else if (m_layer.num_macs == 16) {
    shift = 4;
  } else {
    return NPU_SECTION_SELECTOR;
  }
  return 0;
}

int32_t npu_ti_kernel_depthwise_conv::customize_biases(int32_t* bias) {
  // The mode test comes first, so in the 16-bit mode a null pointer is accepted and the biases
  // stay as they are. Otherwise the array must hold ni_padded values, padding included.
  if (m_mac16_enabled) return 0;
  if (!bias) return NPU_SECTION_SELECTOR;
  tiled_math::scale_saturated(bias, m_layer.ni_padded, m_layer.num_macs);
  return 0;
}
