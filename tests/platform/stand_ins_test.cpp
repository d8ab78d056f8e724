// The host stand-ins behave as the device would: real descriptors and mappings, refusals of what
// a kernel refuses, failures only when a test asks for them.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "../../android/ioctl/npu_sys.h"
#include "remote_call.h"
#include "sim_fixture.h"
#include "system_properties.h"

namespace {

// The helpers hand out open descriptors that the calling test must close, since several tests end
// by checking that the simulator's counts are back at zero. Their EXPECT checks do not stop a
// test, so a caller that depends on the descriptor has to assert on it.
class stand_ins : public sim_test {
 protected:
  int open_npu() {
    int fd = npu_sys_open(NPU_DEVICE_PATH, O_RDONLY);
    EXPECT_GE(fd, 0);
    return fd;
  }
  // One ION allocation of size bytes; returns the dma-buf descriptor.
  int ion_alloc(uint64_t size) {
    int ion = npu_sys_open(NPU_ION_DEVICE_PATH, O_RDONLY);
    EXPECT_GE(ion, 0);
    // The descriptor field starts at -1, so an allocation that fills in nothing returns a value
    // that fails a caller's check for 0 or more.
    npu_ion_allocation_t a = {size, NPU_ION_HEAP_MASK, NPU_ION_FLAG_CACHED, -1, 0};
    EXPECT_EQ(0, npu_sys_ioctl(ion, ION_IOC_ALLOC, &a));
    // The buffer does not depend on the ION device staying open; its own descriptor keeps it
    // alive.
    npu_sys_close(ion);
    return a.fd;
  }
};

TEST_F(stand_ins, IonBufferIsRealSharedMemory) {
  int fd = ion_alloc(8192);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(1u, npu_sim_live_dma_bufs());
  void* a = npu_sys_mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  void* b = npu_sys_mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(MAP_FAILED, a);
  ASSERT_NE(MAP_FAILED, b);
  // Offset 4100 lies past the first 4096 bytes, so the write also shows that the second page is
  // shared between the two mappings.
  static_cast<char*>(a)[4100] = 'x';
  EXPECT_EQ('x', static_cast<char*>(b)[4100]);
  npu_sys_munmap(a, 8192);
  npu_sys_munmap(b, 8192);

  npu_dma_buf_sync_t sync = {DMA_BUF_SYNC_WRITE};
  EXPECT_EQ(0, npu_sys_ioctl(fd, DMA_BUF_IOCTL_SYNC, &sync));
  sync.flags = DMA_BUF_SYNC_WRITE | DMA_BUF_SYNC_END;
  EXPECT_EQ(0, npu_sys_ioctl(fd, DMA_BUF_IOCTL_SYNC, &sync));
  sync.flags = DMA_BUF_SYNC_END;  // neither read nor write
  EXPECT_EQ(-1, npu_sys_ioctl(fd, DMA_BUF_IOCTL_SYNC, &sync));
  EXPECT_EQ(EINVAL, errno);
  auto syncs = npu_sim_dma_buf_syncs();
  ASSERT_EQ(3u, syncs.size());
  // The write flag is 2 and the end flag 4, which gives 6 for the second request.
  EXPECT_EQ(6u, syncs[1].flags);
  // A refused request is recorded as well, with the result the caller saw.
  EXPECT_EQ(-1, syncs[2].result);

  auto allocs = npu_sim_ion_allocations();
  ASSERT_EQ(1u, allocs.size());
  EXPECT_EQ(8192u, allocs[0].len);
  EXPECT_EQ(NPU_ION_HEAP_MASK, allocs[0].heap_id_mask);
  npu_sys_close(fd);
  EXPECT_EQ(0u, npu_sim_live_dma_bufs());
}

TEST_F(stand_ins, IonHeapRefusesWhatItHasNoRoomForAndFreesOnClose) {
  int ion = npu_sys_open(NPU_ION_DEVICE_PATH, O_RDONLY);
  ASSERT_GE(ion, 0);
  // Gives the new descriptor, or the negated errno on refusal. errno is cleared first so that a
  // value left by an earlier call cannot pass for this one's.
  auto alloc = [&](uint64_t len) {
    npu_ion_allocation_t a = {len, NPU_ION_HEAP_MASK, NPU_ION_FLAG_CACHED, -1, 0};
    errno = 0;
    return npu_sys_ioctl(ion, ION_IOC_ALLOC, &a) == 0 ? a.fd : -errno;
  };
  EXPECT_EQ(-ENOMEM, alloc((1ull << 30) + 1));  // the default heap
  // With 12288 bytes, the first 8192 leave 4096: a second 8192 is refused, 4096 fits exactly, and
  // then even one byte is too much. Closing the first buffer returns its 8192 bytes, so the same
  // request succeeds again.
  npu_sim_set_ion_heap_size(12288);
  int a = alloc(8192);
  ASSERT_GE(a, 0);
  EXPECT_EQ(-ENOMEM, alloc(8192));
  int b = alloc(4096);
  ASSERT_GE(b, 0);
  EXPECT_EQ(-ENOMEM, alloc(1));
  npu_sys_close(a);
  int c = alloc(8192);
  EXPECT_GE(c, 0);
  npu_sys_close(b);
  npu_sys_close(c);
  npu_sys_close(ion);
}

TEST_F(stand_ins, KernelRefusesWhatItDoesNotKnow) {
  int npu = open_npu();
  int buf = ion_alloc(4096);
  npu_kiv_map_buf_t m = {buf + 1000, 4096, 0};
  EXPECT_EQ(-1, npu_sys_ioctl(npu, NPU_MAP_BUF, &m));  // unknown descriptor
  m = {buf, 8192, 0};
  EXPECT_EQ(-1, npu_sys_ioctl(npu, NPU_MAP_BUF, &m));  // larger than the buffer
  m = {buf, 4096, 0};
  ASSERT_EQ(0, npu_sys_ioctl(npu, NPU_MAP_BUF, &m));
  EXPECT_NE(0u, m.npu_address);
  // The address is held in 64 bits, but its upper half must be zero.
  EXPECT_EQ(0u, m.npu_address >> 32);

  // The mapping is 4096 bytes long, so this is the first address after its end.
  npu_kiv_map_buf_t wrong = {buf, 0, m.npu_address + 4096};
  EXPECT_EQ(-1, npu_sys_ioctl(npu, NPU_UNMAP_BUF, &wrong));  // unmapped address

  npu_kiv_load_network_v2_t load = {};
  load.npu_address = m.npu_address;
  load.fd = buf;
  load.size = 4096;
  ASSERT_EQ(0, npu_sys_ioctl(npu, NPU_LOAD_NETWORK_V2, &load));
  // The handle is moved away from the one just issued, so it names no loaded network; exec below
  // does the same.
  npu_kiv_unload_network_t unload = {load.network_handle + 7};
  EXPECT_EQ(-1, npu_sys_ioctl(npu, NPU_UNLOAD_NETWORK, &unload));
  npu_kiv_exec_network_v2_t exec = {};
  exec.network_handle = load.network_handle + 7;
  EXPECT_EQ(-1, npu_sys_ioctl(npu, NPU_EXEC_NETWORK_V2, &exec));
  unload.network_handle = load.network_handle;
  EXPECT_EQ(0, npu_sys_ioctl(npu, NPU_UNLOAD_NETWORK, &unload));
  EXPECT_EQ(-1, npu_sys_ioctl(npu, NPU_UNLOAD_NETWORK, &unload));  // already gone

  npu_kiv_get_info_t info = {};
  // A Linux request code contains the size of its argument, so the right number with another size
  // is an unknown request and gets ENOTTY.
  EXPECT_EQ(-1, npu_sys_ioctl(npu, 0xC0106E01u, &info));  // right number, wrong size
  EXPECT_EQ(ENOTTY, errno);
  EXPECT_EQ(0, npu_sys_ioctl(npu, NPU_UNMAP_BUF, &m));
  EXPECT_EQ(0u, npu_sim_mapped_buffers());
  npu_sys_close(buf);
  npu_sys_close(npu);
  EXPECT_EQ(0u, npu_sim_open_devices());
}

// The last argument of both calls counts requests of that kind from 1. The second request fails
// with EIO through errno, the third returns 5 as its plain result, and the fourth succeeds again
// because each failure applies once.
TEST_F(stand_ins, NthRequestFailsAsAsked) {
  int npu = open_npu();
  npu_sim_set_fw_version(0x1234);
  npu_sim_fail(npu_sim_kind::get_info, EIO, 2);
  npu_sim_fail_result(npu_sim_kind::get_info, 5, 3);
  npu_kiv_get_info_t info = {};
  EXPECT_EQ(0, npu_sys_ioctl(npu, NPU_GET_INFO, &info));
  EXPECT_EQ(0x1234u, info.fw_version);
  EXPECT_EQ(-1, npu_sys_ioctl(npu, NPU_GET_INFO, &info));
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ(5, npu_sys_ioctl(npu, NPU_GET_INFO, &info));
  EXPECT_EQ(0, npu_sys_ioctl(npu, NPU_GET_INFO, &info));
  // The record holds failed requests too, so index 1 is the second request and index 2 the third.
  auto reqs = npu_sim_requests(npu_sim_kind::get_info);
  ASSERT_EQ(4u, reqs.size());
  EXPECT_EQ(EIO, reqs[1].error);
  EXPECT_EQ(5, reqs[2].result);
  npu_sys_close(npu);
}

TEST_F(stand_ins, PropertiesStoreAnswersAndPower) {
  int npu = open_npu();
  npu_prop_record_t r = {0x100, 1, 0, {1}};
  ASSERT_EQ(0, npu_sys_ioctl(npu, NPU_SET_PROP, &r));
  EXPECT_TRUE(npu_sim_firmware_on());
  r = {0x101, 2, 0, {7, 9}};
  ASSERT_EQ(0, npu_sys_ioctl(npu, NPU_SET_PROP, &r));
  // The request asks with a count of 1, yet two values were stored; the answer overwrites the
  // count with 2.
  r = {0x101, 1, 0, {}};
  ASSERT_EQ(0, npu_sys_ioctl(npu, NPU_GET_PROP, &r));
  EXPECT_EQ(2u, r.num_params);
  EXPECT_EQ(9u, r.prop_param[1]);
  r = {0x104, 1, 0, {}};
  // Nothing was stored under 0x104, so the answer comes from the hardware version set here.
  npu_sim_set_hw_version(0x10010000u);
  ASSERT_EQ(0, npu_sys_ioctl(npu, NPU_GET_PROP, &r));
  EXPECT_EQ(0x10010000u, r.prop_param[0]);
  npu_sim_set_property_unanswered(0x104);
  EXPECT_EQ(-1, npu_sys_ioctl(npu, NPU_GET_PROP, &r));
  r = {0x101, 1, 99, {}};  // no such network
  EXPECT_EQ(-1, npu_sys_ioctl(npu, NPU_GET_PROP, &r));
  npu_sys_close(npu);
}

TEST_F(stand_ins, SystemPropertiesFromTestsAndEnvironment) {
  char value[SYSTEM_PROPERTY_VALUE_MAX];
  EXPECT_EQ(0, __system_property_get("vendor.test.unset", value));
  EXPECT_STREQ("", value);
  // The variable's name is a fixed prefix followed by the property's name with its dots turned
  // into underscores.
  setenv("NPU_SYSPROP_vendor_test_env", "0x3f", 1);
  EXPECT_EQ(4, __system_property_get("vendor.test.env", value));
  EXPECT_STREQ("0x3f", value);
  // A value set by the test wins over the environment, which still holds "0x3f" at this point.
  npu_sim_set_system_property("vendor.test.env", "7");
  EXPECT_EQ(1, __system_property_get("vendor.test.env", value));
  // The environment belongs to the process and would otherwise reach tests that run later.
  unsetenv("NPU_SYSPROP_vendor_test_env");
}

TEST_F(stand_ins, SysfsFilesLiveUnderTheChosenRoot) {
  const char* tmp = std::getenv("NPU_TEST_TMP");
  std::string root = std::string(tmp != nullptr ? tmp : "/tmp") + "/sysfs_stand_in";
  std::string dir = root + "/sys/devices/soc0";
  ASSERT_EQ(0, system(("mkdir -p " + dir).c_str()));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before anything reads it.
  std::ofstream(dir + "/soc_id") << "7201\n";
  EXPECT_NE(0, npu_sys_access("/sys/devices/soc0/soc_id", F_OK));  // no root yet
  npu_sim_set_sysfs_root(root);
  EXPECT_EQ(0, npu_sys_access("/sys/devices/soc0/soc_id", F_OK));
  int fd = npu_sys_open("/sys/devices/soc0/soc_id", O_RDONLY);
  ASSERT_GE(fd, 0);
  // Four bytes are read, leaving out the newline in the file, and the fifth stays zero to end the
  // string.
  char buf[5] = {0};
  EXPECT_EQ(4, npu_sys_read(fd, buf, 4));
  EXPECT_STREQ("7201", buf);
  npu_sys_close(fd);
}

TEST_F(stand_ins, RemoteCallsAreRecordedAndCanFail) {
  int buf = ion_alloc(4096);
  uint64_t dsp = 0;
  ASSERT_EQ(0, remote_mmap64(buf, 0, 0, 4096, &dsp));
  EXPECT_NE(0u, dsp);
  EXPECT_NE(0, remote_mmap64(buf + 1000, 0, 0, 4096, &dsp));  // not a dma-buf
  // Without a count the next request fails. The failed unmap leaves the mapping in place, so the
  // second attempt releases it and the third finds nothing.
  npu_sim_fail_result(npu_sim_kind::remote_munmap, 14);
  EXPECT_EQ(14, remote_munmap64(dsp, 4096));
  EXPECT_EQ(0, remote_munmap64(dsp, 4096));
  EXPECT_NE(0, remote_munmap64(dsp, 4096));  // already released
  auto calls = npu_sim_remote_calls();
  // Two maps and three unmaps, the refused ones included.
  ASSERT_EQ(5u, calls.size());
  EXPECT_TRUE(calls[0].map);
  EXPECT_EQ(buf, calls[0].fd);
  EXPECT_EQ(4096, calls[0].size);
  npu_sys_close(buf);
}

}  // namespace
