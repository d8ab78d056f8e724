#ifndef NPU_HASH_KEY_H
#define NPU_HASH_KEY_H

#include <cstdint>

#include "npu_export.h"
#include "npu_op_info.h"

// Tiling-table key of a layer: eight words packed from its op info. Geometry above 16 bits and
// stride or padding above 4 bits are folded, so a hit must still be checked against the entry's
// own op info.
class NPU_EXPORT npu_hash_key {
 public:
  npu_hash_key() = default;
  explicit npu_hash_key(const npu_op_info& info);
  npu_hash_key(uint64_t v0, uint64_t v1, uint64_t v2, uint64_t v3);

  // Value i holds word 2i + 1 in its high half and word 2i in its low half.
  uint64_t value(uint32_t i) const { return uint64_t{m_words[2 * i + 1]} << 32 | m_words[2 * i]; }
  uint32_t word(uint32_t i) const { return m_words[i]; }

  // By the four values in index order, compared as unsigned numbers: a strict weak order for
  // every key.
  bool operator<(const npu_hash_key& other) const;

 private:
  uint32_t m_words[8] = {};
};

#endif
