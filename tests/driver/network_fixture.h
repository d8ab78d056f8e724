#ifndef NETWORK_FIXTURE_H
#define NETWORK_FIXTURE_H

// A client-compiled object set (object, network and intermediate buffers, input and output
// records) in ION memory, built from the public interface, and the counters a load must leave
// balanced.

#include <fcntl.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "driver_fixture.h"
#include "npu_ioctl.h"
#include "npu_network_internal.h"
#include "npu_user_driver.h"
#include "os_state.h"
#include "ubo_builder.h"

namespace net_test {

constexpr uint32_t kNetworkId = 0xFFFFFFFFu;       // -1
constexpr uint32_t kIntermediateId = 0xFFFFFFFEu;  // -2
constexpr uint32_t kOutputId = 9;
constexpr uint32_t kNetworkBytes = 4096;
constexpr uint32_t kIntermediateBytes = 8192;
constexpr uint32_t kIoBytes = 1024;
// Byte offsets in the object where the network and intermediate addresses are patched.
constexpr uint32_t kNetworkPatchAt = 64 + 64;
constexpr uint32_t kIntermediatePatchAt = 64 + 68;
constexpr uint32_t kNetworkAddend = 0x20;

inline _npu_buffer_v2_t io_record(uint32_t id) {
  _npu_buffer_v2_t r;
  std::memset(&r, 0, sizeof r);
  r.mem.size = kIoBytes;
  r.desc.BufferID = id;
  r.desc.num_dims = 1;
  r.desc.dims[0].length = id;  // tells the records apart
  return r;
}

// Inputs 3 (and 4) with two locations each, output 9 with one.
struct client_objects {
  std::vector<_npu_buffer_v2_t> inputs;
  std::vector<_npu_buffer_v2_t> outputs;
  npu_network_objects_t objects;
  uint32_t object_size = 0;

  explicit client_objects(uint32_t num_inputs = 1, uint32_t load_flags = 0) {
    ubo_test::ubo_builder b;
    b.add_chunk(1, 128).add_chunk(2, 64);
    b.add_buffer(3, {ubo_test::word_at(1, 16), ubo_test::word_at(2, 16)});
    if (num_inputs > 1) b.add_buffer(4, {ubo_test::word_at(1, 20), ubo_test::word_at(2, 20)});
    b.add_buffer(kOutputId, {ubo_test::word_at(2, 28)});
    b.add_buffer(kNetworkId, {ubo_test::word_at(1, 64, kNetworkAddend)});
    b.add_buffer(kIntermediateId, {ubo_test::word_at(1, 68)});
    const std::vector<uint8_t> bytes = b.build();
    object_size = static_cast<uint32_t>(bytes.size());

    std::memset(&objects, 0, sizeof objects);
    objects.ubo.size = object_size;
    EXPECT_EQ(npu_alloc_memory(&objects.ubo), NPU_STS_SUCCESS);
    std::memcpy(objects.ubo.cpu_address, bytes.data(), bytes.size());
    objects.network.buffer_id = -1;
    objects.network.mem.size = kNetworkBytes;
    EXPECT_EQ(npu_alloc_memory(&objects.network.mem), NPU_STS_SUCCESS);
    objects.intermediate.buffer_id = -2;
    objects.intermediate.mem.size = kIntermediateBytes;
    EXPECT_EQ(npu_alloc_memory(&objects.intermediate.mem), NPU_STS_SUCCESS);
    for (uint32_t i = 0; i < num_inputs; ++i) inputs.push_back(io_record(3 + i));
    outputs.push_back(io_record(kOutputId));
    objects.num_inputs = num_inputs;
    objects.inputs = inputs.data();
    objects.num_outputs = 1;
    objects.outputs = outputs.data();
    objects.num_layers = 3;
    objects.load_flags = load_flags;
  }
  ~client_objects() {
    for (std::vector<_npu_buffer_v2_t>* records : {&inputs, &outputs})
      for (_npu_buffer_v2_t& r : *records)
        if (r.mem.fd > 0) npu_free_memory(&r.mem);
    npu_free_memory(&objects.ubo);
    npu_free_memory(&objects.network.mem);
    npu_free_memory(&objects.intermediate.mem);
  }
  client_objects(const client_objects&) = delete;
  client_objects& operator=(const client_objects&) = delete;
};

// What a load or a buffer call takes and must give back.
struct counters {
  unsigned mapped = npu_sim_mapped_buffers();
  unsigned dma_bufs = npu_sim_live_dma_bufs();
  uint32_t driver_maps = g_npu_ioctl_state.map_count - g_npu_ioctl_state.unmap_count;
  uint32_t driver_mem = g_os_mem_counters.allocs - g_os_mem_counters.frees;
  size_t networks = npu_sim_loaded_networks().size();

