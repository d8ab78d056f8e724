// Eight clients on every load road at once: each loads networks of its own by compiling a blob
// and from its own serialised image, allocates buffers for them, executes with per-layer
// statistics, serialises, frees and unloads, and all execute one shared network; one more thread
// resizes blobs meanwhile. Run under ThreadSanitizer it shows unguarded state on these roads.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "compile_fixture.h"
#include "image_builder.h"
#include "network_fixture.h"
#include "npu_execute.h"

using namespace net_test;

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 10;
constexpr uint32_t kLayers = 3;
// Both sides of the copy have this many bytes: the images are built with it, the played
// accelerator copies that much, and execute_once sizes its vectors by it.
constexpr uint32_t kImageIo = 64;

// One set is shared by all client threads and the resizer, so each count is atomic. A failing step
// only adds to its kind, and the test body checks the totals once every thread has been joined.
struct failures {
  std::atomic<int> image_load{0}, compile_load{0}, execute{0}, buffers{0}, serialise{0}, unload{0},
      resize{0};
};

// The version fields are asked from the running driver, not fixed here, so the image carries the
// same versions as the driver that loads it. Each call builds separate bytes, which gives every
// client an image of its own.
std::vector<uint8_t> stamped_image() {
  image_test::image_shape sh;
  sh.layers = kLayers;
  sh.io_bytes = kImageIo;
  sh.hw = get_npu_hw_version(), sh.fw = get_npu_fw_version();
  sh.compiler = get_nnc_compiler_version(), sh.driver = get_npu_drv_version();
  return image_test::build_image(sh);
}

// The request only borrows the vector's storage: the vector must outlive the request and must not
// be resized after this call.
npu_load_network_param_t request_of(std::vector<uint8_t>& model) {
  npu_load_network_param_t r;
  std::memset(&r, 0, sizeof r);
  r.model = model.data();
  r.model_size = static_cast<uint32_t>(model.size());
  return r;
}

// Client memory in the network's own description, statistics per layer.
bool execute_once(uint32_t handle, uint8_t seed) {
  std::vector<uint8_t> in(kImageIo), out(kImageIo, 0);
  for (uint32_t k = 0; k < kImageIo; ++k) in[k] = static_cast<uint8_t>(seed + k * 7);
  _npu_buffer_v2_t u_in, u_out;
  std::memset(&u_in, 0, sizeof u_in);
  std::memset(&u_out, 0, sizeof u_out);
  uint32_t size = 0;
  // Id 3 is the input that play_copy is given in the test body. The size is checked before the run
  // because the vectors hold exactly kImageIo bytes.
  if (npu_get_buffer_desc(handle, 3, &u_in.desc, &size) != 0 || size != kImageIo) return false;
  if (npu_get_buffer_desc(handle, kOutputId, &u_out.desc, &size) != 0 || size != kImageIo)
    return false;
  u_in.mem.size = u_out.mem.size = kImageIo;
  u_in.mem.cpu_address = in.data();
  u_out.mem.cpu_address = out.data();
  npu_layer_profile_t profile[kLayers + 2];
  npu_execute_network_v2_param_t r =
      single_request<npu_execute_network_v2_param_t>(handle, &u_in, &u_out);
  r.layer_profile = profile;
  r.flags = NPU_STATS_PER_LAYER | NPU_EXEC_FLAG_RAW_OUTPUT;
  // The played accelerator copies input to output, so equal bytes show that this call got its own
  // result and not that of another thread on the same network.
  return npu_execute_network_v2(&r) == 0 && out == in;
}

