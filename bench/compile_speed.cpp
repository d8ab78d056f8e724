// Compile speed on one core, hardware 1.1 (argument 0) and 2.0 (argument 1), every figure of
// one run. Run it pinned (taskset -c N); each figure is the fastest of the iterations.
//
// Aims, as ratios or counts of the same run:
//   *_allocs_per_candidate      C++ allocations from init to the compiler's deletion per
//                               candidate evaluation, MobileNet-v1 and ResNet-50: at most 1.
//   mobilenet_over_model        MobileNet-v1 from init to the compiler's deletion against the
//                               performance model's own loop over the same candidate sets
//                               (a trivially valid kernel per candidate list): at most 8.
//   one_layer_over_mobilenet    one 3 x 3 convolution on 8 x 8 x 32 against MobileNet-v1:
//                               at most 0.05.
//   resnet50_twice_over_once    two ResNet-50 side by side against one: at most 2.1.
//   *_delete_over_compile       deleting the compiler against init up to the object taken:
//                               at most 0.03.
// Per-stage milliseconds (named after the stages, "init" for init and the clean-ups) for
// MobileNet-v1 and ResNet-50 are the figures to compare before and after.
//
// Allocations are counted in a compile of their own, apart from the timed ones. The compiler's
// buffers come from a pool that warm-up compiles have touched, and freed heap memory stays with
// the process: a fresh mapping's first-touch faults are the platform's cost, paid wherever a
// byte is first written, and stay out of the figures.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <malloc.h>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "../tests/support/small_graph.h"
#include "compile_graphs.h"
#include "heap_allocator.h"
#include "listed_kernel.h"
#include "npu_mem_model.h"
#include "npu_perf_model.h"
#include "npu_perf_model_lut.h"
#include "zor_nn_compiler_base.h"
#include "zor_nn_compiler_stage.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};

void* counted(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  }
  return std::malloc(n == 0 ? 1 : n);
}

void* counted_aligned(std::size_t n, std::align_val_t al) {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  }
  void* p = nullptr;
  const std::size_t a = std::max(static_cast<std::size_t>(al), sizeof(void*));
  return posix_memalign(&p, a, n == 0 ? 1 : n) == 0 ? p : nullptr;
}

void* or_throw(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Out of line: inlined into a caller of operator new, free() would look mismatched to the
// compiler's warning.
[[gnu::noinline]] void release(void* p) { std::free(p); }

}  // namespace

