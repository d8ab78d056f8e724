// Fails every point at which an operation can fail, one at a time: each kernel request, ION
// allocation, mapping, dma-buf sync and DSP call of the simulated device, each os_mem_alloc and
// each C++ allocation. The points are enumerated from a clean run of the same operation. Every case
// must end with a failure status (or a tolerated success), nothing left behind, and a driver that
// still loads, executes and unloads.
#include <errno.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "../driver/compile_fixture.h"
#include "../driver/network_fixture.h"
#include "capped_allocator.h"
#include "countdown.h"
#include "image_builder.h"
#include "npu_execute.h"
#include "op_kind_graph.h"
#include "small_graph.h"
#include "zor_nn_compiler.h"

using namespace net_test;

// Present only in a sanitizer build.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace {

constexpr uint32_t kInputId = 3;
constexpr uint32_t kLayers = 3;

// ---- what a case runs on ------------------------------------------------------------------

// kIoBytes elements as 4 channel planes of 16 x 16, in the network's TF8 or the client's float.
void describe(_npu_buffer_v2_t& r, uint32_t type) {
  r.desc.num_dims = 3;
  const uint32_t kinds[3] = {NPU_DIM_I, NPU_DIM_Y, NPU_DIM_X};
  const uint32_t lengths[3] = {4, 16, 16};
  const uint32_t strides[3] = {256, 16, 1};
  for (int k = 0; k < 3; ++k) {
    npu_dimension_t& d = r.desc.dims[k];
    std::memset(&d, 0, sizeof d);
    d.dimtype = kinds[k];
    d.length = lengths[k];
    d.num_elements = lengths[k];
    d.stride = strides[k];
    d.blockSize = 1;
    d.element_size = type == NPU_QUANT_FLOAT ? 4 : 1;
  }
  r.desc.quant.type = type;
  r.desc.quant.delta = 0.5f;
  r.desc.quant.min = -8.0f;
  r.desc.quant.max = 119.5f;
  r.desc.quant.offset = -16.0f;
}

// A client object set whose TF8 input and output sit in the client's accelerator memory, and a
// client that reads and writes float: every execution converts both ways.
struct world {
  client_objects objects{1};
  std::vector<float> in = std::vector<float>(kIoBytes), out = std::vector<float>(kIoBytes);
  _npu_buffer_v2_t u_in, u_out;
  npu_layer_profile_t profile[kLayers + 2];
  uint32_t handle = 0;
  small_graph graph;
  capped_allocator allocator{64ull << 20};
  compile_test::model blob = compile_test::small_network();
  std::vector<uint8_t> image;
  npu_load_network_param_t image_request;
  std::vector<uint8_t> serialised;

