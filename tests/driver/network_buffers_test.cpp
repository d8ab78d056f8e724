/*
 * Exercises allocating and freeing client buffers against a loaded network, in the current and the
 * older record form, plus plain memory records. Freeing against a loaded network only queues the
 * buffer on the context's delayed_free list; a later allocation, an explicit release or the unload
 * gives it back. Freeing against an unknown handle releases it at once. Most tests take a snapshot
 * of the simulator's counters after the network is loaded and compare against it, so the network's
 * own mappings are part of the baseline.
 */
#include <thread>
#include <vector>

#include "network_fixture.h"

using namespace net_test;

namespace {

class BufferTest : public network_test {
 protected:
  void SetUp() override {
    network_test::SetUp();
    // Needs the driver that the base SetUp initialises, as the constructor already allocates
    // memory through it.
    objects_ = new client_objects(1);
    handle_ = load(*objects_);
  }
  void TearDown() override {
    // Tests that unload the network themselves set handle_ to 0 so that it is not unloaded twice.
    // The client's objects are deleted only after the unload, since the network uses them while
    // loaded.
    if (handle_ != 0) npu_unload_network(handle_);
    delete objects_;
    network_test::TearDown();
  }
  npu_network_context_t* ctx() { return npu_get_network_entry(handle_); }
  // Walks the list without a lock and needs a loaded network, so call it before unloading and
  // while no other thread allocates or frees.
  size_t queued() {
    size_t n = 0;
    for (npu_delayed_buffer_t* d = ctx()->delayed_free; d != nullptr; d = d->next) ++n;
    return n;
  }
  npu_sts_t alloc(_npu_buffer_v2_t* buf, uint32_t flags = 0) {
    npu_alloc_buffer_v2_req_t r = {handle_, buf, flags};
    return npu_alloc_buffer_v2(&r);
  }
  // Takes the handle explicitly so that a test can name a network that is not loaded and get an
  // immediate release.
  npu_sts_t free_v2(_npu_buffer_v2_t* buf, uint32_t handle) {
    npu_free_buffer_v2_req_t r = {handle, buf};
    return npu_free_buffer_v2(&r);
  }
  // Only the ID is set; size and dimensions stay 0 for the driver to fill in.
  static _npu_buffer_v2_t wanted(uint32_t id) {
    _npu_buffer_v2_t b;
    std::memset(&b, 0, sizeof b);
    b.desc.BufferID = id;
    return b;
  }

