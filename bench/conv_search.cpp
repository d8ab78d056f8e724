// Tiling search of the convolution kernels, the compiler's hot loop: the MobileNet-v1
// convolutions (stem, 13 pointwise layers, classifier) and a 56x56x64 3x3 layer, enumerated
// with the lookup tables off on both hardware versions. Each layer reports its candidates and
// the time per evaluation; the summary reports, from one run, the largest layer's time per
// evaluation over the smallest's, the 2.0 over 1.1 time against their candidate ratio, and a
// table hit against enumerating the same layer.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "conv/npu_kernel_conv_loopb_tnti.h"
#include "conv/npu_kernel_conv_loopc_tnti_kxky.h"
#include "npu_hw.h"
#include "npu_lut_param.h"
#include "npu_mem_model.h"
#include "npu_perf_model_lut.h"
#include "npu_perf_result.h"

namespace {

struct layer {
  uint32_t in_x, in_c, out_x, out_c, k, stride, pad;
};

const layer kLayers[] = {
    {224, 3, 112, 32, 3, 2, 1},  {112, 32, 112, 64, 1, 1, 0}, {56, 64, 56, 128, 1, 1, 0},
    {56, 128, 56, 128, 1, 1, 0}, {28, 128, 28, 256, 1, 1, 0}, {28, 256, 28, 256, 1, 1, 0},
    {14, 256, 14, 512, 1, 1, 0}, {14, 512, 14, 512, 1, 1, 0}, {14, 512, 14, 512, 1, 1, 0},
    {14, 512, 14, 512, 1, 1, 0}, {14, 512, 14, 512, 1, 1, 0}, {14, 512, 14, 512, 1, 1, 0},
    {7, 512, 7, 1024, 1, 1, 0},  {7, 1024, 7, 1024, 1, 1, 0}, {1, 1024, 1, 1000, 1, 1, 0},
    {56, 64, 56, 64, 3, 1, 1},
};
constexpr int kLayerCount = sizeof(kLayers) / sizeof(kLayers[0]);

npu_tensor_descriptor port(uint32_t x, uint32_t c, uint32_t no, npu_quantization_type q) {
  npu_tensor_descriptor d;
  d.x = x;
  d.y = x;
  d.ni = c;
  d.no = no;
  d.quant = q;
  d.delta = 0.5;
  return d;
}

void configure(npu_kernel_conv& k, const layer& l) {
  k.config_data(NPU_DATA_INPUT, port(l.in_x, l.in_c, 1, NPU_QUANT_TF8));
  k.config_data(NPU_DATA_OUTPUT, port(l.out_x, l.out_c, 1, NPU_QUANT_TF8));
  k.config_data(NPU_DATA_WEIGHT, port(l.k, l.in_c, l.out_c, NPU_QUANT_TF8));
  k.config_data(NPU_DATA_BIAS, port(1, l.out_c, 1, NPU_QUANT_TF32));
  k.configure_stride(l.stride, l.stride);
  k.configure_padding(l.pad, l.pad, 0);
}

struct search_result {
  double seconds = 0;
  uint32_t candidates = 0;
};

// Selection of one layer as the conv2d target runs it: both tnti candidates in one model.
search_result search(const layer& l, uint32_t lut_mode, const npu_lut_param* local = nullptr) {
  npu_kernel_conv_loopb_tnti b("b");
  npu_kernel_conv_loopc_tnti_kxky c("c");
  configure(b, l);
  configure(c, l);
  npu_mem_model mem;
  npu_perf_model_lut model(mem);
  model.init();
  model.enable_lut(lut_mode);
  if (local) model.update_local_lut(local, 1);
  const auto start = std::chrono::steady_clock::now();
  model.register_kernel(b);
  model.register_kernel(c);
  model.run(false, -1);
  benchmark::DoNotOptimize(model.get_best(-1));
  const auto stop = std::chrono::steady_clock::now();
  return {std::chrono::duration<double>(stop - start).count(), model.get_candidate_count()};
}

void use_version(uint32_t v) { npu_hw::init(v == 1 ? NPU_VERSION_1_1 : NPU_VERSION_2_0, false); }

void BM_ConvSearchLayer(benchmark::State& state) {
  const layer& l = kLayers[state.range(0)];
  use_version(static_cast<uint32_t>(state.range(1)));
  search_result r;
  for (auto _ : state) r = search(l, 3);
  state.counters["candidates"] = r.candidates;
  state.counters["us_per_eval"] = r.candidates ? r.seconds * 1e6 / r.candidates : 0;
}

void BM_ConvSearchSummary(benchmark::State& state) {
  double total[3] = {}, candidates[3] = {};
  double layer_seconds[3][kLayerCount] = {}, layer_candidates[3][kLayerCount] = {};
  double hit = 0, miss = 0;
  for (auto _ : state) {
    for (uint32_t v : {1u, 2u}) {
      use_version(v);
      for (int i = 0; i < kLayerCount; ++i) {
        const search_result r = search(kLayers[i], 3);
        total[v] += r.seconds;
        candidates[v] += r.candidates;
        layer_seconds[v][i] += r.seconds;
        layer_candidates[v][i] += r.candidates;
      }
    }
    // The 56x56 layer from a local table row (loop B's first candidate) against enumeration.
    use_version(2);
    const layer& l = kLayers[kLayerCount - 1];
    npu_kernel_conv_loopb_tnti b("b");
    configure(b, l);
    npu_lut_param row = {};
    b.get_op_info(row.info);
    row.impl_id = b.get_implementation_id();
    for (int32_t& p : row.params) p = -1;
    for (const npu_param_value& v : b.get_param_space().front().values())
      row.params[v.id] = static_cast<int32_t>(v.value);
    hit += search(l, 2, &row).seconds;
    miss += search(l, 3).seconds;
  }
  // Time per evaluation of each layer over all iterations, so one slow sample does not decide.
  double slowest = 0, fastest = 1e30;
  for (uint32_t v : {1u, 2u})
    for (int i = 0; i < kLayerCount; ++i) {
      if (layer_candidates[v][i] == 0) continue;
      const double per_eval = layer_seconds[v][i] / layer_candidates[v][i];
      slowest = std::max(slowest, per_eval);
      fastest = std::min(fastest, per_eval);
    }
  const double n = static_cast<double>(state.iterations());
  state.counters["list_ms_v11"] = total[1] * 1e3 / n;
  state.counters["list_ms_v20"] = total[2] * 1e3 / n;
  state.counters["candidates_v11"] = candidates[1] / n;
  state.counters["candidates_v20"] = candidates[2] / n;
  state.counters["us_per_eval"] = (total[1] + total[2]) * 1e6 / (candidates[1] + candidates[2]);
  state.counters["largest_over_smallest_eval"] = slowest / fastest;
  state.counters["v20_over_v11_time_per_candidates"] =
      (total[2] / total[1]) / (candidates[2] / candidates[1]);
  state.counters["hit_speedup"] = miss / hit;
}

}  // namespace

BENCHMARK(BM_ConvSearchLayer)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kLayerCount - 1, 1), {1, 2}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvSearchSummary)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
