#ifndef NPU_HASH_TABLE_H
#define NPU_HASH_TABLE_H

#include <cstdint>
#include <map>
#include <string>

#include "npu_export.h"
#include "npu_hash_key.h"
#include "npu_lut_param.h"

// A tiling that a table holds for a layer.
struct npu_cached_tiling {
  npu_op_info info;  // the entry's own layer, to check a hit whose key was folded
  int32_t impl_id;
  uint32_t values[17];
};

// Tiling table: tilings chosen earlier, by layer key.
class NPU_EXPORT npu_hash_table {
 public:
  virtual ~npu_hash_table() {}

  // From the built-in table of the current hardware version; the flag is not used.
  int32_t init(bool flag);
  int32_t init(bool flag, const npu_lut_param* records, uint32_t count);
  // NPU_SECTION_SELECTOR for a null array. The first record of a key wins; a later one logs its
  // index.
  int32_t setup_hashtable(const npu_lut_param* records, uint32_t count);

  // Null when the key is not held.
  const npu_cached_tiling* get_value(const npu_hash_key& key) const;
  size_t size() const { return m_map.size(); }
  bool empty() const { return m_map.empty(); }

  // One initialiser line per entry, in key order; nothing when the file cannot be opened.
  // Returns 0.
  int32_t dump(const std::string& path) const;

 private:
  std::map<npu_hash_key, npu_cached_tiling> m_map;
};

#endif