  client_objects* objects_ = nullptr;
  uint32_t handle_ = 0;
};

TEST_F(BufferTest, AllocationTakesTheNetworksDescriptionAndMapsEverywhere) {
  const counters before;
  _npu_buffer_v2_t b = wanted(3);
  ASSERT_EQ(alloc(&b), NPU_STS_SUCCESS);
  // The request had size 0, so 1024 and the length 3 can only come from the network's own record
  // for ID 3.
  EXPECT_EQ(b.mem.size, kIoBytes);
  EXPECT_EQ(b.desc.dims[0].length, 3u);
  EXPECT_EQ(b.desc.format, NPU_BUFFER_FORMAT_QUERIED);
  EXPECT_NE(b.mem.cpu_address, nullptr);
  EXPECT_NE(b.mem.npu_address, 0u);
  EXPECT_NE(b.mem.dsp_address, 0u);
  EXPECT_EQ(npu_sim_mapped_buffers(), before.mapped + 1);

  // Freed while the network is loaded: unmapped from the DSP at once, queued for the rest.
  ASSERT_EQ(free_v2(&b, handle_), NPU_STS_SUCCESS);
  EXPECT_EQ(b.mem.dsp_address, 0u);
  EXPECT_EQ(queued(), 1u);
  EXPECT_EQ(npu_sim_mapped_buffers(), before.mapped + 1);
  EXPECT_EQ(npu_unload_network(handle_),
            NPU_STS_SUCCESS);  // releases the queued buffer, however young
  handle_ = 0;
  EXPECT_TRUE(sim_logged("free delayed buffer"));
  EXPECT_EQ(npu_sim_mapped_buffers(), before.mapped - 3);  // the network's own three as well
  EXPECT_EQ(npu_sim_live_dma_bufs(), before.dma_bufs);
}

// Allocation and free must both leave the DSP alone, so the list of remote calls stays empty.
TEST_F(BufferTest, WithoutDspMappingNoRemoteCallIsMade) {
  _npu_buffer_v2_t b = wanted(kOutputId);
  ASSERT_EQ(alloc(&b, NPU_ALLOC_FLAG_NO_DSP), NPU_STS_SUCCESS);
  EXPECT_EQ(b.mem.dsp_address, 0u);
  ASSERT_EQ(free_v2(&b, handle_), NPU_STS_SUCCESS);
  EXPECT_TRUE(npu_sim_remote_calls().empty());
}

TEST_F(BufferTest, FailuresAndUnknownNetworks) {
  const counters before;
  _npu_buffer_v2_t b = wanted(3);
  npu_alloc_buffer_v2_req_t unknown = {handle_ + 100, &b, 0};
  EXPECT_EQ(npu_alloc_buffer_v2(&unknown), NPU_STS_INVALID_PARAM);
  EXPECT_TRUE(sim_logged("Invalid network"));
  EXPECT_EQ(npu_alloc_buffer_v2(nullptr), NPU_STS_INVALID_PARAM);

  // The injected failure hits one call only: the allocation after the next injection gets past
  // this mapping step.
  npu_sim_fail(npu_sim_kind::map_buf, EIO);
  EXPECT_EQ(alloc(&b), NPU_STS_NO_MEMORY);
  EXPECT_TRUE(sim_logged("Problem in mapping buffer to NPU"));
  before.expect_same_now();

  // A failed DSP mapping leaves the buffer allocated and mapped for the client to free.
  npu_sim_fail(npu_sim_kind::remote_mmap, EIO);
  EXPECT_EQ(alloc(&b), NPU_STS_FAILURE);
  EXPECT_TRUE(sim_logged("Problem in mapping ION buffer to DSP"));
  EXPECT_NE(b.mem.npu_address, 0u);
  // Freed against a network that is not loaded: released at once.
  EXPECT_EQ(free_v2(&b, handle_ + 100), NPU_STS_SUCCESS);
  before.expect_same_now();
}

// Old buffers are released as a side effect of the next allocation on the same network. Each round
// queues one buffer, shifts its time stamp back and allocates again.
TEST_F(BufferTest, DelayedBufferIsReleasedOnceOldEnough) {
  struct {
    uint32_t age_us;
    size_t still_queued;
  } cases[] = {{400000, 1}, {600000, 0}};  // real time passes too: keep clear of the 501 ms edge
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.age_us);
    _npu_buffer_v2_t old = wanted(3);
    ASSERT_EQ(alloc(&old), NPU_STS_SUCCESS);
    ASSERT_EQ(free_v2(&old, handle_), NPU_STS_SUCCESS);
    const unsigned mapped = npu_sim_mapped_buffers();
    // Age the queued buffer instead of waiting.
    os_timestamp_t& t = ctx()->delayed_free->freed_at;
    // Subtracting in total nanoseconds takes care of the borrow: 5 s + 100 ms less 400 ms gives
    // 4.7 s, split again into 4 and 700000000.
    const uint64_t ns = static_cast<uint64_t>(t.sec) * 1000000000ull + t.nsec - tc.age_us * 1000ull;
    t.sec = static_cast<uint32_t>(ns / 1000000000ull);
    t.nsec = static_cast<uint32_t>(ns % 1000000000ull);

