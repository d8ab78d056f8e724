// The compiler pipeline over stand-in targets: cost per layer of a long chain against a short one
// (memory planning's block lists must not make planning quadratic), a wide graph of element-wise
// and concatenation nodes, and the data stage's worker pool against a plain loop of the same
// data conversions.

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../tests/support/small_graph.h"
#include "heap_allocator.h"
#include "npu_bin_obj.h"
#include "npu_cpc_section.h"
#include "npu_mem_model.h"
#include "npu_perf_model.h"
#include "zor_nn_allocator.h"
#include "zor_nn_buffer.h"
#include "zor_nn_compiler_base.h"
#include "zor_nn_compiler_composite.h"
#include "zor_nn_compiler_target.h"
#include "zor_nn_graph_traverser_base.h"
#include "zor_nn_target_base.h"
#include "zor_nn_target_elementwise_op.h"

namespace {

// Busy work standing in for a weight conversion.
unsigned int convert(std::vector<uint32_t>& data) {
  // The sequence restarts from 1 on each call and wraps at 32 bits, so a second call XORs the same
  // words again and restores the data. Repeated conversions therefore do equal work and never
  // drift.
  uint32_t v = 1;
  for (uint32_t& d : data) {
    v = v * 1664525u + 1013904223u;
    d ^= v;
  }
  return data[0] == 0xFFFFFFFFu ? 8 : 0;
}

// Gives the target constructors the model reference they require. The memory model is declared
// first because the performance model is built on it, and both live until the program exits.
npu_perf_model& unused_perf_model() {
  static npu_mem_model memory;
  static npu_perf_model model(memory);
  return model;
}

// Keeps the behaviour of Base except for the steps overridden here, which succeed without a
// kernel. Planning then works from the fixed sizes, and generate_data does a chosen amount of
// work.
template <typename Base>
class stand_in : public Base {
 public:
  // work counts 32-bit words, not bytes, and they start at zero: 1 << 16 gives each target 256
  // KiB.
  stand_in(zor_nn_node_base& node, zor_nn_compiler_internal& compiler, size_t work)
      : Base(unused_perf_model(), node, compiler), data(work) {
    // Equal sizes for all nodes leave the number of layers and the shape of the graph to make the
    // difference in planning. The this-> is required, since members of a dependent base are not
    // found by their bare names.
    this->mStaticSize = 1024;
    this->mDynamicSize = 4096;
  }
  bool can_generate_code() const override { return true; }
  unsigned int generate_code(std::ostream&) override { return 0; }
  unsigned int do_process() override { return 0; }
  // The element-wise target places its coefficients through a kernel that a stand-in never has.
  unsigned int set_static_base_addr(unsigned char* base) override {
    // The qualified name turns off virtual dispatch, so this runs the root class's version even
    // when Base overrides it.
    return this->zor_nn_target_base::set_static_base_addr(base);
  }
  unsigned int set_dynamic_base_addr(unsigned char*, unsigned int, int) override { return 0; }
  unsigned int generate_config(std::ostream&) override { return 0; }
  unsigned int get_npu_object(npu_bin_obj& obj) override {
    cpc.reset(new npu_cpc_section(this->name(), false));
    obj.cpc_section = cpc.get();
    return 0;
  }
  // Works on this target's own vector alone, so conversions of different targets share no data and
  // can run on several workers.
  unsigned int generate_data() override { return convert(data); }
  std::vector<uint32_t> data;
  std::unique_ptr<npu_cpc_section> cpc;
};

using stand_in_targets = std::map<zor_nn_node_base*, std::unique_ptr<zor_nn_target_base>>;

// Lowers every node of the order to a stand-in where the real target stage does, after the
// transformations: the nodes they insert (pass-through pools in front of element-wise inputs)
// need a target as much as the client's.
class stand_in_target_stage : public zor_nn_compiler_target {
 public:
  stand_in_target_stage(zor_nn_compiler_internal& compiler, size_t work, stand_in_targets& targets)
      : zor_nn_compiler_target(compiler), work(work), targets(targets) {}
  unsigned int init() override { return 0; }
  unsigned int compile(zor_nn_graph_base&) override {
    // The keys are node pointers of the graph compiled last, so they are dropped before the new
    // order is lowered. That earlier graph must still be alive at this point if its targets refer
    // to their nodes.
    targets.clear();
    zor_nn_graph_traverser_base* order = mCompiler.get_graph_traverser();
    if (order == nullptr) return 5;
    for (zor_nn_node_base* n : *order) {
      if (n == nullptr) return 5;
      std::unique_ptr<zor_nn_target_base> t;
      // Adds keep the element-wise target's own behaviour wherever stand_in does not override it;
      // other node types use the plain base.
      if (n->op_type() == ZOR_NN_OP_ELEMENTWISE_ADD) {
        t.reset(new stand_in<zor_nn_target_elementwise_op>(*n, mCompiler, work));
      } else {
        t.reset(new stand_in<zor_nn_target_base>(*n, mCompiler, work));
      }
      // A target enters the map after it has been processed. On failure it is destroyed here,
      // while those stored before it stay until the next compile.
      const unsigned int r = t->process();
      if (r != 0) return r;
      targets[n] = std::move(t);
    }
    return 0;
  }

