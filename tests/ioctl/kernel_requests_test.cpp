/*
 * Drives the driver's ioctl wrappers against a simulated kernel and checks both sides of each
 * call: the status and fields the caller gets back, and the request the kernel received. The
 * fixture opens the driver before each test and closes it afterwards. Tests inject a failure with
 * npu_sim_fail, make the call, then read the recorded requests, the log or the counters in
 * g_npu_ioctl_state. Output variables are often preset to odd values such as 0xAAAA, so that an
 * unwanted write shows.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>

#include <cstring>

#include "../../android/ioctl/npu_sys.h"
#include "npu_ioctl.h"
#include "os_api.h"
#include "sim_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
// The allocation-failure test needs malloc to report failure rather than abort.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  // The ASan runtime finds this function by name at start-up, hence the C linkage and default
  // visibility.
  return "allocator_may_return_null=1";
}
#endif

namespace {

class kernel_requests : public sim_test {
 protected:
  void SetUp() override {
    sim_test::SetUp();
    int32_t* fd = nullptr;
    ASSERT_EQ(NPU_STS_SUCCESS, npu_ioctl_init(&fd));
    // Init hands out the address of the driver's own descriptor, not a copy of its value.
    ASSERT_EQ(&g_npu_ioctl_state.fd, fd);
  }
  void TearDown() override {
    // Closed in the reverse order of SetUp, while the simulator is still up.
    npu_ioctl_deinit();
    sim_test::TearDown();
  }

  // A mapped dma-buf to load as an object.
  void map_object(int* fd, uint32_t* address) {
    int ion = npu_sys_open(NPU_ION_DEVICE_PATH, O_RDONLY);
    npu_ion_allocation_t a = {4096, NPU_ION_HEAP_MASK, NPU_ION_FLAG_CACHED, -1, 0};
    // ASSERT macros need a function returning void, which is why the descriptor and address come
    // back through pointers.
    ASSERT_EQ(0, npu_sys_ioctl(ion, ION_IOC_ALLOC, &a));
    // The dma-buf descriptor holds its own reference, so the buffer outlives the ION device
    // descriptor. The calling test closes the buffer.
    npu_sys_close(ion);
    *fd = a.fd;
    ASSERT_EQ(NPU_STS_SUCCESS, ioctl_map_npu_buf(a.fd, 4096, address));
  }

  // An os_mem_alloc'd array of n patch-information entries, as the load road hands it over.
  static void* patch_info_array(uint32_t n) {
    void* p = nullptr;
    EXPECT_EQ(0u, os_mem_alloc(n * sizeof(npu_kiv_patch_info_t), &p));
    auto* e = static_cast<npu_kiv_patch_info_t*>(p);
    // Entry i gets buffer id 0x100 + i and byte offset 8 * i, so entry 2 carries 0x102 and 16, the
    // values the load test looks for.
    for (uint32_t i = 0; i < n; ++i) e[i] = {0x100 + i, i, 4, 32, 0, 8 * i};
    return p;
  }
};

TEST_F(kernel_requests, SecondInitLeavesEverythingAlone) {
  int fd = g_npu_ioctl_state.fd;
  uint32_t address = 0;
  int buf = -1;
  map_object(&buf, &address);
  // A marker address that is compared but never dereferenced; an init on an open driver must not
  // store through its argument.
  int32_t* untouched = reinterpret_cast<int32_t*>(0x1);
  EXPECT_EQ(NPU_STS_SUCCESS, npu_ioctl_init(&untouched));
  EXPECT_EQ(reinterpret_cast<int32_t*>(0x1), untouched);
  EXPECT_EQ(fd, g_npu_ioctl_state.fd);
  // The one map made above is still counted, so the second init did not reset the state.
  EXPECT_EQ(1u, g_npu_ioctl_state.map_count);
  EXPECT_EQ(1u, npu_sim_open_devices());
  npu_sys_close(buf);
}

TEST_F(kernel_requests, OpenFailureIsLogged) {
  // SetUp has already opened the driver, and init on an open driver returns success without
  // opening again, so it must be closed for the injected error to be met.
  npu_ioctl_deinit();
  npu_sim_fail(npu_sim_kind::open_npu, ENOENT);
  int32_t* fd = nullptr;
  EXPECT_EQ(NPU_STS_FAILURE, npu_ioctl_init(&fd));
  EXPECT_EQ(nullptr, fd);
  EXPECT_TRUE(sim_logged("open /dev/kiv_npu failed"));
  // The injected failure applies to one open; the next attempt succeeds and leaves TearDown an
  // open driver.
  EXPECT_EQ(NPU_STS_SUCCESS, npu_ioctl_init(&fd));
}

// EIO and ETIMEDOUT have statuses of their own and are not logged. The other two errors tried
// become NPU_STS_FAILURE, with a log line naming the errno.
TEST_F(kernel_requests, ErrnoTranslation) {
  struct {
    int error_no;
    npu_sts_t sts;
    bool logged;
  } cases[] = {{EIO, NPU_STS_IO_ERROR, false},
               {ETIMEDOUT, NPU_STS_TIMEOUT, false},
               {EPERM, NPU_STS_FAILURE, true},
               {EINVAL, NPU_STS_FAILURE, true}};
  for (const auto& c : cases) {
    // Without this, a line logged by an earlier case could satisfy or spoil the check below.
    npu_sim_clear_log();
    npu_sim_fail(npu_sim_kind::get_info, c.error_no);
    uint32_t fw = 0xAAAA;
    EXPECT_EQ(c.sts, ioctl_get_info(&fw)) << c.error_no;
    EXPECT_EQ(0xAAAAu, fw);
    char text[80];
    snprintf(text, sizeof text, "Translating kernel ioctl error %d to npu sts: -1000", c.error_no);
    EXPECT_EQ(c.logged, sim_logged(text)) << c.error_no;
  }
  npu_sim_fail_result(npu_sim_kind::get_info, 3);
  uint32_t fw = 0xAAAA;
  EXPECT_EQ(3, ioctl_get_info(&fw));  // positive results pass through, nothing copied
  EXPECT_EQ(0xAAAAu, fw);
}

TEST_F(kernel_requests, FailedMapKeepsCountAndAddress) {
  uint32_t address = 0;
  int buf = -1;
  map_object(&buf, &address);
  npu_sim_fail(npu_sim_kind::map_buf, EIO);
  uint32_t second = 0x5555;
  EXPECT_EQ(NPU_STS_IO_ERROR, ioctl_map_npu_buf(buf, 4096, &second));
  EXPECT_EQ(0x5555u, second);
  // A failed map is not counted: the 1 comes from map_object. Unmaps are counted in the same way,
  // on success.
  EXPECT_EQ(1u, g_npu_ioctl_state.map_count);
  EXPECT_EQ(NPU_STS_SUCCESS, ioctl_unmap_npu_buf(buf, address));
  EXPECT_EQ(1u, g_npu_ioctl_state.unmap_count);
  EXPECT_EQ(NPU_STS_FAILURE, ioctl_unmap_npu_buf(buf, address));  // no longer mapped
  EXPECT_EQ(1u, g_npu_ioctl_state.unmap_count);
  npu_sys_close(buf);
}

TEST_F(kernel_requests, LoadV2SendsACopyAndFreesTheCallersArray) {
  uint32_t address = 0;
  int buf = -1;
  map_object(&buf, &address);
  npu_ioctl_load_v2_req_t req = {};
  req.fd = buf;
  req.npu_address = address;
  req.size = 4096;
  req.leading_block_size = 64;
  req.flags = 3;
  req.priority = 2;
  req.perf_mode = 1;
  req.num_layers = 5;
  req.num_patch_info = 3;
  req.patch_info = patch_info_array(3);
  req.patch_info_flag = 1;
  ASSERT_EQ(NPU_STS_SUCCESS, ioctl_load_network_v2(&req));  // ASan reports the array if it leaks
  // The load takes ownership of the array and clears the pointer, so the caller cannot free it a
  // second time.
  EXPECT_EQ(nullptr, req.patch_info);
  EXPECT_NE(0u, req.network_handle);

  auto sent = npu_sim_requests(npu_sim_kind::load_network_v2);
  ASSERT_EQ(1u, sent.size());
  auto r = sent[0].as<npu_kiv_load_network_v2_t>();
  EXPECT_EQ(3u, r.patch_info_count);
  EXPECT_EQ(5u, r.num_layers);
  EXPECT_EQ(64u, r.leading_block_size);
  // The recorded request shows what went in: the handle is still 0 there, and the kernel's answer
  // is what fills req.network_handle.
  EXPECT_EQ(0u, r.network_handle);
  ASSERT_EQ(3u, sent[0].patch_info.size());
  EXPECT_EQ(0x102u, sent[0].patch_info[2].buffer_id);
  EXPECT_EQ(16u, sent[0].patch_info[2].byte_offset);

  // Without the flag no array is sent, yet the caller's array is still released.
  npu_sim_clear_requests();
  req.patch_info = patch_info_array(2);
  req.num_patch_info = 2;
  req.patch_info_flag = 0;
  ASSERT_EQ(NPU_STS_SUCCESS, ioctl_load_network_v2(&req));
  r = npu_sim_requests(npu_sim_kind::load_network_v2)[0].as<npu_kiv_load_network_v2_t>();
  // The request carries neither pointer nor count, although the caller's count was 2.
  EXPECT_EQ(0u, r.patch_info);
  EXPECT_EQ(0u, r.patch_info_count);

  // A refused load frees the array too.
  req.patch_info = patch_info_array(1);
  req.patch_info_flag = 1;
  req.num_patch_info = 1;
  // The array has to be released on the error path as well, after the kernel has turned the
  // request down.
  npu_sim_fail(npu_sim_kind::load_network_v2, ETIMEDOUT);
  EXPECT_EQ(NPU_STS_TIMEOUT, ioctl_load_network_v2(&req));
  EXPECT_EQ(nullptr, req.patch_info);
  npu_sys_close(buf);
}

TEST_F(kernel_requests, CopyAllocationFailureIsADriverStatus) {
  // Far more entries than memory can hold: the driver's copy cannot be allocated.
  FILE* f = fopen("/proc/sys/vm/overcommit_memory", "r");
  // An unreadable file is treated as mode 0, the heuristic default, under which a hugely oversized
  // request is refused.
  int mode = f != nullptr ? fgetc(f) : '0';
  if (f != nullptr) fclose(f);
  // In mode 1 the allocation could succeed, and the copy would then run far past the single entry
  // that really exists.
  if (mode == '1') GTEST_SKIP() << "every allocation succeeds under this overcommit mode";
  npu_ioctl_load_v2_req_t req = {};
  req.patch_info = patch_info_array(1);
  req.num_patch_info = 0xFFFFFFFFu;
  req.patch_info_flag = 1;
  EXPECT_EQ(NPU_STS_NO_MEMORY, ioctl_load_network_v2(&req));
  // Ownership passes even when the copy cannot be made: the array is freed and no request is sent.
  EXPECT_EQ(nullptr, req.patch_info);
  EXPECT_TRUE(sim_logged("Allocate patchInfo mem failed"));
  EXPECT_TRUE(npu_sim_requests(npu_sim_kind::load_network_v2).empty());

  // The execute request fails the same way and leaves the caller's array to the caller.
  npu_kiv_patch_value_t value = {0x40001000u, 7, 0};
  // This value lives on the stack, so the execute call must not free it, unlike the load call with
  // its array.
  npu_ioctl_exec_v2_req_t exec = {1, 0xFFFFFFFFu, &value, 1, 0, 0, nullptr, 0};
  EXPECT_EQ(NPU_STS_NO_MEMORY, ioctl_exec_network_v2(&exec));
  EXPECT_EQ(&value, exec.patch_values);
  EXPECT_TRUE(sim_logged("Allocate patchValue mem failed"));
  EXPECT_TRUE(npu_sim_requests(npu_sim_kind::exec_network_v2).empty());
}

TEST_F(kernel_requests, ExecV2PatchValuesAndStatistics) {
  uint32_t address = 0;
  int buf = -1;
  map_object(&buf, &address);
  npu_kiv_load_network_t old = {};
  old.fd = buf;
  old.npu_address = address;
  old.size = 4096;
  ASSERT_EQ(NPU_STS_SUCCESS, ioctl_load_network(&old));
  ASSERT_NE(0u, old.network_handle);

  // Stands in for the kernel writing statistics: every byte becomes 0x5A, so finding it in
  // stats[15] shows that the full 16 bytes were offered.
  npu_sim_set_stats_hook(
      [](uint32_t, void* stats, uint32_t size) { std::memset(stats, 0x5A, size); });
  npu_kiv_patch_value_t values[2] = {{0x40001000u, 7, 0}, {0x40002000u, 8, 0}};
  uint8_t stats[16] = {0};
  npu_ioctl_exec_v2_req_t req = {old.network_handle, 2, values, 1, 0, 0x400, stats, sizeof stats};
  ASSERT_EQ(NPU_STS_SUCCESS, ioctl_exec_network_v2(&req));
  EXPECT_EQ(0x5A, stats[15]);
  auto sent = npu_sim_requests(npu_sim_kind::exec_network_v2);
  ASSERT_EQ(1u, sent.size());
  ASSERT_EQ(2u, sent[0].patch_values.size());
  EXPECT_EQ(0x40002000u, sent[0].patch_values[1].value);
  EXPECT_EQ(8u, sent[0].patch_values[1].id);
  auto r = sent[0].as<npu_kiv_exec_network_v2_t>();
  EXPECT_EQ(0x400u, r.flags);
  EXPECT_EQ(16u, r.stats_size);

  // Without the flag only handle, reserved word and flags are sent.
  npu_sim_clear_requests();
  // Cleared so that a statistics write during the next call would show up as 0x5A.
  stats[0] = 0;
  req.patch_values_flag = 0;
  ASSERT_EQ(NPU_STS_SUCCESS, ioctl_exec_network_v2(&req));
  r = npu_sim_requests(npu_sim_kind::exec_network_v2)[0].as<npu_kiv_exec_network_v2_t>();
  // Clearing patch_values_flag drops the statistics buffer too, although req still holds its
  // address and size.
  EXPECT_EQ(0u, r.stats_buf);
  EXPECT_EQ(0u, r.patch_values);
  EXPECT_EQ(0u, r.stats_size);
  EXPECT_EQ(0u, r.patch_value_count);
  EXPECT_EQ(old.network_handle, r.network_handle);
  EXPECT_EQ(0, stats[0]);

  EXPECT_EQ(NPU_STS_SUCCESS, ioctl_unload_network(old.network_handle));
  // The first unload used up the handle, so the second is refused.
  EXPECT_EQ(NPU_STS_FAILURE, ioctl_unload_network(old.network_handle));
  npu_sys_close(buf);
}

TEST_F(kernel_requests, GetPropertyCopiesBackWhatTheKernelAnswered) {
  npu_sim_set_property_answer(0x102, {11, 22});
  // The record goes in with one parameter and eight words of 1. The answer {11, 22} raises the
  // count to 2 and replaces two words; the third keeps its 1.
  npu_prop_record_t r = {0x102, 1, 0, {1, 1, 1, 1, 1, 1, 1, 1}};
  ASSERT_EQ(NPU_STS_SUCCESS, ioctl_get_property(&r));
  EXPECT_EQ(2u, r.num_params);
  EXPECT_EQ(11u, r.prop_param[0]);
  EXPECT_EQ(22u, r.prop_param[1]);
  EXPECT_EQ(1u, r.prop_param[2]);

  npu_sim_set_property_unanswered(0x102);
  npu_prop_record_t before = r;
  EXPECT_EQ(NPU_STS_FAILURE, ioctl_get_property(&r));
  // When the kernel gives no answer the call fails and the caller's record stays the same byte for
  // byte.
  EXPECT_EQ(0, std::memcmp(&before, &r, sizeof r));

  // The count is 2, so the 99 in the third place lies beyond it and reaches the kernel as 0.
  npu_prop_record_t s = {0x101, 2, 0, {5, 6, 99}};
  ASSERT_EQ(NPU_STS_SUCCESS, ioctl_set_property(&s));
  auto sent = npu_sim_requests(npu_sim_kind::set_prop).back().as<npu_prop_record_t>();
  EXPECT_EQ(2u, sent.num_params);
  EXPECT_EQ(6u, sent.prop_param[1]);
  EXPECT_EQ(0u, sent.prop_param[2]);  // only the counted parameters are sent
}

}  // namespace
