/*
 * Loads a table of precomputed tilings, chosen by hardware version, into a map keyed by
 * npu_hash_key and answers lookups from it. Initialisation copies the records into entries, and a
 * lookup returns a pointer into the map, so the table must outlive its use. The dump writes the
 * entries back as initialiser text.
 */
#include "npu_hash_table.h"

#include <fstream>
#include <new>

#include "npu_hw.h"
#include "npu_log.h"
#include "npu_lut_tables.h"
#include "npu_section_status.h"

int32_t npu_hash_table::init(bool flag) {
  if (npu_hw::VERSION == NPU_VERSION_1_1) return init(flag, npu_lut_11, npu_lut_size_11);
  return init(flag, npu_lut_20, npu_lut_size_20);
}

// The flag has no effect; loading depends on the records alone.
int32_t npu_hash_table::init(bool, const npu_lut_param* records, uint32_t count) {
  return setup_hashtable(records, count);
}

int32_t npu_hash_table::setup_hashtable(const npu_lut_param* records, uint32_t count) {
  if (!records) return NPU_SECTION_SELECTOR;
  for (uint32_t i = 0; i < count; ++i) {
    const npu_lut_param& r = records[i];
    npu_cached_tiling entry;
    entry.info = r.info;
    entry.impl_id = r.impl_id;
    for (uint32_t j = 0; j < 17; ++j) entry.values[j] = static_cast<uint32_t>(r.params[j]);
    bool inserted = false;
    try {
      inserted = m_map.emplace(npu_hash_key(r.info), entry).second;
    } catch (const std::bad_alloc&) {
      // Records inserted before memory ran out stay in the map.
      return NPU_SECTION_SELECTOR;
    }
    // emplace keeps the entry already there, so the first of two records with one key wins and the
    // later one is logged, not treated as a failure.
    if (!inserted)
      npu_log::get_singleton()->print(2, "item already exists: %d", static_cast<int>(i));
  }
  return 0;
}

const npu_cached_tiling* npu_hash_table::get_value(const npu_hash_key& key) const {
  const auto it = m_map.find(key);
  return it == m_map.end() ? nullptr : &it->second;
}

int32_t npu_hash_table::dump(const std::string& path) const {
  std::ofstream os(path, std::ios::out | std::ios::trunc);
  if (!os) return 0;
  for (const auto& item : m_map) {
    const npu_cached_tiling& e = item.second;
    const npu_op_info& o = e.info;
    os << "{{(npu_op_type)" << static_cast<int32_t>(o.op) << ",{" << o.input[0] << "," << o.input[1]
       << "," << o.input[2] << "}, {" << o.output[0] << "," << o.output[1] << "," << o.output[2]
       << "}, {" << o.weight[0] << "," << o.weight[1] << "," << o.weight[2] << "," << o.weight[3]
       << "}, {" << o.stride[0] << "," << o.stride[1] << "}, {" << o.padding[0] << ","
       << o.padding[1] << "}, " << o.quant_bits << "}," << e.impl_id << ",{";
    for (uint32_t j = 0; j < 17; ++j) {
      if (j) os << ",";
      // Printed signed, so 0xFFFFFFFF appears as -1.
      os << static_cast<int32_t>(e.values[j]);
    }
    os << "}},\n";
  }
  return 0;
}