 private:
  size_t work;
  stand_in_targets& targets;
};

class bench_compiler : public zor_nn_compiler_base {
 public:
  explicit bench_compiler(size_t work) : work(work) {}
  zor_nn_compiler_target* create_target_stage() override {
    return new stand_in_target_stage(*this, work, targets);
  }
  zor_nn_target_base* get_target(zor_nn_node_base* node) override {
    auto it = targets.find(node);
    return it != targets.end() ? it->second.get() : nullptr;
  }
  // Finds the stage by position, and the cast is unchecked, so both indices must follow the order
  // in which the base compiler builds its stages.
  zor_nn_compiler_stage& data_stage() {
    return *static_cast<zor_nn_compiler_composite*>(stages()[7])->sub_stages()[0];
  }

  size_t work;
  stand_in_targets targets;
};

// Each pool reads the one before it and keeps its shape, so layers cost alike and only their
// number varies. Ids start at 10, clear of the output's 5.
std::unique_ptr<small_graph> chain(int layers) {
  std::unique_ptr<small_graph> s(new small_graph);
  zor_nn_node_base* prev = s->input("in", {1, 8, 8, 32});
  for (int i = 0; i < layers; ++i) {
    prev = s->op(ZOR_NN_OP_MAXPOOL, "l" + std::to_string(i), {prev}, {1, 8, 8, 32},
                 ZOR_NN_DATA_UINT8, small_graph::tf8(), static_cast<unsigned int>(10 + i));
  }
  s->output("out", prev, 5);
  return s;
}

// Pairs of branches joined by element-wise adds, all adds gathered by one concatenation.
std::unique_ptr<small_graph> wide(int pairs) {
  std::unique_ptr<small_graph> s(new small_graph);
  zor_nn_node_base* in = s->input("in", {1, 8, 8, 32});
  std::vector<zor_nn_node_base*> adds;
  // One counter runs through all the operations, so ids stay distinct: the first pair takes 10 and
  // 11, its add 12. With 16 pairs the concatenation gets 58 and the last pool 59.
  unsigned int id = 10;
  for (int i = 0; i < pairs; ++i) {
    zor_nn_node_base* a = s->op(ZOR_NN_OP_MAXPOOL, "a" + std::to_string(i), {in}, {1, 8, 8, 32},
                                ZOR_NN_DATA_UINT8, small_graph::tf8(), id++);
    zor_nn_node_base* b = s->op(ZOR_NN_OP_MAXPOOL, "b" + std::to_string(i), {in}, {1, 8, 8, 32},
                                ZOR_NN_DATA_UINT8, small_graph::tf8(), id++);
    adds.push_back(s->op(ZOR_NN_OP_ELEMENTWISE_ADD, "s" + std::to_string(i), {a, b}, {1, 8, 8, 32},
                         ZOR_NN_DATA_UINT8, small_graph::tf8(), id++));
  }
  // The adds are joined along the last dimension, which must be the sum of their channels: 16
  // pairs give 512.
  zor_nn_node_base* cat = s->op(ZOR_NN_OP_CONCAT, "cat", adds, {1, 8, 8, 32 * pairs},
                                ZOR_NN_DATA_UINT8, small_graph::tf8(), id++);
  zor_nn_node_base* last = s->op(ZOR_NN_OP_MAXPOOL, "last", {cat}, {1, 8, 8, 32 * pairs},
                                 ZOR_NN_DATA_UINT8, small_graph::tf8(), id++);
  s->output("out", last, 5);
  return s;
}

// Returns -1 on failure, which cannot be mistaken for a time because the steady clock never runs
// backwards.
double seconds_of_compile(bench_compiler& c, small_graph& s) {
  const auto start = std::chrono::steady_clock::now();
  const unsigned int r = c.compile(*s.g);
  const auto end = std::chrono::steady_clock::now();
  if (r != 0) return -1.0;
  return std::chrono::duration<double>(end - start).count();
}

void BM_PerLayerCost(benchmark::State& state) {
  // Declared before the compiler, so the graphs are destroyed after it and the node pointers in
  // its map do not outlive them.
  std::unique_ptr<small_graph> short_chain = chain(28), long_chain = chain(2800);
  heap_allocator allocator;
  bench_compiler c(16);
  c.init(allocator);
  double short_s = 0, long_s = 0;
  for (auto _ : state) {
    const double a = seconds_of_compile(c, *short_chain);
    const double b = seconds_of_compile(c, *long_chain);
    if (a < 0 || b < 0) {
      state.SkipWithError("compile failed");
      return;
    }
    short_s += a;
    long_s += b;
    state.SetIterationTime(a + b);
  }
  state.counters["per_layer_28_us"] = short_s / state.iterations() / 28 * 1e6;
  state.counters["per_layer_2800_us"] = long_s / state.iterations() / 2800 * 1e6;
  // Close to 1 when the cost is linear. With 100 times the layers, a purely quadratic cost would
  // give 100.
  state.counters["ratio_2800_to_28"] = (long_s / 2800) / (short_s / 28);
}
BENCHMARK(BM_PerLayerCost)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_WideGraphPerLayer(benchmark::State& state) {
  const int pairs = static_cast<int>(state.range(0));
  // Every compile takes a graph of its own, as a client's load does: a graph compiled before is
  // marked transformed and would skip that stage. The last ones live as long as the compiler that
  // refers to them.
  std::unique_ptr<small_graph> g, reference;
  heap_allocator allocator;
  bench_compiler c(16);
  c.init(allocator);
  double wide_s = 0, chain_s = 0;
  for (auto _ : state) {
    std::unique_ptr<small_graph> next = wide(pairs), next_reference = chain(28);
    const double a = seconds_of_compile(c, *next);
    const double b = seconds_of_compile(c, *next_reference);
    // The previous graphs are released here, after both compiles have emptied the map of targets
    // made for their nodes. Moving these lines above the compiles would free nodes that the map
    // still refers to.
    g = std::move(next);
    reference = std::move(next_reference);
    if (a < 0 || b < 0) {
      state.SkipWithError("compile failed");
      return;
    }
    wide_s += a;
    chain_s += b;
    // The reported time covers the wide graph alone; the chain enters through the ratio.
    state.SetIterationTime(a);
  }
  // Each pair makes two pools and an add, then come the concatenation and the last pool: 50 layers
  // for 16 pairs, 2702 for 900. Nodes inserted by transformations are not counted.
  const double layers = 3.0 * pairs + 2;
  state.counters["ratio_to_chain_28"] = (wide_s / layers) / (chain_s / 28);
}
BENCHMARK(BM_WideGraphPerLayer)->Arg(16)->Arg(900)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DataWorkersAgainstLoop(benchmark::State& state) {
  std::unique_ptr<small_graph> g = chain(60);
  heap_allocator allocator;
  bench_compiler c(1 << 16);
  c.init(allocator);
  // This compile fills c.targets, which the plain loop below walks, so it has to succeed before
  // anything is timed.
  if (c.compile(*g->g) != 0) {
    state.SkipWithError("compile failed");
    return;
  }
  zor_nn_compiler_stage& data = c.data_stage();
  double pool_s = 0, loop_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    unsigned int r = data.compile(*g->g);
    auto t1 = std::chrono::steady_clock::now();
    for (auto& e : c.targets) {
      // The map is ordered by pointer, not by graph order, which does not matter because the
      // conversions are independent. The results are gathered in r so that the work stays
      // observable.
      if (e.first->op_type() != ZOR_NN_OP_NOP) r |= e.second->generate_data();
    }
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(r);
    pool_s += std::chrono::duration<double>(t1 - t0).count();
    loop_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  // Above 1 the pool wins: 40 ms in the loop against 10 ms in the pool gives 4.
  state.counters["loop_to_pool"] = loop_s / pool_s;
}
BENCHMARK(BM_DataWorkersAgainstLoop)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
