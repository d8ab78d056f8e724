#ifndef ZOR_NN_ASSEMBLER_CHUNK_H
#define ZOR_NN_ASSEMBLER_CHUNK_H

#include <cstdint>
#include <ostream>
#include <vector>

#include "npu_export.h"
#include "npu_section.h"
#include "zor_nn_assember_layer_obj.h"
#include "zor_nn_assembler_extern.h"

// One chunk of a UBO object: consecutive layers, their blocks grouped into the CAL, DMA, CPC and
// custom areas.
//
// Called by the file: add_layer per layer (then update_section_count and update_chunk_size),
// update_location when the chunk closes, set_chunk_id and set_next_chunk_info from the file's
// initialize, write_ubo from its generate_ubo.
class NPU_EXPORT zor_nn_assembler_chunk {
 public:
  enum area : uint32_t { CAL = 0, DMA = 1, CPC = 2, CUSTOM = 3, AREA_COUNT = 4 };
  static constexpr uint32_t MAX_NEXT_CHUNK_SIZE = 32768;
  static constexpr uint32_t CPC_PREFIX = 1152;

  zor_nn_assembler_chunk(zor_nn_assembler_extern& externs, unsigned alignment);
  virtual ~zor_nn_assembler_chunk();

  // ZOR_NN_ERR_INVALID for a layer without CPC section (nothing added); ZOR_NN_ERR_GENERATION
  // after a log line when a section's size or entry count query fails (the layer is kept); else 0.
  int add_layer(zor_nn_assember_layer_obj& layer, unsigned cpc_opt);
  void update_section_count();
  uint64_t update_chunk_size();
  uint64_t get_chunk_size() const { return mChunkSize; }
  void set_chunk_id(int id) { mChunkId = static_cast<uint32_t>(id); }
  uint32_t get_chunk_id() const { return mChunkId; }
  // ZOR_NN_ERR_INVALID for a size above 32768, which is not stored.
  int set_next_chunk_info(unsigned offset, unsigned size);
  // Copies the section's records, moved by the offset, into the extern tables.
  int update_patch_info(npu_section& section, uint32_t offset);
  int update_location();

  int write_chunk_header(std::ostream& os) const;
  // 0, or ZOR_NN_ERR_GENERATION after a log line when a section fails or writes other than what it
  // reported. With release_built, each CAL section lets go of what it built once its block is
  // written.
  int write_ubo(std::ostream& os, bool release_built = false) const;

  uint32_t layer_count() const { return static_cast<uint32_t>(mLayers.size()); }

 private:
  // One size query: 0 and the size, or ZOR_NN_ERR_GENERATION after a log line for a failure or a
  // negative size.
  int query_size(npu_section& section, uint32_t& size) const;
  // The bytes of one block before they are checked, kept for the next block of the chunk.
  class block_bytes;
  // Writes the section's binary after checking it against the reported size (the expected
  // bytes minus the prefix the chunk writes itself).
  int write_block(std::ostream& os, block_bytes& scratch, npu_section& section, uint32_t expected,
                  uint32_t layer) const;

  zor_nn_assembler_extern& mExterns;
  uint32_t mPadding[AREA_COUNT] = {};  // header padding (with a CAL area), DMA, CPC, custom
  uint32_t mAreaOffset[AREA_COUNT] = {};
  uint32_t mEntriesWritten[AREA_COUNT] = {};
  bool mPresent[AREA_COUNT] = {};
  int32_t mLayerCount = 0;
  uint64_t mChunkSize = 0;
  uint32_t mChunkId = 0;
  uint32_t mNextOffset = 0;
  uint32_t mNextSize = 0;
  std::vector<zor_nn_assember_layer_obj> mLayers;
  uint64_t mAreaSize[AREA_COUNT] = {};
  uint32_t mEntries[AREA_COUNT] = {};
  uint32_t mAlignment;
  uint32_t mAreaCount = 0;
};

#endif
