/*
 * Builds the weight, output and operator set-up for average pooling on top of the shared tiled
 * kernel. Pooling is run as a multiply-accumulate of the input window against one 32-byte weight
 * block, which customize_weights fills, init_dma_weight brings in once and the weight data source
 * then reads again for the whole layer. The bias hooks return success without configuring
 * anything.
 */
#include "npu_ti_kernel_avg_pool.h"

#include "npu_cal_builders.h"
#include "npu_hw.h"
#include "tiled_math.h"

npu_ti_kernel_avg_pool::npu_ti_kernel_avg_pool(const std::string& name, npu_op_type op)
    : npu_ti_kernel(name, op) {}

uint32_t npu_ti_kernel_avg_pool::get_kernel_tiling_size(uint32_t) const { return 32; }

// The weight layout is stored even when the base call fails; the base status is still what the
// caller gets. The 32 here has to agree with get_kernel_tiling_size and with the length given to
// init_1d_dma.
int32_t npu_ti_kernel_avg_pool::setup_data_layout(npu_data_layout_descriptor* layouts) {
  const int32_t status = npu_ti_kernel::setup_data_layout(layouts);
  npu_data_layout_descriptor w;
  w.num_dims = 1;
  w.dims[0] = {1, 32, 0, 0};
  store_data_layout(NPU_DATA_WEIGHT, w);
  return status;
}

int32_t npu_ti_kernel_avg_pool::init_dma_weight() {
  return init_1d_dma(NPU_DATA_WEIGHT, 32, m_layer.data_desc[NPU_DATA_WEIGHT], 1);
}

int32_t npu_ti_kernel_avg_pool::init_dma_bias() { return 0; }

int32_t npu_ti_kernel_avg_pool::init_cal_weight_data_source() {
  const ti_kernel_layer_param& p = m_layer;
  const ti_kernel_tiled_param& t = m_tiled;
  npu_cal_data_source s = source_of(CAL_SOURCE_IN1, NPU_DATA_WEIGHT);
  s.loop_count = 4;
  const uint32_t groups = static_cast<uint32_t>(tiled_math::ceil_div(p.ni_padded, p.cu_ni));
  // Stride 0 in the four loops keeps the read on the same block, so only the counts matter. With
  // ni_padded 64, cu_ni 32 and a 3x3 window, iter_cnt_max takes 9 * 64 / 32 = 18 reads per output
  // position.
  s.loops[0] = {groups * t.xout_slice, 0};
  s.loops[1] = {t.xout_blocks, 0};
  s.loops[2] = {t.yout, 0};
  s.loops[3] = {p.ky * p.kx, 0};
  s.iter_cnt_max = t.yout * (p.ky * p.kx * p.ni_padded / p.cu_ni) * t.xout_slice * t.xout_blocks;
  s.iter_cnt_done_sync = 1;
  s.iter_cnt_check_sync = 0;
  s.iter_reset_loop = 7;
  return configure_cal(CAL_CONFIG_DATA_SOURCE, &s);
}

int32_t npu_ti_kernel_avg_pool::init_cal_bias_data_source() { return 0; }

int32_t npu_ti_kernel_avg_pool::init_cal_output_data_source() {
  const ti_kernel_tiled_param& t = m_tiled;
  const uint32_t obpv = m_layer.data_desc[NPU_DATA_OUTPUT].tcm_bpv;
  const uint64_t a = tcm_alignment_of(NPU_DATA_OUTPUT);
  const uint64_t column = uint64_t{t.xout_slice} * obpv * t.ddr_yout * t.ni_slice;
  npu_cal_data_source s = source_of(CAL_SOURCE_OUT1, NPU_DATA_OUTPUT);
  s.loop_count = 5;
  // The outer strides are only the remainder modulo the TCM alignment. A column of 8 * 1 * 16 * 32
  // = 4096 bytes gives 0 if the alignment is 4096.
  s.loops[0] = {t.ni_blocks, static_cast<uint32_t>(column * t.xout_blocks % a)};
  s.loops[1] = {t.xout_blocks, static_cast<uint32_t>(column % a)};
  s.loops[2] = {t.yout, t.ni_slice * obpv * t.xout_slice};
  s.loops[3] = {t.xout_slice, t.ni_slice * obpv};
  s.loops[4] = {t.ni_in_slice, m_layer.cu_ni * obpv};
  s.iter_cnt_max = s.iter_cnt_done_sync =
      t.xout_slice * t.ni_in_slice * (input_is_1x1() ? 1 : t.y_check);
  s.iter_cnt_check_sync = 0;
  s.iter_reset_loop = 2;
  return configure_cal(CAL_CONFIG_DATA_SOURCE, &s);
}

int32_t npu_ti_kernel_avg_pool::init_cal_weight_loader() {
  const npu_cal_data_loader l = cal_build::loader(1, CAL_LOAD_LDMCAST);
  return configure_cal(CAL_CONFIG_DATA_LOADER, &l);
}

int32_t npu_ti_kernel_avg_pool::init_cal_bias_loader() { return 0; }

int32_t npu_ti_kernel_avg_pool::init_cal_data_operator() {
  npu_cal_data_operator op{};
  op.op_count = 2;
  op.ops[0] = window_operation(CAL_KIND_MAR, CAL_SOURCE_IN1, CAL_SOURCE_IN2, 1, false);
  op.ops[1] = window_operation(CAL_KIND_MIAR, CAL_SOURCE_IN1, CAL_SOURCE_NONE, 0, true);
  return configure_cal(CAL_CONFIG_OPERATOR, &op);
}

int32_t npu_ti_kernel_avg_pool::activation_shift(int32_t& shift) {
  shift = 0;
  return 0;
}

int32_t npu_ti_kernel_avg_pool::customize_weights(uint8_t* w) {
  // The buffer must hold at least cu_ni bytes; a null one is refused before anything is written.
  if (!w) return NPU_SECTION_SELECTOR;
  w[0] = 1;
  for (uint32_t i = 1; i < m_layer.cu_ni; ++i) w[i] = 0;
  return 0;
}
