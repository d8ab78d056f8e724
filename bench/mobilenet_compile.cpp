// A MobileNet-v1-sized graph (224 x 224 x 3, the 3 x 3 stride-2 stem, thirteen depthwise and
// pointwise pairs, a 7 x 7 average pool and a fully connected layer of 1000, TF8) compiled through
// the factory's compiler on one thread, for hardware 1.1 and 2.0. Counters: milliseconds per
// stage (mean) and in total (fastest), layers, candidate evaluations and microseconds per
// candidate. The aims, as ratios of the same run: total below 1 s; two copies of the network at
// most 2.2 times one (linear in layers); the target stage at most 1.5 times a bare
// performance-model run over the same candidate kernels; a measured table from the first
// compile's tiling lines makes the target stage at least 10 times faster (lookup mode 2
// against 3).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../tests/support/measured_table.h"
#include "../tests/support/small_graph.h"
#include "heap_allocator.h"
#include "compile_graphs.h"
#include "npu_mem_model.h"
#include "npu_perf_model_lut.h"
#include "zor_nn_compiler_base.h"
#include "zor_nn_compiler_stage.h"
#include "zor_nn_compiler_target.h"

namespace {

using clock_type = std::chrono::steady_clock;

double since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// The lookup-table model with the time spent choosing kernels added up.
class timed_model : public npu_perf_model_lut {
 public:
  using npu_perf_model_lut::npu_perf_model_lut;
  int32_t run(bool flag, int32_t index) override {
    const clock_type::time_point t0 = clock_type::now();
    const int32_t r = npu_perf_model_lut::run(flag, index);
    seconds += since(t0);
    return r;
  }
  double seconds = 0;
};

struct compile_run {
  unsigned int status = 99;
  std::vector<std::pair<std::string, double>> stages;  // seconds, in pipeline order
  double total = 0, target = 0;
  uint64_t layers = 0, candidates = 0;
  std::vector<std::string> tilings;
  double bare_search = 0;  // seconds of the candidate search alone, when asked for
};

// The target stage's candidate kernels lowered again with a model of their own, timing only
// the model's runs.
double bare_search_seconds(zor_nn_compiler_base& c) {
  npu_mem_model memory;
  timed_model model(memory);
  if (model.init() != 0 || model.enable_lut(3) != 0) return -1;
  if (lower_again(c, model, [](zor_nn_node_base&) {}) != 0) return -1;
  return model.seconds;
}

// One compilation through the factory's compiler, stage by stage as its compile runs them.
compile_run compile_once(unsigned int generation, int copies, unsigned int lut_mode,
                         zor_nn_lut_base* table, bool bare) {
  compile_run run;
  small_graph t;
  build_mobilenet(t, copies);
  if (table != nullptr) t.g->set_zor_lut(*table);
  heap_allocator allocator;
  std::unique_ptr<zor_nn_compiler> compiler(zor_nn_factory::get()->create_compiler());
  zor_nn_compiler_base* c = dynamic_cast<zor_nn_compiler_base*>(compiler.get());
  if (c == nullptr) return run;
  c->set_property(ZOR_NN_COMPILE_HW_GENERATION, generation);
  c->set_property(ZOR_NN_COMPILE_LUT_MODE, lut_mode);
  c->set_property(ZOR_NN_COMPILE_CONFIG, 1);
  c->set_property(ZOR_NN_COMPILE_LOG_LEVEL, 0);  // warnings of every layer would drown the report
  if (c->init(allocator) != 0) return run;
  const clock_type::time_point t0 = clock_type::now();
  c->cleanup();
  for (zor_nn_compiler_stage* stage : c->stages()) stage->cleanup();
  run.status = 0;
  for (zor_nn_compiler_stage* stage : c->stages()) {
    const clock_type::time_point s0 = clock_type::now();
    run.status = stage->compile(*t.g);
    const double s = since(s0);
    run.stages.push_back({stage->name(), s});
    if (dynamic_cast<zor_nn_compiler_target*>(stage) != nullptr) run.target = s;
    if (run.status != 0) break;
  }
  run.total = since(t0);
  if (run.status != 0) return run;
  for (zor_nn_node_base* node : *c->get_graph_traverser()) {
    if (node->type() == ZOR_NN_NODE_OP) ++run.layers;
    zor_nn_target_base* target = c->get_target(node);
    if (target != nullptr) run.candidates += target->get_candidate_count();
  }
  zor_nn_config_info info;
  if (c->get_model_config(info) == 0) run.tilings = tiling_lines(info.configs);
  if (bare) run.bare_search = bare_search_seconds(*c);
  std::vector<zor_nn_bin_item_info> bins;
  c->get_object(ZOR_NN_OBJ_BIN, &bins);  // the buffers are ours now
  for (zor_nn_bin_item_info& b : bins) allocator.free(b.buffer);
  return run;
}

std::string counter_name(const std::string& stage) {
  std::string n;
  for (char ch : stage) n += (ch == ' ' || ch == ',') ? '_' : ch;
  return n + "_ms";
}

void BM_MobileNetCompile(benchmark::State& state) {
  const unsigned int generation = static_cast<unsigned int>(state.range(0));
  compile_run one, two, table_run;
  // The fastest of the iterations for each figure: one compile is a few milliseconds, so a
  // neighbour's burst on the core would otherwise decide a ratio.
  const double none = 1e300;
  double total = none, twice = none, target = none, bare = none, table_target = none, n = 0;
  std::map<std::string, double> stages;
  for (auto _ : state) {
    one = compile_once(generation, 1, 3, nullptr, true);
    two = compile_once(generation, 2, 3, nullptr, false);
    if (one.status != 0 || two.status != 0 || one.bare_search <= 0) {
      state.SkipWithError("the network does not compile");
      return;
    }
    zor_nn_lut_base* table =
        measured_table(one.tilings, generation == 1 ? ZOR_NN_PLATFORM_GEN2 : ZOR_NN_PLATFORM_GEN1);
    if (table == nullptr) {
      state.SkipWithError("the tiling lines do not make a table");
      return;
    }
    table_run = compile_once(generation, 1, 2, table, false);
    table->rm_ref();
    if (table_run.status != 0) {
      state.SkipWithError("the network does not compile with its table");
      return;
    }
    ++n;
    total = std::min(total, one.total);
    twice = std::min(twice, two.total);
    target = std::min(target, one.target);
    bare = std::min(bare, one.bare_search);
    table_target = std::min(table_target, table_run.target);
    for (const auto& s : one.stages) stages[s.first] += s.second;
  }
  for (const auto& s : stages) state.counters[counter_name(s.first)] = 1e3 * s.second / n;
  state.counters["total_ms"] = 1e3 * total;
  state.counters["layers"] = static_cast<double>(one.layers);
  state.counters["candidates"] = static_cast<double>(one.candidates);
  state.counters["us_per_candidate"] = 1e6 * target / static_cast<double>(one.candidates);
  state.counters["twice_over_once"] = twice / total;
  state.counters["target_over_bare_search"] = target / bare;
  state.counters["table_candidates"] = static_cast<double>(table_run.candidates);
  state.counters["search_over_table"] = target / table_target;
}

BENCHMARK(BM_MobileNetCompile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace

BENCHMARK_MAIN();
