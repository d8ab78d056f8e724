#ifndef ZOR_NN_ASSEMBLER_FILE_H
#define ZOR_NN_ASSEMBLER_FILE_H

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "npu_bin_obj.h"
#include "npu_export.h"
#include "zor_nn_assember_layer_obj.h"
#include "zor_nn_assembler_chunk.h"
#include "zor_nn_assembler_extern.h"

// Links the program sections of all layers into one UBO object.
//
// Called by code generation, once per compilation, in this order: construction with the
// object alignment (32 for hardware 2.0, 16 for 1.1), enable_cpc_opt and
// set_pre_execute_time_padding_custom_op, add_npu_bin_obj per layer in execution order,
// initialize once, get_total_size, then generate_ubo into a stream of exactly that many bytes.
// The sections are borrowed from add_npu_bin_obj until generate_ubo returns and are not changed
// but for the CPC sections' optimisation flag and block offsets, and, after
// release_built_after_writing(true), what a CAL section built for its block, let go once the
// block is written (the section builds it again if asked).
//
// Statuses: ZOR_NN_OK, ZOR_NN_ERR_INVALID for a structure that cannot be written (or a call out of
// order), ZOR_NN_ERR_GENERATION when a section fails or writes other than it reported; every
// failure is logged.
class NPU_EXPORT zor_nn_assembler_file {
 public:
  static constexpr uint32_t HEADER_SIZE = 64;
  static constexpr uint32_t FORMAT_VERSION = 0x20001;
  static constexpr uint64_t CHUNK_CLOSE_SIZE = 29696;  // a chunk above this size is closed

  explicit zor_nn_assembler_file(unsigned alignment);
  virtual ~zor_nn_assembler_file();
  zor_nn_assembler_file(const zor_nn_assembler_file&) = delete;
  zor_nn_assembler_file& operator=(const zor_nn_assembler_file&) = delete;

  void enable_cpc_opt(unsigned flag) { mCpcOpt = flag; }
  // For callers that read no section's built form after generate_ubo.
  void release_built_after_writing(bool on) { mReleaseBuilt = on; }
  // 1 sets the header flag, any other value clears it.
  void set_pre_execute_time_padding_custom_op(unsigned char value);

  // ZOR_NN_ERR_INVALID for a layer without CPC section or after initialize.
  int add_npu_bin_obj(npu_bin_obj& obj);
  int set_current_chunk(zor_nn_assember_layer_obj& layer);
  // Closes the object and places the tables; a second call returns the first result.
  int initialize();
  // Bytes of the object; 0 until initialize succeeded.
  uint32_t get_total_size() const;
  int write_ubo_header(std::ostream& os) const;
  // ZOR_NN_ERR_INVALID unless initialize succeeded.
  int generate_ubo(std::ostream& os);

  const zor_nn_assembler_extern& get_externs() const { return mExterns; }
  uint32_t chunk_count() const { return static_cast<uint32_t>(mChunks.size()); }

 private:
  void close_current_chunk();

  std::vector<std::unique_ptr<zor_nn_assembler_chunk>> mChunks;
  std::unique_ptr<zor_nn_assembler_chunk> mCurrent;
  zor_nn_assembler_extern mExterns;
  uint32_t mLargestChunk = 0;
  uint32_t mNextChunkId = 1;
  uint32_t mAlignment;
  uint32_t mCpcOpt = 0;
  uint32_t mCustomLayers = 0;
  uint8_t mFlags = 0;
  bool mInitialized = false;
  bool mReleaseBuilt = false;
  int mInitStatus = 0;
  uint64_t mTotalSize = 0;
};

#endif