  void expect_same_now() const {
    counters later;
    EXPECT_EQ(later.mapped, mapped);
    EXPECT_EQ(later.dma_bufs, dma_bufs);
    EXPECT_EQ(later.driver_maps, driver_maps);
    EXPECT_EQ(later.driver_mem, driver_mem);
    EXPECT_EQ(later.networks, networks);
  }
};

// Client memory the driver must leave alone: its descriptor open, its pages writable.
inline void expect_client_memory_intact(const npu_memory_t& m) {
  ASSERT_NE(fcntl(m.fd, F_GETFD), -1) << "descriptor " << m.fd << " was closed";
  // A page the driver unmapped no longer lies in a mapping of the descriptor's size.
  unsigned char page = 0;
  ASSERT_EQ(mincore(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(m.cpu_address) &
                                            ~uintptr_t(4095)),
                    1, &page),
            0)
      << "memory at " << m.cpu_address << " was unmapped";
  std::memset(m.cpu_address, 0x5A, m.size);
}

// Whether a delayed-free node of the context holds this memory.
inline bool queued_for_release(const npu_network_context_t* c, const npu_memory_t& m) {
  for (const npu_delayed_buffer_t* d = c->delayed_free; d != nullptr; d = d->next)
    if (d->mem.cpu_address == m.cpu_address || d->mem.fd == m.fd) return true;
  return false;
}

// An execution request (either form) of one input and one output.
template <class Request, class Record>
Request single_request(uint32_t handle, Record* in, Record* out) {
  Request r;
  std::memset(&r, 0, sizeof r);
  r.handle = handle;
  r.num_inputs = 1;
  r.inputs = in;
  r.num_outputs = 1;
  r.outputs = out;
  return r;
}

inline const npu_kiv_patch_value_t* value_with_id(const std::vector<npu_kiv_patch_value_t>& v,
                                                  uint32_t id) {
  for (const auto& p : v)
    if (p.id == id) return &p;
  return nullptr;
}

// The accelerator copies `bytes` from the buffer patched as `from` into the one patched as `to`.
inline void play_copy(uint32_t from, uint32_t to, uint32_t bytes) {
  npu_sim_set_accelerator_hook(
      [from, to, bytes](uint32_t, const std::vector<npu_kiv_patch_value_t>& v) {
        const npu_kiv_patch_value_t* in = value_with_id(v, from);
        const npu_kiv_patch_value_t* out = value_with_id(v, to);
        if (in == nullptr || out == nullptr) return;
        std::vector<uint8_t> data(bytes);
        if (npu_sim_npu_read(static_cast<uint32_t>(in->value), data.data(), bytes))
          npu_sim_npu_write(static_cast<uint32_t>(out->value), data.data(), bytes);
      });
}

inline bool table_empty() {
  if (g_npu_host.ctx == nullptr) return true;
  for (const npu_network_entry_t& e : g_npu_host.ctx->networks)
    if (e.in_use) return false;
  return true;
}

// An initialised driver on the given hardware.
class network_test : public driver_test {
 protected:
  void SetUp() override {
    driver_test::SetUp();
    npu_sim_set_hw_version(hw_version());
    ASSERT_EQ(npu_init(), NPU_STS_SUCCESS);
  }
  virtual uint32_t hw_version() const { return NPU_HW_VERSION_1_1; }

  uint32_t load(client_objects& c) {
    uint32_t handle = 0;
    EXPECT_EQ(npu_load_network_v2(&c.objects, &handle), NPU_STS_SUCCESS);
    return handle;
  }
};

}  // namespace net_test

#endif
