#ifndef NPU_PARAM_VALUE_H
#define NPU_PARAM_VALUE_H

#include <cstddef>
#include <cstdint>
#include <vector>

// Tiling parameter ids; a kernel's map holds 0 to 16, unset ones as NPU_PARAM_UNSET. Ids 14 to 16
// have no common name: the kernel families give them their meaning.
enum npu_param_id : uint32_t {
  NPU_PARAM_XOUT_SLICE = 0,
  NPU_PARAM_YOUT_SLICE = 1,
  NPU_PARAM_NO_SLICE = 2,
  NPU_PARAM_NI_SLICE = 3,
  NPU_PARAM_KX_SLICE = 4,
  NPU_PARAM_KY_SLICE = 5,
  NPU_PARAM_I_BUF = 6,
  NPU_PARAM_K_BUF = 7,
  NPU_PARAM_O_BUF = 8,
  NPU_PARAM_NUM_MACS = 9,
  NPU_PARAM_YIN_BLOCK = 10,
  NPU_PARAM_YCHECK = 11,
  NPU_PARAM_YOUT = 12,
  NPU_PARAM_YOUT_DDR = 13,
  NPU_PARAM_COUNT = 17,
};

constexpr uint32_t NPU_PARAM_UNSET = 0xFFFFFFFFu;

// One tiling parameter.
struct npu_param_value {
  uint32_t id;
  uint32_t value;
};

// One candidate tiling: parameter pairs in the order they are applied.
class npu_param_value_set {
 public:
  void add_value(uint32_t id, uint32_t value) { m_values.push_back({id, value}); }
  void clear() { m_values.clear(); }

  const std::vector<npu_param_value>& values() const { return m_values; }
  size_t size() const { return m_values.size(); }

 private:
  std::vector<npu_param_value> m_values;
};

#endif
