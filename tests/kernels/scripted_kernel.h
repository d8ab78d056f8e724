#ifndef TESTS_KERNELS_SCRIPTED_KERNEL_H
#define TESTS_KERNELS_SCRIPTED_KERNEL_H

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "npu_kernel.h"
#include "npu_section_status.h"

// Test-double kernel family: scripted parameter space, candidate checks, costs and section
// statuses. Records the order of the build steps it is asked for.
class scripted_kernel : public npu_kernel {
 public:
  scripted_kernel(const std::string& name, npu_op_type op, int32_t impl_id = -1)
      : npu_kernel(name, op) {
    m_implementation_id = impl_id;
  }

  // Checks a candidate in initialize(false); 0 accepts it.
  std::function<int32_t(const scripted_kernel&)> check;
  // Cost of the current parameters.
  std::function<npu_perf_data(const scripted_kernel&)> cost;
  // Bodies of the build steps; absent ones return 0.
  std::function<int32_t(scripted_kernel&)> on_dma, on_cal;
  int32_t cpc_status = 0;
  int32_t pad_bottom[2] = {0, 0};  // horizontal, vertical
  std::vector<std::string> steps;
  int light_calls = 0;

  void add_set(std::initializer_list<npu_param_value> pairs) {
    npu_param_value_set set;
    for (const npu_param_value& p : pairs) set.add_value(p.id, p.value);
    m_param_space.push_back(set);
  }
  void add_set(const npu_param_value_set& set) { m_param_space.push_back(set); }
  void set_geometry(uint32_t px, uint32_t py, uint32_t sx, uint32_t sy) {
    m_padding_x = px;
    m_padding_y = py;
    m_stride_x = sx;
    m_stride_y = sy;
  }
  void set_padding_type(uint32_t type) { m_padding_type = type; }
  bool initialized() const { return m_initialized; }
  bool layout_configured(npu_data_type port) const { return m_layout_configured[port]; }
  using npu_kernel::params_stale;
  using npu_kernel::store_data_layout;

  int32_t initialize(bool full) override {
    if (!full) {
      ++light_calls;
      if (check) {
        const int32_t status = check(*this);
        if (status != 0) return status;
      }
    }
    return npu_kernel::initialize(full);
  }
  const npu_perf_data& get_perf(npu_mem_model& model) override {
    if (cost) m_perf = cost(*this);
    return npu_kernel::get_perf(model);
  }
  int32_t accumulator_info(int32_t& bits, float& scale) override {
    bits = 32;
    scale = 1.0f;
    return NPU_SECTION_OK;
  }
  int32_t init_dma() override {
    steps.push_back("dma");
    return on_dma ? on_dma(*this) : 0;
  }
  int32_t init_cal() override {
    steps.push_back("cal");
    return on_cal ? on_cal(*this) : 0;
  }
  int32_t get_pad_bottom(npu_data_type, bool horizontal) override {
    return pad_bottom[horizontal ? 0 : 1];
  }
  // Hands the kernel a compute-array section of its own.
  void adopt_cal(npu_section* cal) {
    delete m_cal;
    m_cal = cal;
  }
  int32_t init_cpc() override {
    steps.push_back("cpc");
    return cpc_status != 0 ? cpc_status : npu_kernel::init_cpc();
  }
};

// A port descriptor with the fields the tests vary.
inline npu_tensor_descriptor port_desc(uint32_t x, uint32_t y, uint32_t ni, uint32_t no,
                                       npu_quantization_type quant, int32_t offset = 0) {
  npu_tensor_descriptor d;
  d.x = x;
  d.y = y;
  d.ni = ni;
  d.no = no;
  d.quant = quant;
  d.offset = offset;
  return d;
}

#endif
