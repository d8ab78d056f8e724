#ifndef ZOR_NN_ASSEMBLER_EXTERN_H
#define ZOR_NN_ASSEMBLER_EXTERN_H

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "npu_export.h"
#include "npu_patch_info.h"

class ubo_batch;

// Extern and symbol tables of a UBO object: every patch record of every layer, grouped by symbol
// in byte-wise name order (the extern index), locations in arrival order.
//
// Called by the file and its chunks: add_extern while a layer is taken in, update_extern_location
// when its chunk closes, check and update_extern_offset from the file's initialize, then
// write_header and write_ubo.
class NPU_EXPORT zor_nn_assembler_extern {
 public:
  static constexpr uint32_t MAX_LOCATIONS = 3640;  // an extern record's size is a u16
  static constexpr uint32_t MAX_EXTERNS = 65536;   // the extern index is a u16
  static constexpr uint32_t SYMBOL_NAME_SIZE = 128;
  static constexpr uint32_t SYMBOL_ENTRY_SIZE = 130;

  zor_nn_assembler_extern();
  virtual ~zor_nn_assembler_extern();
  zor_nn_assembler_extern(const zor_nn_assembler_extern&) = delete;
  zor_nn_assembler_extern& operator=(const zor_nn_assembler_extern&) = delete;

  // Keeps a copy of the record.
  int add_extern(const npu_patch_info& info);
  // Adds the area offset matching each record's area kind to the records of that chunk added
  // since its last update (area kinds 1 CAL, 2 DMA, 3 CPC, 6 custom).
  int update_extern_location(unsigned chunk_id, unsigned cal, unsigned dma, unsigned cpc,
                             unsigned custom);
  // 0, or ZOR_NN_ERR_INVALID after a log line when the tables cannot be written (too many locations
  // or externs, an empty or too long name).
  int check() const;
  // Places the tables at the offset; sizes are computed afresh.
  int update_extern_offset(uint64_t offset);
  uint64_t get_total_size() const { return uint64_t{mExternSize} + mSymbolSize; }
  void set_alignment(unsigned alignment) { mAlignment = alignment; }

  int write_header(std::ostream& os) const;
  int write_ubo(std::ostream& os) const;
  // The name and zero bytes up to 128; ZOR_NN_ERR_INVALID and nothing written for an empty or too
  // long name.
  static int write_symbol_name(std::ostream& os, const std::string& name);

  uint32_t extern_count() const { return static_cast<uint32_t>(mExterns.size()); }
  const std::map<std::string, std::vector<npu_patch_info>>& externs() const { return mExterns; }

 private:
  using extern_map = std::map<std::string, std::vector<npu_patch_info>>;
  int write_symbol_ubo(ubo_batch& out) const;
  static int write_symbol_name(ubo_batch& out, const std::string& name);

  uint32_t mExternOffset = 0;
  uint32_t mSymbolOffset = 0;
  uint32_t mExternPadding = 0;
  uint32_t mExternSize = 0;
  uint32_t mSymbolSize = 0;
  extern_map mExterns;
  // Records not yet moved to chunk-relative locations: (symbol entry, index in its list).
  std::vector<std::pair<extern_map::iterator, size_t>> mPending;
  uint32_t mAlignment = 16;
};

#endif
