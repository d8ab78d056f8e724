/*
 * Checks the allocator that provides buffers through the compiler's buffer interface, running it
 * against simulated ion and dma-buf calls. The tests follow a buffer from its size rounding
 * through the begin and end synchronisation around CPU access to its release. They compare the
 * simulation's log, allocation records and counters as well as return values, so a leak or a
 * skipped synchronisation shows up. The allocator's list of live buffers is the shared state: it
 * must follow each successful allocation and free, and destroying the allocator empties what is
 * left.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "network_fixture.h"
#include "npu_allocator.h"

namespace {

using net_test::counters;

class AllocatorTest : public driver_test {
 protected:
  void SetUp() override {
    // The allocator lives inside the driver's lifetime: it is made after the base set-up and
    // destroyed before the base tear-down.
    driver_test::SetUp();
    ASSERT_EQ(npu_allocator_init(&allocator_), NPU_STS_SUCCESS);
  }
  void TearDown() override {
    // Also runs when SetUp failed and the pointer is still null, which deinit accepts. Buffers a
    // test left allocated are released here.
    npu_allocator_deinit(allocator_);
    driver_test::TearDown();
  }
  // The cast is unchecked, so `b` must be a buffer made by this kind of allocator.
  static npu_memory_t* record(zor_nn_buffer* b) {
    return static_cast<zor_nn_buffer_android*>(b)->get_memory_object();
  }

  zor_nn_allocator_android* allocator_ = nullptr;
};

TEST_F(AllocatorTest, SizesRoundUpInSixtyFourBitsAndNonsenseIsRefused) {
  // Sizes go up to the next multiple of the alignment: 5000 at 4096 gives 8192, 4097 at 16 gives
  // 4112. 0xFFFFFFFF at 2 would need 0x100000000, one more than 32 bits hold. Alignments 0, 3 and
  // 0x3000 are refused because they are not powers of two.
  const struct {
    unsigned size, alignment;
    uint32_t rounded;  // 0: refused
  } cases[] = {
      {5000, 4096, 8192},     {4096, 4096, 4096}, {1, 1, 1},   {4097, 16, 4112},
      {0xFFFFF001u, 4096, 0},  // would wrap to 0 in 32 bits
      {0xFFFFFFFFu, 2, 0},    {100, 0, 0},        {100, 3, 0}, {100, 0x3000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " " << c.alignment);
    npu_sim_clear_log();
    const size_t ion_before = npu_sim_ion_allocations().size();
    const size_t live_before = allocator_->buffers().size();
    zor_nn_buffer* b = allocator_->alloc(c.size, c.alignment, 2);
    // A refusal has to come before any ion call and must not add a list entry.
    if (c.rounded == 0) {
      EXPECT_EQ(b, nullptr);
      EXPECT_TRUE(sim_logged("Couldn't init NN buffer"));
      EXPECT_EQ(npu_sim_ion_allocations().size(), ion_before);
      EXPECT_EQ(allocator_->buffers().size(), live_before);
      continue;
    }
    ASSERT_NE(b, nullptr);
    // The record and the ion request both carry the rounded size, not the one asked for.
    EXPECT_EQ(record(b)->size, c.rounded);
    EXPECT_EQ(npu_sim_ion_allocations().back().len, c.rounded);
    EXPECT_EQ(allocator_->buffers().back(), b);
    std::memset(b->native(), 0xA5, c.rounded);  // really there
    EXPECT_EQ(b->complete(), 0);
  }
}

TEST_F(AllocatorTest, AccessFlagsChooseTheSynchronisation) {
  // 1, 2 and 3 are dma-buf's read, write and read-write directions and pass through unchanged.
  // Other values are logged and leave direction 0, yet the allocation itself succeeds.
  const struct {
    unsigned flags;
    uint64_t start;
    bool unknown;
  } cases[] = {{1, 1, false}, {2, 2, false}, {3, 3, false}, {7, 0, true}, {0, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    npu_sim_clear_log();
    zor_nn_buffer* b = allocator_->alloc(64, 64, c.flags);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(sim_logged("Unknown flags specified"), c.unknown);
    // Counted just before native(), so only the three synchronisations that follow are examined.
    const size_t before = npu_sim_dma_buf_syncs().size();
    EXPECT_EQ(b->native(), record(b)->cpu_address);
    // A sync without direction goes out as asked; dma-buf refuses it, as a kernel does.
    EXPECT_EQ(b->complete(), c.unknown ? -1 : 0);
    // Copied now, because the record goes away with the buffer.
    const int fd = record(b)->fd;
    allocator_->free(b);
    const std::vector<npu_sim_sync_record> syncs = npu_sim_dma_buf_syncs();
    ASSERT_EQ(syncs.size(), before + 3);  // begin, end, and the end of the destruction
    for (size_t i = before; i < syncs.size(); ++i) EXPECT_EQ(syncs[i].fd, fd);
    EXPECT_EQ(syncs[before].flags, c.start);
    // Bit 4 marks the end of an access: a start of 3 is closed with 7, and the unknown flags with
    // 4.
    EXPECT_EQ(syncs[before + 1].flags, c.start | 4);
    EXPECT_EQ(syncs[before + 2].flags, c.start | 4);
  }
}

TEST_F(AllocatorTest, FailedSynchronisationIsLoggedAndTheAddressStillGiven) {
  zor_nn_buffer* b = allocator_->alloc(64, 64, 3);
  ASSERT_NE(b, nullptr);
  // Fails only the next synchronisation, so it is set again before complete(). native() still
  // returns the address and reports the failure in the log alone, while complete() also returns
  // -1.
  npu_sim_fail(npu_sim_kind::dma_buf_sync, EIO);
  EXPECT_EQ(b->native(), record(b)->cpu_address);
  EXPECT_TRUE(sim_logged("Failed DMA_BUF_IOCTL_SYNC start"));
  npu_sim_fail(npu_sim_kind::dma_buf_sync, EIO);
  EXPECT_EQ(b->complete(), -1);
  EXPECT_TRUE(sim_logged("Failed DMA_BUF_IOCTL_SYNC end"));
}

TEST_F(AllocatorTest, FailedIonAllocationLeavesNothing) {
  // A live buffer made beforehand shows that the failed allocation neither adds to the list nor
  // disturbs what is in it.
  zor_nn_buffer* first = allocator_->alloc(64, 64, 2);
  const counters before;
  npu_sim_fail(npu_sim_kind::ion_alloc, ENOMEM);
  EXPECT_EQ(allocator_->alloc(4096, 4096, 2), nullptr);
  EXPECT_TRUE(sim_logged("Couldn't init NN buffer"));
  before.expect_same_now();
  ASSERT_EQ(allocator_->buffers().size(), 1u);
  EXPECT_EQ(allocator_->buffers()[0], first);
}

// Uses an allocator of its own so the destruction can be checked inside the test.
TEST_F(AllocatorTest, DestroyingTheAllocatorReleasesEveryLiveBuffer) {
  const counters before;
  zor_nn_allocator_android* a = nullptr;
  ASSERT_EQ(npu_allocator_init(&a), NPU_STS_SUCCESS);
  std::vector<zor_nn_buffer*> made;
  for (unsigned size : {4096u, 5000u, 100u}) made.push_back(a->alloc(size, 4096, 3));
  for (zor_nn_buffer* b : made) ASSERT_NE(b, nullptr);
  a->free(made[1]);  // the others keep their order
  EXPECT_EQ(a->buffers(),
            (std::vector<zor_nn_buffer_android*>{static_cast<zor_nn_buffer_android*>(made[0]),
                                                 static_cast<zor_nn_buffer_android*>(made[2])}));
  a->alloc(64, 64, 1);
  // Three made, one freed, one added: three are live when the allocator is destroyed.
  EXPECT_EQ(npu_sim_live_dma_bufs(), before.dma_bufs + 3);
  EXPECT_EQ(npu_allocator_deinit(a), NPU_STS_SUCCESS);
  before.expect_same_now();
  // The message would mean that a buffer being destroyed was no longer in the list.
  EXPECT_FALSE(sim_logged("Couldn't find buffer in list"));
}

TEST_F(AllocatorTest, BuffersWithoutMemoryOrAllocatorAreSafeToUseAndDestroy) {
  const counters before;
  {
    // The inner scope runs the three destructors before the counters are compared. The buffers
    // stand for no init, a refused init, and memory without an allocator; the last still rounds
    // 5000 up to 8192.
    zor_nn_buffer_android never_initialised;
    EXPECT_EQ(never_initialised.native(), nullptr);
    EXPECT_EQ(never_initialised.complete(), -1);
    zor_nn_buffer_android failed;
    EXPECT_EQ(failed.init(100, 3, 2, allocator_), -1);
    EXPECT_EQ(failed.get_memory_object(), nullptr);
    zor_nn_buffer_android loose;
    ASSERT_EQ(loose.init(5000, 4096, 2, nullptr), 0);
    EXPECT_EQ(loose.get_memory_object()->size, 8192u);
    EXPECT_NE(loose.native(), nullptr);
  }
  EXPECT_FALSE(sim_logged("Couldn't find buffer in list"));
  before.expect_same_now();
  EXPECT_TRUE(allocator_->buffers().empty());
}

TEST_F(AllocatorTest, NullArgumentsAndAForeignBuffer) {
  allocator_->free(nullptr);
  EXPECT_EQ(npu_allocator_deinit(nullptr), NPU_STS_SUCCESS);
  EXPECT_EQ(npu_allocator_init(nullptr), NPU_STS_INVALID_PARAM);
  zor_nn_buffer_android foreign;
  // This buffer was never in the list, so removing it only logs a message.
  allocator_->remove_from_list(&foreign);
  EXPECT_TRUE(sim_logged("Couldn't find buffer in list"));
}

}  // namespace
