#ifndef NPU_PERF_RESULT_H
#define NPU_PERF_RESULT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "npu_param_value.h"
#include "npu_perf_data.h"

class npu_kernel;

// The pairs of one evaluated candidate. A search keeps hundreds of candidates per kernel, so up
// to the seventeen common ids are held inline rather than on the heap.
class npu_param_list {
 public:
  // Leaves the inline slots unwritten: only the first size() of them are ever read.
  npu_param_list() {}

  void assign(npu_param_value_range pairs) {
    m_count = static_cast<uint32_t>(pairs.size());
    if (m_count <= INLINE) {
      // Pair by pair: for these few words a string move costs more than the copy.
      const npu_param_value* from = pairs.data();
      for (uint32_t i = 0; i < m_count; ++i) m_inline[i] = from[i];
      m_more.clear();
    } else {
      m_more.assign(pairs.begin(), pairs.end());
    }
  }
  void push_back(npu_param_value pair) {
    if (m_count < INLINE) {
      m_inline[m_count++] = pair;
      return;
    }
    if (m_count == INLINE) m_more.assign(m_inline, m_inline + INLINE);
    m_more.push_back(pair);
    ++m_count;
  }

  size_t size() const { return m_count; }
  const npu_param_value* begin() const { return m_count <= INLINE ? m_inline : m_more.data(); }
  const npu_param_value* end() const { return begin() + m_count; }
  const npu_param_value& operator[](size_t i) const { return begin()[i]; }

 private:
  static constexpr uint32_t INLINE = NPU_PARAM_COUNT;
  uint32_t m_count = 0;
  npu_param_value m_inline[INLINE];
  std::vector<npu_param_value> m_more;
};

// One evaluated candidate: its kernel (not owned), the pairs that produced it and its cost as
// the kernel reported it right after validation.
struct npu_perf_result {
  npu_perf_result() {}  // user-provided: building one in place does not clear the pair slots

  npu_kernel* kernel = nullptr;
  npu_param_list params;
  npu_perf_data perf;
};

#endif