void client_rounds(uint32_t shared, int id, int compile_status, failures* f) {
  std::vector<uint8_t> image = stamped_image();
  compile_test::model blob = compile_test::small_network();
  for (int round = 0; round < kRounds; ++round) {
    // No two clients or rounds share a seed: 31 exceeds the ten rounds, and the largest, 7 * 31 +
    // 9 = 226, still fits a byte. A result mixed up between threads therefore differs in its
    // bytes.
    const uint8_t seed = static_cast<uint8_t>(id * 31 + round);
    npu_load_network_param_t ir = request_of(image);
    uint32_t handle = 0;
    if (npu_load_network(&ir, &handle) != 0) {
      ++f->image_load;
    } else {
      if (!execute_once(handle, seed)) ++f->execute;
      _npu_buffer_v2_t b;
      std::memset(&b, 0, sizeof b);
      b.desc.BufferID = kOutputId;
      // Allocation and release use the same record b, so the release sees what the allocation
      // wrote into it. If the allocation fails, the release is skipped.
      npu_alloc_buffer_v2_req_t a = {handle, &b, NPU_ALLOC_FLAG_NO_DSP};
      npu_free_buffer_v2_req_t fr = {handle, &b};
      if (npu_alloc_buffer_v2(&a) != 0 || npu_free_buffer_v2(&fr) != 0) ++f->buffers;
      uint32_t size = 0;
      std::vector<uint8_t> copy;
      if (npu_get_serialize_network_size(handle, &size) != 0 || size != image.size()) {
        ++f->serialise;
      } else {
        // The object section holds the load's patched object, so the copy is checked by
        // loading it again.
        copy.resize(size);
        // The request is made before the bytes exist, which works because it holds only the
        // pointer and size. It must come after the resize, which may move the storage.
        npu_load_network_param_t again = request_of(copy);
        uint32_t second = 0;
        if (npu_serialize_network(&ir, handle, copy.data(), size) != 0 ||
            npu_load_network(&again, &second) != 0 || npu_unload_network(second) != 0)
          ++f->serialise;
      }
      if (npu_unload_network(handle) != 0) ++f->unload;
    }

    npu_load_network_param_t cr = blob.request();
    handle = 0;
    const int s = npu_load_network(&cr, &handle);
    // A compilation that fails is no failure here as long as it gives the status seen on a single
    // thread; only a successful one has a handle to unload.
    if (s != compile_status) ++f->compile_load;
    if (s == 0 && npu_unload_network(handle) != 0) ++f->unload;

    if (!execute_once(shared, seed)) ++f->execute;
  }
}

class ConcurrencyRoadsTest : public network_test {};

TEST_F(ConcurrencyRoadsTest, EightClientsOnEveryRoadWhileBlobsAreResized) {
  play_copy(3, kOutputId, kImageIo);
  npu_sim_stats_script script;
  script.total_ticks = 1920;
  script.layer_ticks = {192, 384, 96};
  npu_sim_set_stats_script(script);
  // Taken before the first load, so that the comparison at the end covers every network of this
  // test, the shared one included.
  const counters before;

  // What compiling the blob gives on its own, however far the compiler is built: every thread
  // must get the same.
  compile_test::model blob = compile_test::small_network();
  npu_load_network_param_t cr = blob.request();
  uint32_t handle = 0;
  const int compile_status = npu_load_network(&cr, &handle);
  if (compile_status == 0) {
    ASSERT_EQ(npu_unload_network(handle), NPU_STS_SUCCESS);
  }

  std::vector<uint8_t> shared_image = stamped_image();
  npu_load_network_param_t sr = request_of(shared_image);
  uint32_t shared = 0;
  ASSERT_EQ(npu_load_network(&sr, &shared), NPU_STS_SUCCESS);

  failures f;
  std::atomic<bool> done{false};
  std::thread resizer([&] {
    compile_test::model m = compile_test::small_network();
    while (!done.load()) {
      npu_resize_network_param_t p;
      std::memset(&p, 0, sizeof p);
      const int32_t dims[4] = {1, 16, 16, 8};
      std::memcpy(p.dims, dims, sizeof dims);
      p.model = m.blob.data();
      if (npu_resize_network_init(&p) != 0 || npu_resize_network_deinit(&p) != 0) ++f.resize;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back(client_rounds, shared, t, compile_status, &f);
  for (std::thread& t : threads) t.join();
  // Set only after the clients have finished, so resizes go on through all their rounds; without
  // it the join below would not return.
  done = true;
  resizer.join();

  EXPECT_EQ(f.image_load.load(), 0);
  EXPECT_EQ(f.compile_load.load(), 0);
  EXPECT_EQ(f.execute.load(), 0);
  EXPECT_EQ(f.buffers.load(), 0);
  EXPECT_EQ(f.serialise.load(), 0);
  EXPECT_EQ(f.unload.load(), 0);
  EXPECT_EQ(f.resize.load(), 0);
  // The shared network has to go before the counters are compared, or what it still holds would
  // count as a difference.
  EXPECT_EQ(npu_unload_network(shared), NPU_STS_SUCCESS);
  before.expect_same_now();
  EXPECT_TRUE(table_empty());
  EXPECT_TRUE(npu_sim_loaded_networks().empty());
  EXPECT_EQ(npu_deinit(), NPU_STS_SUCCESS);
  EXPECT_EQ(npu_sim_open_devices(), 0u);
  npu_sim_set_accelerator_hook(nullptr);
}

}  // namespace