// Every form of the global allocation functions, counted while g_counting is set, and the
// deallocation functions that match them.
void* operator new(std::size_t n) { return or_throw(counted(n)); }
void* operator new[](std::size_t n) { return or_throw(counted(n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new(std::size_t n, std::align_val_t a) { return or_throw(counted_aligned(n, a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return or_throw(counted_aligned(n, a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_aligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_aligned(n, a);
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

namespace {

using clock_type = std::chrono::steady_clock;

double since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Freed heap memory stays with the process instead of going back to the system, so a compile's
// own large blocks come from pages an earlier compile touched.
void keep_freed_memory() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // glibc's largest
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

// Hands out buffers freed earlier, the smallest that fits, so their pages are touched already;
// only a request no kept buffer fits makes (and touches) a new one.
class touched_allocator : public zor_nn_allocator {
 public:
  ~touched_allocator() override {
    for (heap_buffer* b : kept) delete b;
  }
  zor_nn_buffer* alloc(unsigned int size, unsigned int, unsigned int) override {
    auto best = kept.end();
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if ((*it)->bytes.size() >= size &&
          (best == kept.end() || (*it)->bytes.size() < (*best)->bytes.size())) {
        best = it;
      }
    }
    if (best == kept.end()) return new heap_buffer(size);
    heap_buffer* b = *best;
    kept.erase(best);
    return b;
  }
  void free(zor_nn_buffer* buffer) override {
    if (buffer != nullptr) kept.push_back(static_cast<heap_buffer*>(buffer));
  }

 private:
  std::vector<heap_buffer*> kept;
};

// ResNet-50, `copies` networks side by side: the 7 x 7 stride-2 stem, a 3 x 3 stride-2 max
// pool, bottleneck blocks of 3, 4, 6 and 3 (1 x 1, 3 x 3 with the stage's stride, 1 x 1 to four
// times the width; a projection shortcut in each stage's first block; the sum through a ReLU),
// then the classifier.
void build_resnet50(small_graph& t, int copies) {
  const zor_nn_quant relu_q = small_graph::tf8(0.0f, 6.0f);
  const zor_nn_quant linear_q = small_graph::tf8(-6.0f, 6.0f);
  zor_nn_padding same;
  same.type = ZOR_NN_PADDING_SAME;
  unsigned int id = 1;
  for (int copy = 0; copy < copies; ++copy) {
    const std::string p = "c" + std::to_string(copy) + "_";
    int layer = 0;
    auto next = [&]() { return p + "l" + std::to_string(layer++); };
    zor_nn_node_base* x =
        t.input(p + "in", {1, 224, 224, 3}, ZOR_NN_DATA_UINT8, small_graph::tf8(0.0f, 1.0f), id++);
    x = conv_layer(t, x, next(), false, 7, 2, 64, relu_q, true, id);
    x = t.op(ZOR_NN_OP_MAXPOOL, next(), {x}, {1, 56, 56, 64}, ZOR_NN_DATA_UINT8, relu_q, id++);
    x->prop_container().set_pooling({1, 3, 3, 1});
    x->prop_container().set_stride({1, 2, 2, 1});
    x->prop_container().set_padding(same);
    const int stages[4][3] = {{3, 64, 1}, {4, 128, 2}, {6, 256, 2}, {3, 512, 2}};
    for (const auto& stage : stages) {
      for (int block = 0; block < stage[0]; ++block) {
        const int width = stage[1], stride = block == 0 ? stage[2] : 1;
        zor_nn_node_base* y = conv_layer(t, x, next(), false, 1, 1, width, relu_q, true, id);
        y = conv_layer(t, y, next(), false, 3, stride, width, relu_q, true, id);
        y = conv_layer(t, y, next(), false, 1, 1, 4 * width, linear_q, false, id);
        zor_nn_node_base* shortcut =
            block == 0 ? conv_layer(t, x, next(), false, 1, stride, 4 * width, linear_q, false, id)
                       : x;
        x = t.op(ZOR_NN_OP_ELEMENTWISE_ADD, next(), {y, shortcut},
                 small_graph::out_tensor(y)->shape(), ZOR_NN_DATA_UINT8, relu_q, id++);
        x->prop_container().set_elementwise_coefficient({1.0f, 1.0f});
        x->prop_container().set_fused_activation(ZOR_NN_ACTIVATION_RELU);
      }
    }
    classifier(t, x, p, id);
  }
}

void build_one_layer(small_graph& t) {
  unsigned int id = 1;
  zor_nn_node_base* in =
      t.input("in", {1, 8, 8, 32}, ZOR_NN_DATA_UINT8, small_graph::tf8(0.0f, 1.0f), id++);
  zor_nn_node_base* conv =
      conv_layer(t, in, "conv", false, 3, 1, 32, small_graph::tf8(0.0f, 6.0f), true, id);
  t.output("out", conv, id++);
}

// One compile's figures, seconds.
struct compile_run {
  unsigned int status = 99;
  double compile = 0;                                  // init, every stage and taking the object
  double deletion = 0;                                 // deleting the compiler
  std::vector<std::pair<std::string, double>> stages;  // in pipeline order
  uint64_t candidates = 0, allocations = 0;
  double total() const { return compile + deletion; }
};

// One compilation through the factory's compiler, from init to its deletion, stage by stage as
// its compile runs them. `inspect` sees the compiler between the last stage and its deletion,
// outside the clock and the count.
template <typename Inspect>
compile_run compile_once(small_graph& t, unsigned int generation, zor_nn_allocator& allocator,
                         bool count, Inspect inspect) {
  compile_run run;
  std::unique_ptr<zor_nn_compiler> compiler(zor_nn_factory::get()->create_compiler());
  zor_nn_compiler_base* c = dynamic_cast<zor_nn_compiler_base*>(compiler.get());
  if (c == nullptr) return run;
  c->set_property(ZOR_NN_COMPILE_HW_GENERATION, generation);
  c->set_property(ZOR_NN_COMPILE_LUT_MODE, 3);  // every candidate evaluated, no table
  c->set_property(ZOR_NN_COMPILE_CONFIG, 1);
  c->set_property(ZOR_NN_COMPILE_LOG_LEVEL, 0);
  g_allocations = 0;
  g_counting = count;
  clock_type::time_point t0 = clock_type::now();
  run.status = c->init(allocator);
  if (run.status == 0) {
    c->cleanup();
    for (zor_nn_compiler_stage* stage : c->stages()) stage->cleanup();
    run.stages.push_back({"init", since(t0)});
    for (zor_nn_compiler_stage* stage : c->stages()) {
      const clock_type::time_point s0 = clock_type::now();
      run.status = stage->compile(*t.g);
      run.stages.push_back({stage->name(), since(s0)});
      if (run.status != 0) break;
    }
  }
  std::vector<zor_nn_bin_item_info> bins;
  if (run.status == 0) c->get_object(ZOR_NN_OBJ_BIN, &bins);  // the buffers are ours now
  run.compile = since(t0);
  g_counting = false;
  if (run.status == 0) {
    for (zor_nn_node_base* node : *c->get_graph_traverser()) {
      zor_nn_target_base* target = c->get_target(node);
      if (target != nullptr) run.candidates += target->get_candidate_count();
    }
    inspect(*c);
  }
  g_counting = count;
  t0 = clock_type::now();
  compiler.reset();
  run.deletion = since(t0);
  g_counting = false;
  run.allocations = g_allocations;
  for (zor_nn_bin_item_info& b : bins) allocator.free(b.buffer);
  return run;
}

compile_run compile_once(small_graph& t, unsigned int generation, zor_nn_allocator& allocator) {
  return compile_once(t, generation, allocator, false, [](zor_nn_compiler_base&) {});
}

// The search's model, keeping the valid sets of every kernel it evaluates, one list per kernel,
// grouped by the layer that next_layer() opened.
class recording_model : public npu_perf_model_lut {
 public:
  using npu_perf_model_lut::npu_perf_model_lut;
  void next_layer() { layers.emplace_back(); }
  int32_t process_kernel(npu_kernel& kernel, int32_t index) override {
    const int32_t r = npu_perf_model_lut::process_kernel(kernel, index);
    if (r != 0 || layers.empty()) return r;
    std::vector<npu_param_value_set> sets;
    for (const npu_perf_result& result : m_results[index]->results()) {
      npu_param_value_set set;
      for (const npu_param_value& pair : result.params) set.add_value(pair.id, pair.value);
      sets.push_back(set);
    }
    layers.back().push_back(std::move(sets));
    return 0;
  }
  std::vector<std::vector<std::vector<npu_param_value_set>>> layers;
};

// The performance model's own work on a graph's candidates: per layer, one replay kernel per
// kernel the search evaluated, registered and run as the target stage does.
class model_reference {
 public:
  // Lowers the compiled graph again and keeps its candidate lists; their count, 0 when the
  // lowering fails.
  uint64_t record(zor_nn_compiler_base& c) {
    npu_mem_model memory;
    recording_model model(memory);
    if (model.init() != 0 || model.enable_lut(3) != 0) return 0;
    if (lower_again(c, model, [&](zor_nn_node_base&) { model.next_layer(); }) != 0) return 0;
    uint64_t count = 0;
    for (auto& layer : model.layers) {
      layers.emplace_back();
      for (auto& sets : layer) {
        count += sets.size();
        layers.back().emplace_back(new listed_kernel(std::move(sets)));
      }
    }
    return count;
  }
  double seconds() {
    npu_mem_model memory;
    npu_perf_model model(memory);
    const clock_type::time_point t0 = clock_type::now();
    for (auto& layer : layers) {
      model.reset();
      for (auto& kernel : layer) model.register_kernel(*kernel);
      model.run(false, -1);
      benchmark::DoNotOptimize(model.get_best(-1));
    }
    const double s = since(t0);
    model.reset();
    return s;
  }

 private:
  std::vector<std::vector<std::unique_ptr<listed_kernel>>> layers;
};

// Fastest value of each named figure over the iterations.
class fastest {
 public:
  void add(const std::string& name, double seconds) {
    auto it = figures.find(name);
    if (it == figures.end() || seconds < it->second) figures[name] = seconds;
  }
  void add_stages(const std::string& graph, const compile_run& run) {
    for (const auto& s : run.stages) add(graph + "_" + counter_name(s.first), s.second);
    add(graph + "_compile_ms", run.compile);
    add(graph + "_delete_ms", run.deletion);
    add(graph + "_ms", run.total());
  }
  double operator[](const std::string& name) const { return figures.at(name); }
  void report(benchmark::State& state) const {
    for (const auto& f : figures) state.counters[f.first] = 1e3 * f.second;
  }

 private:
  // "data & code combined" -> "data_code_combined_ms".
  static std::string counter_name(const std::string& stage) {
    std::string n;
    for (char ch : stage) {
      const bool word =
          (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
      if (word) {
        n += ch;
      } else if (!n.empty() && n.back() != '_') {
        n += '_';
      }
    }
    if (!n.empty() && n.back() == '_') n.pop_back();
    return n + "_ms";
  }
  std::map<std::string, double> figures;
};

std::unique_ptr<small_graph> mobilenet() {
  std::unique_ptr<small_graph> t(new small_graph);
  build_mobilenet(*t, 1);
  return t;
}

std::unique_ptr<small_graph> resnet50(int copies) {
  std::unique_ptr<small_graph> t(new small_graph);
  build_resnet50(*t, copies);
  return t;
}

std::unique_ptr<small_graph> one_layer() {
  std::unique_ptr<small_graph> t(new small_graph);
  build_one_layer(*t);
  return t;
}

void BM_CompileSpeed(benchmark::State& state) {
  const unsigned int generation = static_cast<unsigned int>(state.range(0));
  keep_freed_memory();
  touched_allocator allocator;
  // Warm-up compiles touch the pool's buffers and build the process's one-time tables, so the
  // counted and timed compiles after them see a steady state. Graphs come fresh for every
  // compile: the transformations change them.
  if (compile_once(*mobilenet(), generation, allocator).status != 0 ||
      compile_once(*one_layer(), generation, allocator).status != 0 ||
      compile_once(*resnet50(1), generation, allocator).status != 0 ||
      compile_once(*resnet50(2), generation, allocator).status != 0) {
    state.SkipWithError("a graph does not compile");
    return;
  }
  model_reference reference;
  uint64_t recorded = 0;
  const compile_run mobilenet_count =
      compile_once(*mobilenet(), generation, allocator, true,
                   [&](zor_nn_compiler_base& c) { recorded = reference.record(c); });
  const compile_run resnet_count =
      compile_once(*resnet50(1), generation, allocator, true, [](zor_nn_compiler_base&) {});
  if (mobilenet_count.status != 0 || resnet_count.status != 0) {
    state.SkipWithError("a graph does not compile");
    return;
  }
  if (recorded != mobilenet_count.candidates || recorded == 0) {
    state.SkipWithError("lowering again does not give the compile's candidates");
    return;
  }

  fastest f;
  for (auto _ : state) {
    std::unique_ptr<small_graph> g = mobilenet();
    const compile_run m = compile_once(*g, generation, allocator);
    f.add("model_reference_ms", reference.seconds());
    unsigned int status = m.status;
    for (int i = 0; i < 5; ++i) {  // a short compile: more tries against a neighbour's burst
      g = one_layer();
      const compile_run one = compile_once(*g, generation, allocator);
      status |= one.status;
      f.add("one_layer_ms", one.total());
    }
    g = resnet50(1);
    const compile_run r1 = compile_once(*g, generation, allocator);
    g = resnet50(2);
    const compile_run r2 = compile_once(*g, generation, allocator);
    g.reset();
    if ((status | r1.status | r2.status) != 0) {
      state.SkipWithError("a graph does not compile");
      return;
    }
    f.add_stages("mobilenet", m);
    f.add_stages("resnet50", r1);
    f.add("resnet50_twice_ms", r2.total());
  }
  f.report(state);
  const auto count = [](uint64_t n) { return static_cast<double>(n); };
  state.counters["mobilenet_candidates"] = count(mobilenet_count.candidates);
  state.counters["mobilenet_allocations"] = count(mobilenet_count.allocations);
  state.counters["mobilenet_allocs_per_candidate"] =
      count(mobilenet_count.allocations) / count(mobilenet_count.candidates);
  state.counters["resnet50_candidates"] = count(resnet_count.candidates);
  state.counters["resnet50_allocations"] = count(resnet_count.allocations);
  state.counters["resnet50_allocs_per_candidate"] =
      count(resnet_count.allocations) / count(resnet_count.candidates);
  state.counters["mobilenet_over_model"] = f["mobilenet_ms"] / f["model_reference_ms"];
  state.counters["one_layer_over_mobilenet"] = f["one_layer_ms"] / f["mobilenet_ms"];
  state.counters["resnet50_twice_over_once"] = f["resnet50_twice_ms"] / f["resnet50_ms"];
  state.counters["mobilenet_delete_over_compile"] =
      f["mobilenet_delete_ms"] / f["mobilenet_compile_ms"];
  state.counters["resnet50_delete_over_compile"] =
      f["resnet50_delete_ms"] / f["resnet50_compile_ms"];
}

}  // namespace

BENCHMARK(BM_CompileSpeed)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

BENCHMARK_MAIN();
