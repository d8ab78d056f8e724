/*
 * Tests the ION allocation wrapper against a simulated kernel that records requests and can be
 * told to fail a call. A buffer is known by its CPU pointer and descriptor, serves copies that may
 * be bracketed by cache syncs, and is freed with its size. The device opens for the first live
 * buffer and closes with the last, while a failed open stays failed for the whole process.
 * Counters outlast a test, so they are compared as differences.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "npu_ion.h"
#include "npu_sim_control.h"
#include "os_api.h"

namespace {

size_t log_count(const std::string& needle) {
  size_t n = 0;
  for (const npu_sim_log_entry& e : npu_sim_log())
    if (e.text.find(needle) != std::string::npos) ++n;
  return n;
}

// Holds the values without owning them: nothing is released on destruction, so a test that
// allocates must call npu_ion_free itself.
struct ion_buffer {
  void* cpu = nullptr;
  int32_t fd = -1;
  uint32_t size = 0;
};

class IonTest : public driver_state_test {};

// Counters as the profiler line reports them: allocations, frees, bytes allocated, bytes freed.
std::vector<long> ion_counters() {
  os_log_set_mask(0x1F);
  // Leaves just the profiler's output to scan, but also discards earlier messages that a test
  // might still want to count.
  npu_sim_clear_log();
  npu_ion_print_profiler_stats();
  os_log_set_mask(0x0F);
  // A value stays -1 when its line is missing. An entry that does not match stops the scan before
  // the first number, so trying both patterns on each entry overwrites nothing.
  long a = -1, f = -1, ab = -1, fb = -1;
  for (const npu_sim_log_entry& e : npu_sim_log()) {
    std::sscanf(e.text.c_str(),
                "npu_ion_print_profiler_stats: Number of alloc: %ld, Number of free: %ld", &a, &f);
    std::sscanf(e.text.c_str(),
                "npu_ion_print_profiler_stats: Total alloc size: %ld, Total free size: %ld", &ab,
                &fb);
  }
  return {a, f, ab, fb};
}

TEST_F(IonTest, AllocationRequestMappingCountersAndDeviceLifetime) {
  const std::vector<long> before = ion_counters();
  ion_buffer a, b;
  a.size = 4096;
  b.size = 100;
  ASSERT_EQ(npu_ion_malloc(a.size, &a.cpu, &a.fd, 0x1234), NPU_STS_SUCCESS);
  ASSERT_EQ(npu_ion_malloc(b.size, &b.cpu, &b.fd, 0), NPU_STS_SUCCESS);
  const std::vector<npu_ion_allocation_t> reqs = npu_sim_ion_allocations();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].len, 4096u);
  // This is heap bit 25. The 0x1234 given to npu_ion_malloc appears neither here nor in the flags.
  EXPECT_EQ(reqs[0].heap_id_mask, 0x2000000u);
  EXPECT_EQ(reqs[0].flags, 1u);
  EXPECT_NE(a.fd, b.fd);
  std::memset(a.cpu, 0x5A, a.size);  // really mapped, shared and writable
  EXPECT_TRUE(npu_sim_ion_device_open());
  EXPECT_EQ(npu_sim_live_dma_bufs(), 2u);

  npu_ion_free(a.cpu, a.size, a.fd);
  EXPECT_TRUE(npu_sim_ion_device_open());  // b is still live
  npu_ion_free(b.cpu, b.size, b.fd);
  EXPECT_FALSE(npu_sim_ion_device_open());
  EXPECT_EQ(npu_sim_live_dma_bufs(), 0u);

  const std::vector<long> after = ion_counters();
  EXPECT_EQ(after[0] - before[0], 2);
  EXPECT_EQ(after[1] - before[1], 2);
  // 4096 + 100: the requested sizes are counted, with no rounding up to pages.
  EXPECT_EQ(after[2] - before[2], 4196);
  EXPECT_EQ(after[3] - before[3], 4196);

  // The next allocation opens the device again.
  ASSERT_EQ(npu_ion_malloc(64, &a.cpu, &a.fd, 0), NPU_STS_SUCCESS);
  EXPECT_TRUE(npu_sim_ion_device_open());
  npu_ion_free(a.cpu, 64, a.fd);
}

TEST_F(IonTest, FailedAllocationsGiveNoMemoryAndLeaveNothingBehind) {
  ion_buffer a;
  npu_sim_fail(npu_sim_kind::ion_alloc, ENOMEM);
  EXPECT_EQ(npu_ion_malloc(4096, &a.cpu, &a.fd, 0), NPU_STS_NO_MEMORY);
  EXPECT_EQ(log_count("npu_ion_malloc: ioctl ION_IOC_ALLOC failed with rc:-1 size:4096"), 1u);

  // The failure injected above was used up by one call, so now the allocation succeeds and the
  // mapping fails, which leaves a descriptor to close.
  npu_sim_fail(npu_sim_kind::mmap, ENOMEM);
  EXPECT_EQ(npu_ion_malloc(4096, &a.cpu, &a.fd, 0), NPU_STS_NO_MEMORY);
  EXPECT_EQ(log_count("npu_ion_malloc: mmap failure"), 1u);
  EXPECT_EQ(npu_sim_live_dma_bufs(), 0u);  // the descriptor was closed
}

TEST_F(IonTest, FailedDeviceOpenSticks) {
  // The failed open is process-wide for good, so it happens in a forked child. A fork rather
  // than a re-executed binary: under user-mode emulation the binary cannot be executed again.
  ::testing::FLAGS_gtest_death_test_style = "fast";
  // A failed assertion in the child would not fail the parent, so five results are folded into the
  // exit code. The reset drops the warm-up's records, so that an empty request list proves
  // something. The second attempt fails with no failure injected any more and logs again, hence 2
  // messages.
  EXPECT_EXIT(
      {
        // The device may still be open from earlier tests; freeing the only live buffer
        // closes it.
        ion_buffer warm;
        if (npu_ion_malloc(64, &warm.cpu, &warm.fd, 0) == 0) npu_ion_free(warm.cpu, 64, warm.fd);
        const bool closed = !npu_sim_ion_device_open();
        npu_sim_reset();
        npu_sim_fail(npu_sim_kind::open_ion, ENOENT);
        ion_buffer a;
        const bool first = npu_ion_malloc(64, &a.cpu, &a.fd, 0) == NPU_STS_NO_MEMORY;
        const bool second =
            npu_ion_malloc(64, &a.cpu, &a.fd, 0) == NPU_STS_NO_MEMORY;  // open would succeed now
        const bool logged = log_count("Failed ION Open device") == 2;
        const bool no_request = npu_sim_ion_allocations().empty();
        std::exit(closed && first && second && logged && no_request ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(IonTest, CopiesAreBracketedBySyncFlags) {
  ion_buffer a;
  a.size = 256;
  ASSERT_EQ(npu_ion_malloc(a.size, &a.cpu, &a.fd, 0), NPU_STS_SUCCESS);
  std::vector<uint8_t> src(a.size, 0x11), dst(a.size, 0);
  struct {
    const char* what;
    void (*op)(ion_buffer&, std::vector<uint8_t>&, std::vector<uint8_t>&);
    // In dma-buf sync flags read is 1, write is 2 and end adds 4. A write is thus 2 then 6, a read
    // 1 then 5, and both directions together 3 then 7.
    std::vector<uint64_t> flags;
  } cases[] = {
      {"write",
       [](ion_buffer& b, auto& s, auto&) { npu_ion_write(b.cpu, b.fd, s.data(), b.size, 1); },
       {2, 6}},
      {"read",
       [](ion_buffer& b, auto&, auto& d) { npu_ion_read(b.cpu, b.fd, d.data(), b.size, 1); },
       {1, 5}},
      {"write unsynced",
       [](ion_buffer& b, auto& s, auto&) { npu_ion_write(b.cpu, b.fd, s.data(), b.size, 0); },
       {}},
      {"read unsynced",
       [](ion_buffer& b, auto&, auto& d) { npu_ion_read(b.cpu, b.fd, d.data(), b.size, 0); },
       {}},
      {"start and end",
       [](ion_buffer& b, auto&, auto&) {
         EXPECT_EQ(npu_ion_start_sync(b.fd), 0);
         EXPECT_EQ(npu_ion_end_sync(b.fd), 0);
       },
       {3, 7}},
  };
  for (auto& tc : cases) {
    npu_sim_reset();
    std::fill(src.begin(), src.end(), static_cast<uint8_t>(src[0] + 1));
    tc.op(a, src, dst);
    std::vector<uint64_t> seen;
    for (const npu_sim_sync_record& r : npu_sim_dma_buf_syncs()) {
      EXPECT_EQ(r.fd, a.fd);
      seen.push_back(r.flags);
    }
    // Comparing whole vectors checks the number and order of the syncs; an unsynced copy must
    // issue none.
    EXPECT_EQ(seen, tc.flags) << tc.what;
  }
  npu_ion_free(a.cpu, a.size, a.fd);
}

TEST_F(IonTest, FailedSyncIsLoggedAndTheCopyStillHappens) {
  ion_buffer a;
  a.size = 64;
  ASSERT_EQ(npu_ion_malloc(a.size, &a.cpu, &a.fd, 0), NPU_STS_SUCCESS);
  std::vector<uint8_t> src(a.size, 0x77), dst(a.size, 0);

  npu_sim_fail(npu_sim_kind::dma_buf_sync, EINVAL, 2);  // the end of the write
  npu_ion_write(a.cpu, a.fd, src.data(), a.size, 1);
  EXPECT_EQ(std::memcmp(a.cpu, src.data(), a.size), 0);
  EXPECT_EQ(log_count("Failed DMA_BUF_IOCTL_SYNC end"), 1u);

  // Without a count the next sync fails, here the start of the read. The bytes that still arrive
  // are those the write above stored in spite of its own failed sync.
  npu_sim_fail(npu_sim_kind::dma_buf_sync, EINVAL);
  npu_ion_read(a.cpu, a.fd, dst.data(), a.size, 1);
  EXPECT_EQ(dst, src);
  EXPECT_EQ(log_count("Failed first DMA_BUF_IOCTL_SYNC start"), 1u);

  npu_sim_fail(npu_sim_kind::dma_buf_sync, EINVAL);
  EXPECT_NE(npu_ion_start_sync(a.fd), 0);
  // The read's message has "first" in the middle and does not match this text, so the count is 1,
  // not 2.
  EXPECT_EQ(log_count("Failed DMA_BUF_IOCTL_SYNC start"), 1u);
  npu_ion_free(a.cpu, a.size, a.fd);
}

TEST_F(IonTest, PlainHelpers) {
  EXPECT_EQ(is_smmu_enabled(), 1);
  const char src[] = "abcdef";
  char dst[7] = {};
  // sizeof src is 7, so the terminator is copied too and dst is filled exactly. The copy has to
  // work with 0xDEAD as the third argument.
  npu_ion_copy_buf(dst, src, 0xDEAD, sizeof src);
  EXPECT_STREQ(dst, src);
}

}  // namespace
