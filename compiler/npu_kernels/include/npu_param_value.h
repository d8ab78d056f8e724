#ifndef NPU_PARAM_VALUE_H
#define NPU_PARAM_VALUE_H

#include <cstddef>
#include <cstdint>

#include "npu_section_status.h"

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

// The pairs of one set, read in place; valid while the set lives unchanged.
class npu_param_value_range {
 public:
  npu_param_value_range(const npu_param_value* first, size_t count)
      : m_first(first), m_count(count) {}

  const npu_param_value* begin() const { return m_first; }
  const npu_param_value* end() const { return m_first + m_count; }
  const npu_param_value* data() const { return m_first; }
  size_t size() const { return m_count; }
  bool empty() const { return m_count == 0; }
  const npu_param_value& operator[](size_t i) const { return m_first[i]; }

 private:
  const npu_param_value* m_first;
  size_t m_count;
};

// One candidate tiling: parameter pairs in the order they are applied. The families give an id
// at most one value per set and list common ids only (15 pairs at most), so one slot per common
// id holds any set they list: the pairs live inline and listing a candidate never allocates.
class npu_param_value_set {
 public:
  static constexpr uint32_t CAPACITY = NPU_PARAM_COUNT;

  // NPU_SECTION_VALUE, the set unchanged, once it holds CAPACITY pairs.
  int32_t add_value(uint32_t id, uint32_t value) {
    if (m_count == CAPACITY) return NPU_SECTION_VALUE;
    m_values[m_count++] = {id, value};
    return NPU_SECTION_OK;
  }
  // The set becomes `pairs`, in order, whatever it held: each pair is stored straight into its
  // slot and the count written once, where add_value reads it again after every pair.
  template <typename... Pairs>
  void assign(const Pairs&... pairs) {
    static_assert(sizeof...(Pairs) <= CAPACITY, "one slot per common id");
    uint32_t i = 0;
    ((m_values[i++] = npu_param_value(pairs)), ...);
    m_count = sizeof...(Pairs);
  }
  void clear() { m_count = 0; }

  npu_param_value_range values() const { return {m_values, m_count}; }
  size_t size() const { return m_count; }

 private:
  uint32_t m_count = 0;
  // Every slot defined, so copying a set never reads an unwritten byte.
  npu_param_value m_values[CAPACITY] = {};
};

#endif