    _npu_buffer_v2_t next = wanted(3);
    ASSERT_EQ(alloc(&next, NPU_ALLOC_FLAG_NO_DSP), NPU_STS_SUCCESS);
    EXPECT_EQ(queued(), tc.still_queued);
    // The new buffer adds one mapping and a released one takes one away: mapped + 1 for the young
    // case, mapped for the old one.
    EXPECT_EQ(npu_sim_mapped_buffers(), mapped + 1 - (1 - tc.still_queued));
    // The unknown handle keeps this buffer out of the queue; the call after it empties the queue,
    // so the next round starts from zero.
    ASSERT_EQ(free_v2(&next, handle_ + 100), NPU_STS_SUCCESS);
    npu_release_delayed_buffers(ctx());
  }
}

TEST_F(BufferTest, OlderBufferRecords) {
  const counters before;
  npu_buffer_v1_t b;
  std::memset(&b, 0, sizeof b);
  // The older record has no ID to look up, so the caller states the size.
  b.size = 256;
  npu_alloc_buffer_req_t a = {handle_, &b, {0, 0}};
  ASSERT_EQ(npu_alloc_buffer(&a), NPU_STS_SUCCESS);
  EXPECT_NE(b.data, nullptr);
  EXPECT_NE(b.npu_address, 0u);
  npu_free_buffer_req_t f = {handle_, &b};
  ASSERT_EQ(npu_free_buffer(&f), NPU_STS_SUCCESS);
  EXPECT_EQ(queued(), 1u);
  // Releases the buffer although it was queued just now: age does not count here.
  npu_release_delayed_buffers(ctx());
  before.expect_same_now();

  ASSERT_EQ(npu_alloc_buffer(&a), NPU_STS_SUCCESS);
  npu_free_buffer_req_t gone = {handle_ + 100, &b};
  EXPECT_EQ(npu_free_buffer(&gone), NPU_STS_SUCCESS);
  before.expect_same_now();
  npu_sim_fail(npu_sim_kind::map_buf, EIO);
  // The older call passes on the mapping status, where the newer one reports NPU_STS_NO_MEMORY for
  // the same failure.
  EXPECT_EQ(npu_alloc_buffer(&a), NPU_STS_IO_ERROR);  // the mapping status
  before.expect_same_now();
}

TEST_F(BufferTest, MemoryRecordsAreNotMappedIntoTheAccelerator) {
  const counters before;
  npu_memory_t m;
  std::memset(&m, 0, sizeof m);
  m.size = 100;
  // A stale value set on purpose, to show that the allocation clears the field.
  m.npu_address = 0x1234;
  ASSERT_EQ(npu_alloc_memory(&m), NPU_STS_SUCCESS);
  EXPECT_NE(m.cpu_address, nullptr);
  EXPECT_EQ(m.npu_address, 0u);
  EXPECT_EQ(npu_sim_mapped_buffers(), before.mapped);
  // Despite the error status the memory itself is released, as the counters confirm next.
  EXPECT_EQ(npu_free_memory(&m), NPU_STS_INVALID_PARAM);  // there was no mapping to undo
  before.expect_same_now();
  EXPECT_EQ(npu_free_memory(nullptr), NPU_STS_INVALID_PARAM);
}

// Clients allocate and free from several threads while the network is loaded; the delayed lists
// and the ION counters must come out whole.
TEST_F(BufferTest, ConcurrentAllocationAndFreeingKeepTheListsWhole) {
  const counters before;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 40; ++i) {
        _npu_buffer_v2_t b = wanted(3);
        // A failed allocation is not reported here but shows up as a shortfall in the count below.
        if (alloc(&b, NPU_ALLOC_FLAG_NO_DSP) == 0) free_v2(&b, handle_);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // 4 threads x 40 buffers. The number holds only if the loops finish before the first queued
  // buffer is old enough for a later allocation to release it.
  EXPECT_EQ(queued(), 160u);
  EXPECT_EQ(npu_unload_network(handle_), NPU_STS_SUCCESS);
  handle_ = 0;
  EXPECT_EQ(npu_sim_live_dma_bufs(), before.dma_bufs);
  EXPECT_EQ(npu_sim_mapped_buffers(), before.mapped - 3);
}

}  // namespace