  world() {
    for (_npu_buffer_v2_t* r : {&objects.inputs[0], &objects.outputs[0]}) {
      EXPECT_EQ(npu_alloc_memory(&r->mem), NPU_STS_SUCCESS);
      EXPECT_EQ(ioctl_map_npu_buf(r->mem.fd, r->mem.size, &r->mem.npu_address), NPU_STS_SUCCESS);
      describe(*r, NPU_QUANT_TF8);
    }
    for (uint32_t k = 0; k < kIoBytes; ++k)
      in[k] = -8.0f + 0.5f * static_cast<float>((k * 37) % 256);
    for (_npu_buffer_v2_t* u : {&u_in, &u_out}) {
      std::memset(u, 0, sizeof *u);
      u->mem.size = kIoBytes * 4;
      describe(*u, NPU_QUANT_FLOAT);
    }
    u_in.mem.cpu_address = in.data();
    u_in.desc.BufferID = kInputId;
    u_out.mem.cpu_address = out.data();
    u_out.desc.BufferID = kOutputId;

    // Two layers, so the data-and-code stage has work for its threads.
    zor_nn_node_base* prev = graph.input("in", {1, 4, 4, 8});
    for (int i = 0; i < 2; ++i) {
      prev = graph.op(ZOR_NN_OP_MAXPOOL, "l" + std::to_string(i), {prev}, {1, 4, 4, 8},
                      ZOR_NN_DATA_UINT8, small_graph::tf8(), static_cast<unsigned int>(10 + i));
      prev->prop_container().set_stride({1, 1, 1, 1});
      prev->prop_container().set_pooling({1, 1, 1, 1});
    }
    graph.output("out", prev);

    image_test::image_shape sh;
    sh.hw = get_npu_hw_version(), sh.fw = get_npu_fw_version();
    sh.compiler = get_nnc_compiler_version(), sh.driver = get_npu_drv_version();
    image = image_test::build_image(sh);
    std::memset(&image_request, 0, sizeof image_request);
    image_request.model = image.data();
    image_request.model_size = static_cast<uint32_t>(image.size());
  }
  // client_objects gives the records' memory back.
  int load() { return npu_load_network_v2(&objects.objects, &handle); }
  int execute() {
    npu_execute_network_v2_param_t r =
        single_request<npu_execute_network_v2_param_t>(handle, &u_in, &u_out);
    r.layer_profile = profile;
    r.flags = NPU_STATS_PER_LAYER;
    return npu_execute_network_v2(&r);
  }
  int unload() {
    const int s = npu_unload_network(handle);
    if (npu_get_network_entry(handle) == nullptr) handle = 0;
    return s;
  }
  int load_compiling(compile_test::model& m) {
    npu_load_network_param_t r = m.request();
    return npu_load_network(&r, &handle);
  }
  compile_test::model branches;  // made by its operation's preparation only
  int load_image() { return npu_load_network(&image_request, &handle); }
  // The client's image buffer is had before the operation.
  int load_image_for_serialising() {
    uint32_t size = 0;
    const int s = load_image();
    if (s == 0 && npu_get_serialize_network_size(handle, &size) == 0) serialised.resize(size);
    return s;
  }
  int serialise() {
    uint32_t size = 0;
    const int s = npu_get_serialize_network_size(handle, &size);
    if (s != 0) return s;
    if (size != serialised.size()) return -1;
    return npu_serialize_network(&image_request, handle, serialised.data(), size);
  }
  int resize() {
    npu_resize_network_param_t p;
    std::memset(&p, 0, sizeof p);
    const int32_t dims[4] = {1, 16, 16, 8};
    std::memcpy(p.dims, dims, sizeof dims);
    p.model = blob.blob.data();
    const int s = npu_resize_network_init(&p);
    if (s == 0) npu_resize_network_deinit(&p);
    return s;
  }
  static int compile_on(small_graph& g, capped_allocator& allocator, bool first_generation) {
    std::unique_ptr<zor_nn_compiler> c(zor_nn_factory::get()->create_compiler());
    if (!c) return 1;
    if (first_generation) c->set_property(ZOR_NN_COMPILE_HW_GENERATION, 0u);
    const unsigned int s = c->init(allocator);
    return static_cast<int>(s != 0 ? s : c->compile(*g.g));
  }
  int compile() { return compile_on(graph, allocator, false); }
  // One graph of each op kind in turn, each of them compiling cleanly.
  std::vector<std::unique_ptr<small_graph>> kinds;
  int compile_kinds() {
    for (const std::unique_ptr<small_graph>& g : kinds) {
      const int s = compile_on(*g, allocator, true);
      if (s != 0) return s;
    }
    return 0;
  }
};

// ---- the operations ------------------------------------------------------------------------

struct operation {
  const char* name;
  int (*prepare)(world&);  // run before the faults are armed; 0 expected
  int (*run)(world&);
  int clean;                 // the status of a clean run, or kAnyStatus
  unsigned long stride = 1;  // C++ allocations past the first 500: every stride-th
  // Nonzero: small enough for every stage to fail each C++ allocation, the points dealt in turn
  // to this many cases, which ctest runs side by side.
  unsigned parts = 0;
};
constexpr int kAnyStatus = -1;
// The branch load's some 10 000 points take several minutes under the sanitizers on one core.
constexpr unsigned kBranchParts = 8;

int nothing(world&) { return 0; }
int kinds_made(world& w) {
  for (zor_nn_op_type op :
       {ZOR_NN_OP_CONV2D, ZOR_NN_OP_DECONV, ZOR_NN_OP_AVGPOOL, ZOR_NN_OP_MAXPOOL, ZOR_NN_OP_CONCAT,
        ZOR_NN_OP_ELEMENTWISE_MUL, ZOR_NN_OP_RESIZE_BILINEAR, ZOR_NN_OP_PRELU, ZOR_NN_OP_RELU,
        ZOR_NN_OP_SIGMOID})
    w.kinds.push_back(op_kind_graph(op));
  return 0;
}
int branches_made(world& w) {
  w.branches = compile_test::branch_network();
  return w.branches.blob.empty() ? 1 : 0;
}
int loaded(world& w) { return w.load(); }
int image_loaded(world& w) { return w.load_image_for_serialising(); }

