// Candidate search of the performance model: its own cost per candidate against a bare loop
// writing the same pairs, and a tiling-table hit against enumerating every set, in one run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "listed_kernel.h"
#include "npu_kernel.h"
#include "npu_mem_model.h"
#include "npu_perf_model.h"
#include "npu_perf_model_lut.h"

namespace {

// Each benchmark runs two pieces of work back to back in every iteration and splits them with
// three clock readings, so both sums come from the same conditions and their quotient can be
// compared between machines. The candidate sets from bench_sets feed both benchmarks through a
// listed_kernel. For each timed search a model goes through reset, register_kernel, run and
// get_best, in that order.
constexpr uint32_t kSets = 500;
constexpr uint32_t kPairs = 15;

std::vector<npu_param_value_set> bench_sets() {
  std::vector<npu_param_value_set> sets;
  for (uint32_t s = 0; s < kSets; ++s) {
    npu_param_value_set set;
    // Ids run from 0 to 14 in index order and the values differ from set to set: set 2 holds 62 to
    // 76.
    for (uint32_t id = 0; id < kPairs; ++id) set.add_value(id, s * 31 + id);
    sets.push_back(set);
  }
  return sets;
}

using clock_type = std::chrono::steady_clock;

double seconds(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void BM_ModelPerCandidate(benchmark::State& state) {
  npu_mem_model mem;
  npu_perf_model model(mem);
  listed_kernel kernel(bench_sets());
  kernel.refill();
  struct bare_result {
    npu_param_value pairs[kPairs];
    npu_perf_data perf;
  };
  std::vector<bare_result> bare(kSets);
  // Indexed by pair id, so it must have more entries than the largest id from bench_sets, which is
  // 14.
  uint32_t params[17] = {};
  double model_s = 0, bare_s = 0;
  for (auto _ : state) {
    const auto t0 = clock_type::now();
    model.reset();
    model.register_kernel(kernel);
    model.run(false, -1);
    benchmark::DoNotOptimize(model.get_best(-1));
    const auto t1 = clock_type::now();
    for (uint32_t s = 0; s < kSets; ++s) {
      const npu_param_value_range pairs = kernel.sets()[s].values();
      for (uint32_t i = 0; i < kPairs; ++i) {
        params[pairs[i].id] = pairs[i].value;
        bare[s].pairs[i] = pairs[i];
      }
      // The product wraps at 32 bits and the shift keeps its top 12, so the cost lies in 0 to
      // 4095. Set 1 has params[0] = 31 and gets 651.
      bare[s].perf.cost = (params[0] * 2654435761u) >> 20;
      benchmark::ClobberMemory();
    }
    const auto t2 = clock_type::now();
    model_s += seconds(t0, t1);
    bare_s += seconds(t1, t2);
  }
  const double n = static_cast<double>(state.iterations()) * kSets;
  state.counters["model_ns_per_candidate"] = model_s / n * 1e9;
  state.counters["bare_ns_per_candidate"] = bare_s / n * 1e9;
  state.counters["ratio_to_bare_loop"] = bare_s > 0 ? model_s / bare_s : 0;
}

void BM_TableHitAgainstEnumeration(benchmark::State& state) {
  npu_mem_model mem;
  npu_perf_model_lut table_model(mem);
  npu_perf_model search_model(mem);
  listed_kernel kernel(bench_sets());
  npu_op_info info = {};
  kernel.get_op_info(info);
  npu_lut_param row = {};
  row.info = info;
  row.impl_id = -1;
  for (int32_t& v : row.params) v = -1;
  row.params[0] = 56;
  table_model.update_local_lut(&row, 1);
  double table_s = 0, search_s = 0;
  for (auto _ : state) {
    // Done before t0, so that refilling counts in neither sum; one refill serves both models.
    kernel.refill();
    const auto t0 = clock_type::now();
    table_model.reset();
    table_model.register_kernel(kernel);
    table_model.run(false, -1);
    benchmark::DoNotOptimize(table_model.get_best(-1));
    const auto t1 = clock_type::now();
    search_model.reset();
    search_model.register_kernel(kernel);
    search_model.run(false, -1);
    benchmark::DoNotOptimize(search_model.get_best(-1));
    const auto t2 = clock_type::now();
    table_s += seconds(t0, t1);
    search_s += seconds(t1, t2);
  }
  state.counters["table_us"] = table_s / static_cast<double>(state.iterations()) * 1e6;
  state.counters["enumeration_us"] = search_s / static_cast<double>(state.iterations()) * 1e6;
  // Enumeration time over table time, so a value above 1 means that the table hit is faster.
  state.counters["speedup_of_table"] = table_s > 0 ? search_s / table_s : 0;
}

}  // namespace

BENCHMARK(BM_ModelPerCandidate);
BENCHMARK(BM_TableHitAgainstEnumeration);
BENCHMARK_MAIN();
