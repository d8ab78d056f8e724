// Eight clients load, execute, allocate, free and unload networks of their own while all of them
// execute and query one shared network. Run under ThreadSanitizer it shows unguarded state; on
// its own it shows lost counter updates and broken results.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "compile_fixture.h"
#include "network_fixture.h"
#include "npu_execute.h"
#include "npu_ion.h"

using namespace net_test;

namespace {

constexpr uint32_t kInputId = 3;
constexpr int kThreads = 8;
constexpr int kRounds = 40;

void describe_bytes(_npu_buffer_v2_t& r) {
  r.desc.num_dims = 1;
  npu_dimension_t& d = r.desc.dims[0];
  std::memset(&d, 0, sizeof d);
  d.dimtype = NPU_DIM_X;
  d.length = kIoBytes;
  d.num_elements = kIoBytes;
  d.element_size = 1;
  d.blockSize = 1;
  d.stride = 1;
  r.desc.quant.type = NPU_QUANT_TF8;
  r.desc.quant.delta = 1.0f;
}

// An object set whose input and output records carry accelerator memory of the client's.
struct described_objects : client_objects {
  described_objects() : client_objects(1) {
    for (_npu_buffer_v2_t* r : {&inputs[0], &outputs[0]}) {
      EXPECT_EQ(npu_alloc_memory(&r->mem), NPU_STS_SUCCESS);
      EXPECT_EQ(ioctl_map_npu_buf(r->mem.fd, r->mem.size, &r->mem.npu_address), NPU_STS_SUCCESS);
      describe_bytes(*r);
    }
  }
};

// Counts of what went wrong, by kind, from all threads.
struct failures {
  std::atomic<int> load{0}, execute{0}, result{0}, buffers{0}, queries{0}, unload{0};
};

// One execution with the client's own plain memory, read back raw.
bool execute_once(uint32_t handle, uint8_t seed, failures* f) {
  std::vector<uint8_t> in(kIoBytes), out(kIoBytes, 0);
  for (uint32_t k = 0; k < kIoBytes; ++k) in[k] = static_cast<uint8_t>(seed + k * 7);
  _npu_buffer_v2_t u_in, u_out;
  std::memset(&u_in, 0, sizeof u_in);
  std::memset(&u_out, 0, sizeof u_out);
  for (_npu_buffer_v2_t* u : {&u_in, &u_out}) {
    u->mem.size = kIoBytes;
    describe_bytes(*u);
  }
  u_in.mem.cpu_address = in.data();
  u_in.desc.BufferID = kInputId;
  u_out.mem.cpu_address = out.data();
  u_out.desc.BufferID = kOutputId;
  npu_execute_network_v2_param_t r =
      single_request<npu_execute_network_v2_param_t>(handle, &u_in, &u_out);
  r.flags = NPU_EXEC_FLAG_DIRECT_INPUT | NPU_EXEC_FLAG_RAW_OUTPUT;
  if (npu_execute_network_v2(&r) != 0) return ++f->execute, false;
  if (out != in) return ++f->result, false;
  return true;
}

void client_rounds(uint32_t shared, int id, failures* f) {
  described_objects own;
  for (int round = 0; round < kRounds; ++round) {
    uint32_t handle = 0;
    if (npu_load_network_v2(&own.objects, &handle) != 0) {
      ++f->load;
      continue;
    }
    execute_once(handle, static_cast<uint8_t>(id * 31 + round), f);
    execute_once(shared, static_cast<uint8_t>(id * 17 + round), f);

    _npu_buffer_v2_t b;
    std::memset(&b, 0, sizeof b);
    b.desc.BufferID = kOutputId;
    npu_alloc_buffer_v2_req_t a = {handle, &b, NPU_ALLOC_FLAG_NO_DSP};
    npu_free_buffer_v2_req_t fr = {handle, &b};
    if (npu_alloc_buffer_v2(&a) != 0 || b.mem.size != kIoBytes || npu_free_buffer_v2(&fr) != 0)
      ++f->buffers;

    uint32_t ins = 0, outs = 0, size = 0;
    _npu_buffer_desc_v2_t d;
    if (npu_get_num_buffers(shared, &ins, &outs) != 0 || ins != 1 || outs != 1 ||
        npu_get_buffer_desc(shared, kOutputId, &d, &size) != 0 || size != kIoBytes)
      ++f->queries;

    if (npu_unload_network(handle) != 0) ++f->unload;
  }
}

class ConcurrencyTest : public network_test {};

TEST_F(ConcurrencyTest, EightClientsShareOneNetwork) {
  play_copy(kInputId, kOutputId, kIoBytes);
  described_objects shared_objects;
  const counters before;
  // The shared network sits behind a slot the clients' networks take and give back, so every
  // lookup of it walks past entries that change.
  const uint32_t first = load(shared_objects);
  const uint32_t shared = load(shared_objects);
  ASSERT_NE(shared, 0u);
  ASSERT_EQ(npu_unload_network(first), NPU_STS_SUCCESS);

  failures f;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(client_rounds, shared, t, &f);
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(f.load.load(), 0);
  EXPECT_EQ(f.execute.load(), 0);
  EXPECT_EQ(f.result.load(), 0);
  EXPECT_EQ(f.buffers.load(), 0);
  EXPECT_EQ(f.queries.load(), 0);
  EXPECT_EQ(f.unload.load(), 0);
  EXPECT_EQ(npu_unload_network(shared), NPU_STS_SUCCESS);
  // Every driver allocation and accelerator mapping was given back, none lost on the way.
  before.expect_same_now();
  EXPECT_TRUE(table_empty());
  npu_sim_set_accelerator_hook(nullptr);
}

// Reading a blob resets the factory's reserved tensor ids, which a compilation reads on its worker
// threads: a resize must wait for a load that compiles.
TEST_F(ConcurrencyTest, ResizesWhileLoadsCompile) {
  compile_test::model m = compile_test::small_network(8, 8, 8, ZOR_NN_OP_NOP);
  std::atomic<int> loads{0}, resizes{0};
  std::thread loader([&] {
    for (int i = 0; i < 6; ++i) {
      npu_load_network_param_t r = m.request();
      uint32_t handle = 0;
      if (npu_load_network(&r, &handle) == 0 && npu_unload_network(handle) == 0) ++loads;
    }
  });
  std::thread resizer([&] {
    for (int i = 0; i < 6; ++i) {
      npu_resize_network_param_t p;
      std::memset(&p, 0, sizeof p);
      const int32_t dims[4] = {1, 16, 16, 8};
      std::memcpy(p.dims, dims, sizeof dims);
      p.model = m.blob.data();
      if (npu_resize_network_init(&p) == 0 && npu_resize_network_deinit(&p) == 0) ++resizes;
    }
  });
  loader.join();
  resizer.join();
  EXPECT_EQ(loads.load(), 6);
  EXPECT_EQ(resizes.load(), 6);
  EXPECT_TRUE(table_empty());
}

// The counters the device's closing logs are the ones buffer calls update from other threads.
TEST_F(ConcurrencyTest, IonCountersAreReadUnderTheirLock) {
  std::atomic<int> failed{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        void* cpu = nullptr;
        int32_t fd = -1;
        if (npu_ion_malloc(4096, &cpu, &fd, 0) != 0) {
          ++failed;
          continue;
        }
        npu_ion_free(cpu, 4096, fd);
      }
    });
  }
  std::thread reader([&] {
    while (!done.load()) npu_ion_print_profiler_stats();
  });
  for (std::thread& t : threads) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failed.load(), 0);
}

}  // namespace
