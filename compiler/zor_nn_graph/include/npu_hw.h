#ifndef NPU_HW_H
#define NPU_HW_H

#include <cstdint>

#include "npu_export.h"

// Hardware generation the back end compiles for. init() stores any value; only 1 selects the 1.1
// parameters, every other value the 2.0 ones.
enum npu_version : uint32_t {
  NPU_VERSION_1_1 = 1,
  NPU_VERSION_2_0 = 2,
};

// The three tightly coupled memories.
enum npu_tcm_id : uint32_t {
  NPU_TCM_0 = 0,
  NPU_TCM_1 = 1,
  NPU_TCM_2 = 2,
};

// Process-wide hardware description. Set up by the target stage, at the compiler's init and at
// the start of each compilation, before any kernel is built; read-only while worker threads run.
// Two compilations must therefore not run at once: everything in the compiler that sets it up
// or reads it runs under an npu_hw_lock.
class NPU_EXPORT npu_hw {
 public:
  npu_hw() = delete;

  // Version-dependent values (values at load are those of hardware 1.1).
  static uint32_t VERSION;
  static uint32_t NPU_CAL_FREQUENCY;
  static uint32_t DMA_WORD_SIZE;
  static uint32_t NUM_INTERNAL_SYNC_FLAGS;
  static uint32_t MAX_DMA_BLOCK_COUNT;
  static uint32_t DATA_MEM_ALIGNMENT;  // only ever raised, never lowered

  // Fixed hardware constants.
  static constexpr uint32_t DLBC_BLOCK_SIZE = 256;
  static constexpr int32_t NUM_CUS = 32;
  static constexpr int32_t NUM_16BIT_MACS_PER_CU = 16;
  static constexpr int32_t NUM_8BIT_MACS_PER_CU = 32;
  static constexpr int32_t STORE_WIDE_SIZE_IN_BYTE = 32;
  static constexpr int32_t TCM0_1K_ALIGNED_IN_BYTES = 128;
  static constexpr uint32_t MAX_ADDRESS = 0xFFFFFFFFu;
  static constexpr int32_t DMA_PADDING_LIMIT = 15;
  static constexpr int32_t DMA_BLOCK_COUNT_LIMIT = 16384;
  static constexpr int32_t SIG_PARENT_CHILD_STALL = 0;
  static constexpr double TCM_BW_IN_GBPS = 11.2;
  static constexpr int32_t CUB_TCM_WRRD_LATENCY_CYC = 23;

  static void init(npu_version version, bool flag);

  static int32_t tcm_size(npu_tcm_id id);        // -1 for an unknown memory
  static uint32_t tcm_alignment(npu_tcm_id id);  // 0xFFFFFFFF for an unknown memory on 2.0
  static int32_t tcm_cap(npu_tcm_id id);         // 0 for an unknown memory

  static double get_time(unsigned int cycles);
  static double get_time_for_a_mac(unsigned int n);
};

// The one compile lock of the process, held for its lifetime. Taken only at the outermost entries
// that set up or read the description (the compiler's init and compile, the partitioner's init),
// never by the stages or worker threads under them. Not recursive on purpose: an entry called
// from inside another on the same thread (say from an allocator callback) waits for ever rather
// than change the description under the outer one. A caller with a lock of its own (the driver)
// takes that one first.
class npu_hw_lock {
 public:
  npu_hw_lock();
  ~npu_hw_lock();
  npu_hw_lock(const npu_hw_lock&) = delete;
  npu_hw_lock& operator=(const npu_hw_lock&) = delete;
};

#endif
