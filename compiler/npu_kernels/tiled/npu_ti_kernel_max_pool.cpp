/*
 * Turns the average pool kernel into a max pool by replacing the multiply-accumulate with maximum
 * operations that name no weight or bias source. The weight hooks become successful no-ops, while
 * the output data source, the bias hooks and the zero activation shift are still inherited from
 * the average pool.
 */
#include "npu_ti_kernel_max_pool.h"

#include "npu_cal_builders.h"

npu_ti_kernel_max_pool::npu_ti_kernel_max_pool(const std::string& name)
    : npu_ti_kernel_avg_pool(name, NPU_OP_MAX_POOL) {}

// Needs the input descriptor to be configured first. A maximum adds no scale of its own, so the
// input step is passed on unchanged.
int32_t npu_ti_kernel_max_pool::accumulator_info(int32_t& bits, float& scale) {
  if (!m_desc_configured[NPU_DATA_INPUT]) return NPU_SECTION_NO_LAYOUT;
  const npu_tensor_descriptor& in = m_desc[NPU_DATA_INPUT];
  scale = static_cast<float>(in.delta);
  bits = (in.quant == NPU_QUANT_FIXED8 || in.quant == NPU_QUANT_TF8) ? 16 : 32;
  return 0;
}

int32_t npu_ti_kernel_max_pool::initialize_layer_params(ti_kernel_layer_param& p) {
  if (p.initialized) return 0;
  const int32_t status = npu_ti_kernel::initialize_layer_params(p);
  // Only a successful first initialisation sets cu_ni; later calls return early and keep it.
  if (status == 0) p.cu_ni = p.num_macs;
  return status;
}

uint32_t npu_ti_kernel_max_pool::get_kernel_tiling_size(uint32_t) const { return 0; }

int32_t npu_ti_kernel_max_pool::setup_data_layout(npu_data_layout_descriptor* layouts) {
  // Calls the base class directly, because the average pool version would store a 32-byte weight
  // layout.
  return npu_ti_kernel::setup_data_layout(layouts);
}

int32_t npu_ti_kernel_max_pool::init_dma_weight() { return 0; }

int32_t npu_ti_kernel_max_pool::init_cal_weight_data_source() { return 0; }

int32_t npu_ti_kernel_max_pool::init_cal_input_loader() {
  const npu_cal_data_loader l = cal_build::loader(0, CAL_LOAD_LDMCAST);
  return configure_cal(CAL_CONFIG_DATA_LOADER, &l);
}

int32_t npu_ti_kernel_max_pool::init_cal_weight_loader() { return 0; }

int32_t npu_ti_kernel_max_pool::init_cal_data_operator() {
  npu_cal_data_operator op{};
  op.op_count = 2;
  op.ops[0] = window_operation(CAL_KIND_MAXL, CAL_SOURCE_NONE, CAL_SOURCE_NONE, 0, false);
  op.ops[1] = window_operation(CAL_KIND_MAXI, CAL_SOURCE_NONE, CAL_SOURCE_NONE, 0, true);
  return configure_cal(CAL_CONFIG_OPERATOR, &op);
}