// The compile's own status follows what the targets lower so far; a fault must still fail it.
const operation kOperations[] = {
    {"load_object_set", nothing, [](world& w) { return w.load(); }, 0},
    {"execute", loaded, [](world& w) { return w.execute(); }, 0},
    {"unload", loaded, [](world& w) { return w.unload(); }, 0},
    {"load_by_compiling", nothing, [](world& w) { return w.load_compiling(w.blob); }, kAnyStatus},
    // Concatenation and element-wise add make their ports as the blob is read: no sample.
    {"load_by_compiling_branches", branches_made,
     [](world& w) { return w.load_compiling(w.branches); }, 0, 1, kBranchParts},
    {"load_image", nothing, [](world& w) { return w.load_image(); }, 0},
    {"serialise", image_loaded, [](world& w) { return w.serialise(); }, 0},
    {"resize", nothing, [](world& w) { return w.resize(); }, 0},
    {"compile", nothing, [](world& w) { return w.compile(); }, kAnyStatus},
    // Some thirty thousand C++ allocations: the test stages take a sample.
    {"compile_op_kinds", kinds_made, [](world& w) { return w.compile_kinds(); }, 0, 32},
};

// ---- the fault kinds -----------------------------------------------------------------------

enum class source { kernel, cxx, os_mem };

struct fault_kind {
  const char* name;
  source from;
  npu_sim_kind kind;  // source::kernel
  int error_no;
};

