#ifndef NPU_PERF_MODEL_LUT_H
#define NPU_PERF_MODEL_LUT_H

#include <cstdint>

#include "npu_export.h"
#include "npu_hash_table.h"
#include "npu_perf_model.h"

// The performance model the target stage uses: the local table, then the built-in one, and the
// analytic enumeration on any miss.
//
// The target stage calls init() once the hardware version is set (it builds the built-in table
// of that version), enable_lut() with the compile option, and update_local_lut() when the model
// file carries a measured table; then per node as for npu_perf_model.
class NPU_EXPORT npu_perf_model_lut : public npu_perf_model {
 public:
  explicit npu_perf_model_lut(npu_mem_model& mem_model) : npu_perf_model(mem_model) {}
  ~npu_perf_model_lut() override;

  int32_t init() override;
  // NPU_SECTION_SELECTOR without a registered kernel. A forced index never consults the tables.
  int32_t run(bool flag, int32_t index) override;
  // 0 both tables, 1 built-in only, 2 local only, 3 none; NPU_SECTION_SELECTOR for another
  // mode.
  int32_t enable_lut(uint32_t mode) override;

  int32_t update_local_lut(const npu_lut_param* records, uint32_t count);
  // Forgets the local table (a table belongs to the one graph that carried it).
  void clear_local_lut();

 private:
  // The table hit for the layer, or null.
  const npu_cached_tiling* lookup(const npu_hash_key& key) const;

  npu_hash_table* m_builtin = nullptr;
  npu_hash_table* m_local = nullptr;
  bool m_use_builtin = true;
  bool m_use_local = true;
};

#endif
