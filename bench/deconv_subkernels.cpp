// The deconvolution target's sub-kernel table, as a ratio to memset of the same bytes measured
// in the same run: a vertical stride far above the kernel (a table of almost only zero phases,
// which must cost about a fill) and an ordinary stride-2 table of 256 x 256 channels.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "../tests/support/small_graph.h"
#include "npu_mem_model.h"
#include "npu_perf_model.h"
#include "zor_nn_compiler.h"
#include "zor_nn_compiler_internal.h"
#include "zor_nn_target_deconv.h"

namespace {

void run(benchmark::State& state, const zor_nn_tensor_shape& weights, int sy, int sx) {
  small_graph s;
  zor_nn_node_base* in = s.input("in", {1, 4, 4, weights[3]});
  zor_nn_node_base* w = s.constant("w", weights, ZOR_NN_DATA_UINT8, small_graph::tf8(-1, 1));
  zor_nn_node_base* d = s.op(ZOR_NN_OP_DECONV, "deconv", {in, w}, {1, 8, 8, weights[0]});
  d->prop_container().set_stride({1, sy, sx, 1});
  std::unique_ptr<zor_nn_compiler> compiler(zor_nn_factory::get()->create_compiler());
  auto* internal = dynamic_cast<zor_nn_compiler_internal*>(compiler.get());
  npu_mem_model memory;
  npu_perf_model perf(memory);
  using clock = std::chrono::steady_clock;
  double table_s = 0, memset_s = 0;
  std::vector<uint8_t> plain;
  uint64_t bytes = 0;
  for (auto _ : state) {
    zor_nn_target_deconv t(perf, *d, *internal);
    const auto t0 = clock::now();
    if (t.create_subkernel_tensor() != 0) {
      state.SkipWithError("table refused");
      return;
    }
    const auto t1 = clock::now();
    bytes = t.get_subkernel_tensor()->storage().size;
    plain.resize(bytes);
    const auto t2 = clock::now();
    std::memset(plain.data(), 1, bytes);
    benchmark::DoNotOptimize(plain.data());
    const auto t3 = clock::now();
    table_s += std::chrono::duration<double>(t1 - t0).count();
    memset_s += std::chrono::duration<double>(t3 - t2).count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["ratio_to_memset"] = table_s > 0 ? memset_s / table_s : 0;
}

void BM_DeconvTableStrideFarAboveKernel(benchmark::State& state) {
  run(state, {8, 3, 3, 4}, 1 << 18, 1);
}
BENCHMARK(BM_DeconvTableStrideFarAboveKernel)->Unit(benchmark::kMillisecond);

void BM_DeconvTableStride2(benchmark::State& state) { run(state, {256, 3, 3, 256}, 2, 2); }
BENCHMARK(BM_DeconvTableStride2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