#define KERNEL(k, e) \
  { #k "_" #e, source::kernel, npu_sim_kind::k, e }
#define KERNEL3(k) KERNEL(k, EIO), KERNEL(k, ETIMEDOUT), KERNEL(k, EINVAL)
const fault_kind kFaults[] = {
    KERNEL3(get_info),
    KERNEL3(map_buf),
    KERNEL3(unmap_buf),
    KERNEL3(load_network),
    KERNEL3(unload_network),
    KERNEL3(load_network_v2),
    KERNEL3(exec_network_v2),
    KERNEL3(set_prop),
    KERNEL3(get_prop),
    KERNEL(open_npu, ENOENT),
#if !defined(__arm__)
    // Under emulation only the kernel requests are swept: the rest is the same code on the host.
    KERNEL(open_ion, ENOENT),
    KERNEL(ion_alloc, ENOMEM),
    KERNEL(mmap, ENOMEM),
    KERNEL(dma_buf_sync, EIO),
    KERNEL(remote_mmap, EIO),
    KERNEL(remote_munmap, EIO),
    {"os_mem_alloc", source::os_mem, npu_sim_kind::count, 0},
    {"cxx_alloc", source::cxx, npu_sim_kind::count, 0},
#endif
};
#undef KERNEL3
#undef KERNEL

// Points at which a failure is logged and ignored, so the operation still succeeds: failed cache
// syncs anywhere; an unmapping refused while a network's memory is released; a delayed-free node
// that cannot be had for an execution's temporary, which is then released at once.
bool tolerated(const operation& op, const fault_kind& f) {
  if (f.from == source::os_mem)
    return std::strcmp(op.name, "execute") == 0 &&
           sim_logged("Failed to allocate memory for free buffer request");
  if (f.from != source::kernel) return false;
  if (f.kind == npu_sim_kind::dma_buf_sync) return true;
  const bool releasing = std::strcmp(op.name, "unload") == 0;
  return releasing && (f.kind == npu_sim_kind::unmap_buf || f.kind == npu_sim_kind::remote_munmap);
}

// A release the kernel itself refused stays recorded by the stand-in.
bool kernel_keeps(const fault_kind& f, npu_sim_kind k) {
  if (f.from != source::kernel) return false;
  return f.kind == k || (f.kind == npu_sim_kind::unmap_buf && k == npu_sim_kind::map_buf) ||
         (f.kind == npu_sim_kind::remote_munmap && k == npu_sim_kind::remote_mmap);
}

// ---- counters ------------------------------------------------------------------------------

struct snapshot {
  unsigned mapped, dma_bufs, dsp;
  uint32_t driver_maps, driver_mem;
  size_t networks;
  int32_t references;
  uint64_t compiler_memory;
  bool table_empty;

  static unsigned dsp_live() {
    unsigned live = 0;
    for (const npu_sim_remote_call& c : npu_sim_remote_calls())
      if (c.result == 0) live += c.map ? 1u : static_cast<unsigned>(-1);
    return live;
  }
  explicit snapshot(const world& w)
      : mapped(npu_sim_mapped_buffers()),
        dma_bufs(npu_sim_live_dma_bufs()),
        dsp(dsp_live()),
        driver_maps(g_npu_ioctl_state.map_count - g_npu_ioctl_state.unmap_count),
        driver_mem(g_os_mem_counters.allocs - g_os_mem_counters.frees),
        networks(npu_sim_loaded_networks().size()),
        references(g_npu_host.ctx != nullptr ? g_npu_host.ctx->open_count : 0),
        compiler_memory(w.allocator.used),
        table_empty(net_test::table_empty()) {}

  void expect_back_at(const snapshot& base, const fault_kind& f) const {
    if (!kernel_keeps(f, npu_sim_kind::map_buf)) {
      EXPECT_EQ(mapped, base.mapped) << "accelerator mappings";
    }
    if (!kernel_keeps(f, npu_sim_kind::unload_network)) {
      EXPECT_EQ(networks, base.networks) << "kernel networks";
    }
    if (!kernel_keeps(f, npu_sim_kind::remote_mmap)) {
      EXPECT_EQ(dsp, base.dsp) << "DSP mappings";
    }
    EXPECT_EQ(dma_bufs, base.dma_bufs) << "live dma-bufs";
    if (!kernel_keeps(f, npu_sim_kind::map_buf)) {
      EXPECT_EQ(driver_maps, base.driver_maps)
          << "driver's mapping count";  // counts what the kernel did
    }
    EXPECT_EQ(driver_mem, base.driver_mem) << "OS-layer memory";
    EXPECT_EQ(references, base.references) << "driver references";
    EXPECT_EQ(compiler_memory, base.compiler_memory) << "compiler memory";
    EXPECT_EQ(table_empty, base.table_empty) << "network table";
  }
};

// ---- arming --------------------------------------------------------------------------------

struct armed {
  const fault_kind& f;
  unsigned before = 0;
  armed(const fault_kind& f, unsigned long point) : f(f) {
    switch (f.from) {
      case source::kernel:
        before = npu_sim_calls(f.kind);
        if (point != 0) npu_sim_fail(f.kind, f.error_no, static_cast<unsigned>(point));
        break;
      case source::os_mem:
        g_os_mem.arm(point);
        break;
      case source::cxx:
        g_cxx_alloc.arm(point);
        break;
    }
  }
  // Points of the kind the operation passed.
  unsigned long disarm() {
    switch (f.from) {
      case source::kernel:
        return npu_sim_calls(f.kind) - before;
      case source::os_mem:
        return g_os_mem.disarm();
      case source::cxx:
        return g_cxx_alloc.disarm();
    }
    return 0;
  }
};

// Runs the operation with the point-th call of the kind failing (0: none); the points it passed.
// Whether the failure is one the operation tolerates is judged at once, from its log.
unsigned long run_once(const operation& op, const fault_kind& f, unsigned long point, int* status,
                       bool* tolerated_here = nullptr) {
  driver_release_all();
  npu_sim_set_hw_version(NPU_HW_VERSION_1_1);
  EXPECT_EQ(npu_init(), NPU_STS_SUCCESS);
  unsigned long passed = 0;
  {
    std::unique_ptr<world> w(new world);
    play_copy(kInputId, kOutputId, kIoBytes);
    npu_sim_stats_script script;
    script.total_ticks = 1920;
    script.layer_ticks = {192, 384, 96};
    npu_sim_set_stats_script(script);
    const snapshot base(*w);
    EXPECT_EQ(op.prepare(*w), 0);
    {
      armed a(f, point);
      try {
        *status = op.run(*w);
      } catch (const std::bad_alloc&) {
        ADD_FAILURE() << "std::bad_alloc escaped";
        *status = -1;
      }
      passed = a.disarm();
    }
    if (tolerated_here != nullptr) *tolerated_here = tolerated(op, f);
    if (point != 0) {
      // Give back what the operation left for its caller, as a client would.
      if (w->handle != 0) w->unload();
      snapshot(*w).expect_back_at(base, f);
      // And the driver still works.
      EXPECT_EQ(w->load(), 0);
      EXPECT_EQ(w->execute(), 0);
      EXPECT_EQ(w->unload(), 0);
      snapshot(*w).expect_back_at(base, f);
    }
    if (w->handle != 0) w->unload();
  }
  npu_sim_set_accelerator_hook(nullptr);
  EXPECT_EQ(npu_deinit(), NPU_STS_SUCCESS);
  driver_release_all();
  // LeakSanitizer checks each case's process as it exits; NPU_SWEEP_LEAKS=1 checks every point
  // at once instead, so that a leak names the point that made it (a heap scan each: slow).
  static const bool each_point = std::getenv("NPU_SWEEP_LEAKS") != nullptr;
  if (each_point && point != 0 && __lsan_do_recoverable_leak_check != nullptr) {
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "leaked (report above)";
  }
  return passed;
}

// C++ allocations past the first 500 of an operation: every operation's stride-th on the host; a
// sanitizer build's runs cost several times more, so it takes every second of those. NPU_SWEEP_FULL
// fails every one, and so does every stage for an operation dealt in parts.
#if defined(__SANITIZE_ADDRESS__)
constexpr unsigned long kStride = 2;
#else
constexpr unsigned long kStride = 1;
#endif
unsigned long next_point(const operation& op, const fault_kind& f, unsigned long p) {
  static const bool full = std::getenv("NPU_SWEEP_FULL") != nullptr;
  if (f.from != source::cxx) return p + 1;
  if (op.parts != 0) return p + op.parts;
  if (full || p < 500) return p + 1;
  return p + kStride * op.stride;
}

struct sweep_case {
  const operation* op;
  const fault_kind* fault;
  unsigned part;  // of the operation's C++ allocation parts: it takes points part + 1, + parts, ...
};

bool dealt(const operation& op, const fault_kind& f) {
  return f.from == source::cxx && op.parts != 0;
}

std::vector<sweep_case> all_cases() {
  std::vector<sweep_case> cases;
  for (const operation& op : kOperations)
    for (const fault_kind& f : kFaults)
      for (unsigned k = 0; k < (dealt(op, f) ? op.parts : 1); ++k) cases.push_back({&op, &f, k});
  return cases;
}

class FaultSweep : public testing::TestWithParam<sweep_case> {
 protected:
  void TearDown() override { driver_release_all(); }
};

TEST_P(FaultSweep, EveryPointFailsCleanly) {
  const operation& op = *GetParam().op;
  const fault_kind& f = *GetParam().fault;
  int status = 0;
  const unsigned long points = run_once(op, f, 0, &status);
  if (op.clean != kAnyStatus) {
    ASSERT_EQ(status, op.clean) << "clean run";
  }
  unsigned long swept = 0, tolerant = 0;
  unsigned long first = 1 + GetParam().part, last = points;
  // NPU_SWEEP_POINT=n fails only the n-th point of each kind, to look into one finding.
  if (const char* only = std::getenv("NPU_SWEEP_POINT")) {
    const unsigned long n = std::strtoul(only, nullptr, 10);
    const bool mine = !dealt(op, f) || (n - 1) % op.parts == GetParam().part;
    first = n;
    last = mine ? std::min(n, points) : 0;
  }
  for (unsigned long p = first; p <= last; p = next_point(op, f, p)) {
    SCOPED_TRACE(testing::Message()
                 << op.name << " " << f.name << " point " << p << " of " << points);
    bool ok_to_succeed = false;
    const unsigned long reached = run_once(op, f, p, &status, &ok_to_succeed);
    if (reached < p) {
      // Log texts with timings in them may or may not fit a short string, so the last few C++
      // allocations of a run come and go; the other kinds are counted exactly.
      EXPECT_EQ(f.from, source::cxx) << "the point was not reached";
      continue;
    }
    tolerant += ok_to_succeed && status == 0;
    if (!ok_to_succeed) {
      EXPECT_NE(status, 0) << "failure reported as success";
    }
    ++swept;
    if (HasFailure()) break;  // one report per kind is enough to act on
  }
  RecordProperty("points", static_cast<int>(points));
  RecordProperty("swept", static_cast<int>(swept));
  const std::string part = dealt(op, f) ? " part " + std::to_string(GetParam().part + 1) : "";
  std::printf("sweep %s %s%s: %lu points, %lu swept, %lu tolerated\n", op.name, f.name,
              part.c_str(), points, swept, tolerant);
}

std::string case_name(const sweep_case& c) {
  const std::string name = std::string(c.op->name) + "_" + c.fault->name;
  return dealt(*c.op, *c.fault) ? name + "_part" + std::to_string(c.part + 1) : name;
}

void PrintTo(const sweep_case& c, std::ostream* os) { *os << case_name(c); }

INSTANTIATE_TEST_SUITE_P(Operations, FaultSweep, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<sweep_case>& i) {
                           return case_name(i.param);
                         });

}  // namespace
