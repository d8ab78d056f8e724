#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "simple_zor_nn_mem_manager.h"
#include "zor_nn_status.h"

namespace {

typedef std::vector<std::pair<uint32_t, uint32_t>> blocks;

blocks of(const simple_zor_nn_mem_manager::mem_list& list) {
  return blocks(list.begin(), list.end());
}

unsigned int at(simple_zor_nn_mem_manager& m, unsigned int size) {
  unsigned int offset = 0xDEAD;
  EXPECT_EQ(ZOR_NN_OK, m.alloc(size, offset)) << size;
  return offset;
}

TEST(OffsetAllocator, FirstFitInGranulesWithPeak) {
  simple_zor_nn_mem_manager m(0xFFFFFFFFu, 0);
  EXPECT_EQ(0u, m.get_peak_size());
  m.initialize();
  EXPECT_EQ(0u, at(m, 1));
  EXPECT_EQ(1024u, at(m, 2000));
  EXPECT_EQ(3072u, m.get_peak_size());
  EXPECT_EQ((blocks{{0, 1024}, {1024, 2048}}), of(m.used_list()));
  // The first block is reused; the peak stays.
  EXPECT_EQ(ZOR_NN_OK, m.free(0));
  EXPECT_EQ(0u, at(m, 1000));
  EXPECT_EQ(3072u, m.get_peak_size());
}

TEST(OffsetAllocator, FreeingCoalescesNeighbours) {
  simple_zor_nn_mem_manager m(0xFFFFFFFFu, 0);
  m.initialize();
  const unsigned int a = at(m, 1024), b = at(m, 1024), c = at(m, 1024);
  at(m, 1024);
  EXPECT_EQ(ZOR_NN_OK, m.free(b));
  EXPECT_EQ(ZOR_NN_OK, m.free(a));
  EXPECT_EQ((blocks{{0, 2048}, {4096, 0xFFFFFFFFu - 4096}}), of(m.free_list()));
  EXPECT_EQ(ZOR_NN_OK, m.free(c));
  EXPECT_EQ((blocks{{0, 3072}, {4096, 0xFFFFFFFFu - 4096}}), of(m.free_list()));
}

// A block freed between two free ones joins both, one freed before a free block joins it, and
// the last one freed joins the rest of the range: everything freed leaves the range whole.
TEST(OffsetAllocator, FreeingJoinsBothNeighboursAtOnce) {
  simple_zor_nn_mem_manager m(0xFFFFFFFFu, 0);
  m.initialize();
  const unsigned int a = at(m, 1024), b = at(m, 2048), c = at(m, 1024), d = at(m, 1024);
  EXPECT_EQ(ZOR_NN_OK, m.free(a));
  EXPECT_EQ(ZOR_NN_OK, m.free(c));
  EXPECT_EQ((blocks{{0, 1024}, {3072, 1024}, {5120, 0xFFFFFFFFu - 5120}}), of(m.free_list()));
  EXPECT_EQ(ZOR_NN_OK, m.free(b));
  EXPECT_EQ((blocks{{0, 4096}, {5120, 0xFFFFFFFFu - 5120}}), of(m.free_list()));
  EXPECT_EQ((blocks{{4096, 1024}}), of(m.used_list()));
  EXPECT_EQ(0u, at(m, 3000));
  EXPECT_EQ((blocks{{3072, 1024}, {5120, 0xFFFFFFFFu - 5120}}), of(m.free_list()));
  EXPECT_EQ(ZOR_NN_OK, m.free(0));
  EXPECT_EQ((blocks{{0, 4096}, {5120, 0xFFFFFFFFu - 5120}}), of(m.free_list()));
  EXPECT_EQ(ZOR_NN_OK, m.free(d));
  EXPECT_EQ((blocks{{0, 0xFFFFFFFFu}}), of(m.free_list()));
  EXPECT_TRUE(m.used_list().empty());
}

TEST(OffsetAllocator, WholeBlocksAndExhaustion) {
  // A capacity that is not a multiple of the granule: the last block goes whole.
  simple_zor_nn_mem_manager m(5000, 0);
  m.initialize();
  EXPECT_EQ(0u, at(m, 3072));
  EXPECT_EQ(3072u, at(m, 1024));
  EXPECT_EQ((blocks{{0, 3072}, {3072, 1928}}), of(m.used_list()));
  EXPECT_TRUE(m.free_list().empty());
  unsigned int offset = 77;
  EXPECT_EQ(ZOR_NN_ERR_ALLOC, m.alloc(1, offset));
  EXPECT_EQ(77u, offset);
  // A request that rounds to a free block's exact size takes it out of the free list.
  EXPECT_EQ(ZOR_NN_OK, m.free(0));
  EXPECT_EQ(0u, at(m, 2049));
  EXPECT_TRUE(m.free_list().empty());
}

TEST(OffsetAllocator, SizesNearTheTopOfTheRangeFail) {
  simple_zor_nn_mem_manager m(0xFFFFFFFFu, 0);
  m.initialize();
  const blocks before = of(m.free_list());
  for (unsigned int size : {0xFFFFFC01u, 0xFFFFFFFFu}) {
    unsigned int offset = 9;
    EXPECT_EQ(ZOR_NN_ERR_ALLOC, m.alloc(size, offset)) << size;
    EXPECT_EQ(9u, offset);
  }
  EXPECT_EQ(before, of(m.free_list()));
  EXPECT_TRUE(m.used_list().empty());
  EXPECT_EQ(0u, m.get_peak_size());
}

TEST(OffsetAllocator, ZeroSizeRecordsNoBlockAndFreeNeedsTheExactOffset) {
  simple_zor_nn_mem_manager m(0xFFFFFFFFu, 0);
  m.initialize();
  EXPECT_EQ(0u, at(m, 0));
  EXPECT_TRUE(m.used_list().empty());
  EXPECT_EQ(0u, m.get_peak_size());
  EXPECT_EQ(0u, at(m, 4096));
  EXPECT_EQ(4096u, at(m, 0));
  EXPECT_EQ(4096u, at(m, 100));
  const blocks used = of(m.used_list());
  EXPECT_NE(ZOR_NN_OK, m.free(100));
  EXPECT_NE(ZOR_NN_OK, m.free(8000));
  EXPECT_EQ(used, of(m.used_list()));
  EXPECT_EQ(ZOR_NN_OK, m.free(4096));
  EXPECT_EQ((blocks{{0, 4096}}), of(m.used_list()));
}

}  // namespace
