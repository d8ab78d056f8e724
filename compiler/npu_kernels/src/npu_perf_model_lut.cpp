#include "npu_perf_model_lut.h"

#include <new>

#include "npu_kernel.h"
#include "npu_log.h"

namespace {

// A folded key can hit the entry of another layer, and two kernel families share keys: the hit
// counts only when the entry's own op info (all but the reserved word) is the layer's.
bool same_layer(const npu_op_info& a, const npu_op_info& b) {
  return a.op == b.op && a.input[0] == b.input[0] && a.input[1] == b.input[1] &&
         a.input[2] == b.input[2] && a.output[0] == b.output[0] && a.output[1] == b.output[1] &&
         a.output[2] == b.output[2] && a.weight[0] == b.weight[0] && a.weight[1] == b.weight[1] &&
         a.weight[2] == b.weight[2] && a.weight[3] == b.weight[3] && a.stride[0] == b.stride[0] &&
         a.stride[1] == b.stride[1] && a.padding[0] == b.padding[0] &&
         a.padding[1] == b.padding[1] && a.quant_bits == b.quant_bits;
}

}  // namespace

npu_perf_model_lut::~npu_perf_model_lut() {
  delete m_builtin;
  delete m_local;
}

int32_t npu_perf_model_lut::init() {
  const int32_t status = npu_perf_model::init();
  if (status != 0) return status;
  delete m_builtin;
  m_builtin = new (std::nothrow) npu_hash_table();
  if (!m_builtin) return NPU_SECTION_SELECTOR;
  return m_builtin->init(false);
}

int32_t npu_perf_model_lut::enable_lut(uint32_t mode) {
  switch (mode) {
    case 0:
      m_use_builtin = true;
      m_use_local = true;
      return 0;
    case 1:
      m_use_builtin = true;
      m_use_local = false;
      return 0;
    case 2:
      m_use_builtin = false;
      m_use_local = true;
      return 0;
    case 3:
      m_use_builtin = false;
      m_use_local = false;
      return 0;
    default:
      npu_log::get_singleton()->print(3, "Invalid lut config: %d!", static_cast<int>(mode));
      return NPU_SECTION_SELECTOR;
  }
}

int32_t npu_perf_model_lut::update_local_lut(const npu_lut_param* records, uint32_t count) {
  delete m_local;
  m_local = new (std::nothrow) npu_hash_table();
  if (!m_local) return NPU_SECTION_SELECTOR;
  return m_local->setup_hashtable(records, count);
}

void npu_perf_model_lut::clear_local_lut() {
  delete m_local;
  m_local = nullptr;
}

const npu_cached_tiling* npu_perf_model_lut::lookup(const npu_hash_key& key) const {
  if (m_use_local && m_local && !m_local->empty()) {
    const npu_cached_tiling* hit = m_local->get_value(key);
    if (hit) return hit;
  }
  if (m_use_builtin && m_builtin) return m_builtin->get_value(key);
  return nullptr;
}

int32_t npu_perf_model_lut::run(bool flag, int32_t index) {
  if (m_kernels.empty()) return NPU_SECTION_SELECTOR;
  npu_kernel& first = *m_kernels[0];
  const bool xtiling = first.xtiling_enabled();
  npu_op_info info = {};
  if (index >= 0 || (!m_use_builtin && !m_use_local) || first.get_op_info(info) != 0)
    return npu_perf_model::run(flag, index);
  info.padding[2] = 0;
  const npu_cached_tiling* hit = lookup(npu_hash_key(info));
  if (hit && !same_layer(hit->info, info)) hit = nullptr;
  if (hit && !xtiling) {
    // An entry without x slice cannot divide the output width.
    const uint32_t width = info.output[0], slice = hit->values[NPU_PARAM_XOUT_SLICE];
    if (width > slice && (slice == 0 || width % slice != 0))
      return npu_perf_model::run(flag, index);
  }
  size_t k = 0;
  if (hit) {
    while (k < m_kernels.size() && m_kernels[k]->get_implementation_id() != hit->impl_id) ++k;
  }
  if (!hit || k == m_kernels.size()) {
    npu_log::get_singleton()->print(3, "%s lut miss!", first.get_name());
    return npu_perf_model::run(flag, index);
  }
  npu_kernel& kernel = *m_kernels[k];
  uint32_t saved[NPU_PARAM_COUNT];
  npu_perf_result result;
  result.kernel = &kernel;
  for (uint32_t j = 0; j < NPU_PARAM_COUNT; ++j) {
    saved[j] = kernel.get_param(j);
    kernel.set_param(j, hit->values[j]);
    result.params.push_back({j, hit->values[j]});
  }
  if (kernel.initialize(false) != 0) {
    // Candidate sets do not name every id: without the old values they would inherit the row's.
    for (uint32_t j = 0; j < NPU_PARAM_COUNT; ++j) kernel.set_param(j, saved[j]);
    npu_log::get_singleton()->print(1, "cached data invalid");
    return npu_perf_model::run(flag, index);
  }
  result.perf = kernel.get_perf(m_mem_model);
  try {
    m_results[k]->add_result(std::move(result));
  } catch (const std::bad_alloc&) {
    return NPU_SECTION_SELECTOR;
  }
  return 0;
}
