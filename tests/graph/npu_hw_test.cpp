/*
 * Checks the hardware description that `npu_hw` keeps in process-wide statics: the values at load,
 * what `init()` sets for each version, and the tables of memory sizes. A snapshot taken at load is
 * written back before and after each test. The first test is one sequence in which each step
 * relies on the state left by the previous `init()`.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "npu_hw.h"

namespace {

// npu_hw is process-wide and its alignment is never lowered by init(): every test starts from,
// and leaves behind, the values the process had at load.
struct hw_values {
  // `now()` fills these by position and they share one type, so a changed order here would mix up
  // values without a compile error.
  uint32_t version, frequency, dma_word, sync_flags, dma_blocks, alignment;

  static hw_values now() {
    return {npu_hw::VERSION,
            npu_hw::NPU_CAL_FREQUENCY,
            npu_hw::DMA_WORD_SIZE,
            npu_hw::NUM_INTERNAL_SYNC_FLAGS,
            npu_hw::MAX_DMA_BLOCK_COUNT,
            npu_hw::DATA_MEM_ALIGNMENT};
  }
  // Writes the statics directly, because going through `init()` could not bring a raised alignment
  // down again. It is const since the snapshot itself does not change.
  void put_back() const {
    npu_hw::VERSION = version;
    npu_hw::NPU_CAL_FREQUENCY = frequency;
    npu_hw::DMA_WORD_SIZE = dma_word;
    npu_hw::NUM_INTERNAL_SYNC_FLAGS = sync_flags;
    npu_hw::MAX_DMA_BLOCK_COUNT = dma_blocks;
    npu_hw::DATA_MEM_ALIGNMENT = alignment;
  }
};

// Taken before main: the statics are constant-initialised.
const hw_values kAtLoad = hw_values::now();

class HardwareDescription : public testing::Test {
 protected:
  // Restores before the test too, in case other code in the process has called `init()` since
  // load.
  void SetUp() override { kAtLoad.put_back(); }
  void TearDown() override { kAtLoad.put_back(); }
};

// The sequence of values a process sees.
TEST_F(HardwareDescription, InitSequenceKeepsRaisedAlignment) {
  EXPECT_EQ(NPU_VERSION_1_1, npu_hw::VERSION);
  EXPECT_EQ(16u, npu_hw::DMA_WORD_SIZE);
  EXPECT_EQ(256u, npu_hw::DATA_MEM_ALIGNMENT);
  // At the frequency of 700000, the same number of cycles is exactly one unit of time.
  EXPECT_DOUBLE_EQ(1.0, npu_hw::get_time(700000));
  EXPECT_EQ(0x10000u, npu_hw::tcm_alignment(NPU_TCM_1));
  // Before any `init()` an unknown memory id gets the same alignment as a known one; after version
  // 2.0 is set it gets the all-ones value.
  EXPECT_EQ(0x10000u, npu_hw::tcm_alignment(static_cast<npu_tcm_id>(5)));

  npu_hw::init(NPU_VERSION_2_0, false);
  EXPECT_EQ(NPU_VERSION_2_0, npu_hw::VERSION);
  EXPECT_EQ(850000u, npu_hw::NPU_CAL_FREQUENCY);
  EXPECT_EQ(32u, npu_hw::DMA_WORD_SIZE);
  EXPECT_EQ(64u, npu_hw::NUM_INTERNAL_SYNC_FLAGS);
  EXPECT_EQ(32768u, npu_hw::MAX_DMA_BLOCK_COUNT);
  EXPECT_EQ(256u, npu_hw::DATA_MEM_ALIGNMENT);
  EXPECT_EQ(65536u, npu_hw::tcm_alignment(NPU_TCM_1));
  EXPECT_EQ(32768u, npu_hw::tcm_alignment(NPU_TCM_2));
  EXPECT_EQ(0xFFFFFFFFu, npu_hw::tcm_alignment(static_cast<npu_tcm_id>(5)));

  npu_hw::init(NPU_VERSION_2_0, true);
  // The flag raises the alignment from 256 to 1024, and the later call without it has to leave
  // 1024 in place.
  EXPECT_EQ(1024u, npu_hw::DATA_MEM_ALIGNMENT);

  npu_hw::init(NPU_VERSION_1_1, false);
  EXPECT_EQ(NPU_VERSION_1_1, npu_hw::VERSION);
  EXPECT_EQ(700000u, npu_hw::NPU_CAL_FREQUENCY);
  EXPECT_EQ(16u, npu_hw::DMA_WORD_SIZE);
  EXPECT_EQ(20u, npu_hw::NUM_INTERNAL_SYNC_FLAGS);
  EXPECT_EQ(2048u, npu_hw::MAX_DMA_BLOCK_COUNT);
  EXPECT_EQ(1024u, npu_hw::DATA_MEM_ALIGNMENT);

  // An unknown version number is stored as given and takes the frequency and DMA word of 2.0, not
  // those of 1.1.
  npu_hw::init(static_cast<npu_version>(3), false);
  EXPECT_EQ(3u, npu_hw::VERSION);
  EXPECT_EQ(850000u, npu_hw::NPU_CAL_FREQUENCY);
  EXPECT_EQ(32u, npu_hw::DMA_WORD_SIZE);
}

TEST_F(HardwareDescription, MemoryTables) {
  EXPECT_EQ(32768, npu_hw::tcm_size(NPU_TCM_0));
  EXPECT_EQ(65536, npu_hw::tcm_size(NPU_TCM_1));
  EXPECT_EQ(32768, npu_hw::tcm_size(NPU_TCM_2));
  // Ids on either side of the table, 3 and -1, give a size of -1, while the capacity lookup below
  // answers 0 for an unknown id.
  EXPECT_EQ(-1, npu_hw::tcm_size(static_cast<npu_tcm_id>(3)));
  EXPECT_EQ(-1, npu_hw::tcm_size(static_cast<npu_tcm_id>(-1)));
  EXPECT_EQ(11, npu_hw::tcm_cap(NPU_TCM_0));
  EXPECT_EQ(13, npu_hw::tcm_cap(NPU_TCM_1));
  EXPECT_EQ(10, npu_hw::tcm_cap(NPU_TCM_2));
  EXPECT_EQ(0, npu_hw::tcm_cap(static_cast<npu_tcm_id>(3)));
}

}  // namespace
