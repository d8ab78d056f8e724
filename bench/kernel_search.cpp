// Tiling search of the non-convolution kernels over a mobile-network layer set, on both hardware
// versions with x tiling off and on. Reports listed and valid candidates per layer, the cost of
// one candidate evaluation (set_param, initialize(false), get_perf) against listing, the search
// time per layer, and a tiling-table hit against the search of the same layer, in one run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "eltwise/npu_kernel_eltwise.h"
#include "eltwise/npu_kernel_eltwise_mul.h"
#include "npu_hw.h"
#include "npu_log.h"
#include "npu_mem_model.h"
#include "npu_perf_model.h"
#include "npu_perf_model_lut.h"
#include "pool/npu_kernel_pool.h"
#include "tiled/npu_ti_kernel_avg_pool.h"
#include "tiled/npu_ti_kernel_depthwise_conv.h"
#include "tiled/npu_ti_kernel_max_pool.h"
#include "tiled/npu_ti_kernel_resize.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Takes both time points, so one reading can close one interval and open the next, as t1 and t2 do
// in measure.
double seconds(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The spatial size comes first, then input and output channel counts. Data ports pass their
// channels as ni with no = 1, while the depthwise weights do the reverse. The scale defaults to
// 0.5, so a caller passes delta only where a port must differ.
npu_tensor_descriptor port(uint32_t x, uint32_t y, uint32_t ni, uint32_t no,
                           npu_quantization_type q, double delta = 0.5) {
  npu_tensor_descriptor d;
  d.x = x;
  d.y = y;
  d.ni = ni;
  d.no = no;
  d.quant = q;
  d.delta = delta;
  return d;
}

// The offset goes both into the address and into the symbol text, so the two must stay in step: id
// 4294967294 with offset 4194304 gives "$_4294967294+4194304".
npu_mem_info placed(uint32_t id, uint32_t offset) {
  npu_mem_info m;
  m.addr = offset;
  m.addr_symbol = "$_" + std::to_string(id) + "+" + std::to_string(offset);
  return m;
}

// Setup shared by all layers here: input and output have the same channel count, and the output is
// TF8 whatever the input type is. Weights, bias, stride and padding are left to the caller.
void common(npu_kernel& k, uint32_t in_x, uint32_t in_y, uint32_t ch, uint32_t out_x,
            uint32_t out_y, npu_quantization_type in_q = NPU_QUANT_TF8) {
  k.config_data(NPU_DATA_INPUT, port(in_x, in_y, ch, 1, in_q));
  k.config_data(NPU_DATA_OUTPUT, port(out_x, out_y, ch, 1, NPU_QUANT_TF8));
  // Input and output use one id and are told apart by offset alone, 0 and 4 MiB. The second input
  // of eltwise_add goes to 2 MiB between them, so a much larger layer added to the set could make
  // these ranges overlap.
  k.config_data_mem_info(NPU_DATA_INPUT, placed(4294967294u, 0));
  k.config_data_mem_info(NPU_DATA_OUTPUT, placed(4294967294u, 1u << 22));
  npu_activation_descriptor act;
  act.type = NPU_ACTIVATION_RELU;
  act.m = 1000;
  act.p = 9;
  k.configure_activation_data(act);
  k.set_algo_config(NPU_ALGO_ROUNDING_MODE, 1);
  k.set_algo_config(NPU_ALGO_ROUNDING_VALUE, 0);
}

// Returns a kernel the caller owns; mobile_layers wraps it in a unique_ptr at once.
npu_kernel* depthwise(uint32_t size, uint32_t ch, uint32_t stride) {
  auto* k = new npu_ti_kernel_depthwise_conv("dw");
  // Output size for a 3x3 window with one cell of padding on each side, matching configure_padding
  // below. The division rounds down: size 112 with stride 2 gives 111 / 2 + 1 = 56, and with
  // stride 1 it stays 112.
  const uint32_t out = (size + 2 - 3) / stride + 1;
  common(*k, size, size, ch, out, out);
  k->config_data(NPU_DATA_WEIGHT, port(3, 3, 1, ch, NPU_QUANT_TF8));
  k->config_data(NPU_DATA_BIAS, port(1, 1, ch, 1, NPU_QUANT_TF32));
  k->configure_stride(stride, stride);
  k->configure_padding(1, 1, NPU_PADDING_ZERO);
  return k;
}

npu_kernel* eltwise_add(uint32_t size, uint32_t ch) {
  auto* k = new npu_kernel_eltwise("add", NPU_OP_ELEMENTWISE_ADD);
  common(*k, size, size, ch, size, size);
  // The second operand has scale 0.25 against 0.5 for the first, so the two inputs are not on the
  // same scale.
  k->config_data(NPU_DATA_INPUT2, port(size, size, ch, 1, NPU_QUANT_TF8, 0.25));
  k->config_data_mem_info(NPU_DATA_INPUT2, placed(4294967294u, 1u << 21));
  k->set_coeff(1.0f, 1.0f);
  return k;
}

// Owns its kernel, so references taken from the list are valid only while the vector lives.
struct layer {
  std::string name;
  std::unique_ptr<npu_kernel> kernel;
};

// Builds new kernels on each call, so one configuration's settings do not carry over to the next.
// The order of the list matters: BM_TableHitAgainstSearch picks its max pool by position.
std::vector<layer> mobile_layers(bool xtiling) {
  std::vector<layer> out;
  // Repeated rows are kept as separate kernels, so a shape counts in the totals as often as it
  // occurs; 14x14x512 with stride 1 is there five times.
  const struct {
    uint32_t size, ch, stride;
  } dws[] = {{112, 32, 1}, {112, 64, 2}, {56, 128, 1}, {56, 128, 2}, {28, 256, 1},
             {28, 256, 2}, {14, 512, 1}, {14, 512, 1}, {14, 512, 1}, {14, 512, 1},
             {14, 512, 1}, {14, 512, 2}, {7, 1024, 1}};
  for (const auto& d : dws)
    out.push_back({"dw " + std::to_string(d.size) + "x" + std::to_string(d.ch) + " s" +
                       std::to_string(d.stride),
                   std::unique_ptr<npu_kernel>(depthwise(d.size, d.ch, d.stride))});
  {
    auto* k = new npu_ti_kernel_avg_pool("gap", NPU_OP_AVERAGE_POOL);
    common(*k, 7, 7, 1024, 1, 1);
    // The scale is the reciprocal of the window's 7 * 7 = 49 cells; the 3x3 average further down
    // uses 1 / 9 in the same way.
    k->config_data(NPU_DATA_WEIGHT, port(7, 7, 1024, 1, NPU_QUANT_TF8, 1.0 / 49));
    k->configure_padding(0, 0, NPU_PADDING_ZERO);
    out.push_back({"global avg 7x7x1024", std::unique_ptr<npu_kernel>(k)});
  }
  {
    auto* k = new npu_ti_kernel_max_pool("pool1");
    common(*k, 112, 112, 64, 56, 56, NPU_QUANT_TF16);
    // With stride 2, 56 windows of 3 cells span 55 * 2 + 3 = 113 cells, one more than the 112 of
    // the input, so the last window reaches past the far edge.
    k->config_data(NPU_DATA_WEIGHT, port(3, 3, 64, 1, NPU_QUANT_TF8, 1.0));
    k->configure_stride(2, 2);
    k->configure_padding(0, 0, NPU_PADDING_CUSTOM);
    out.push_back({"max pool 112x112x64", std::unique_ptr<npu_kernel>(k)});
  }
  const struct {
    uint32_t size, ch;
  } adds[] = {{56, 24}, {28, 32}, {28, 32}, {14, 64}, {14, 64},
              {14, 64}, {14, 96}, {14, 96}, {7, 160}, {7, 160}};
  for (const auto& a : adds)
    out.push_back({"add " + std::to_string(a.size) + "x" + std::to_string(a.ch),
                   std::unique_ptr<npu_kernel>(eltwise_add(a.size, a.ch))});
  {
    auto* k = new npu_kernel_eltwise_mul("mul");
    common(*k, 28, 28, 64, 28, 28);
    k->config_data(NPU_DATA_INPUT2, port(28, 28, 64, 1, NPU_QUANT_TF8, 0.25));
    out.push_back({"mul 28x28x64", std::unique_ptr<npu_kernel>(k)});
  }
  {
    auto* k = new npu_ti_kernel_resize("resize", NPU_OP_SCALING);
    common(*k, 14, 14, 256, 28, 28);
    k->config_data(NPU_DATA_WEIGHT, port(2, 2, 1, 256, NPU_QUANT_TF8, 0.25));
    k->configure_padding(0, 0, NPU_PADDING_ZERO);
    out.push_back({"resize 2x 14x14x256", std::unique_ptr<npu_kernel>(k)});
  }
  {
    auto* k = new npu_kernel_pool("prelu", NPU_OP_MAX_POOL);
    common(*k, 56, 56, 64, 56, 56);
    k->config_data(NPU_DATA_WEIGHT, port(1, 1, 64, 1, NPU_QUANT_TF8, 1.0));
    // The coefficients lie along x, 64 of them to match the 64 channels.
    k->config_data(NPU_DATA_COEFF, port(64, 1, 1, 1, NPU_QUANT_TF16));
    out.push_back({"prelu 56x56x64", std::unique_ptr<npu_kernel>(k)});
  }
  {
    auto* k = new npu_kernel_pool("avg3", NPU_OP_SCALING);
    common(*k, 28, 28, 128, 28, 28);
    k->config_data(NPU_DATA_WEIGHT, port(3, 3, 128, 1, NPU_QUANT_TF8, 1.0 / 9));
    k->set_custom_weights(true);
    k->configure_padding(1, 1, NPU_PADDING_ZERO);
    out.push_back({"avg 3x3 edge 28x28x128", std::unique_ptr<npu_kernel>(k)});
  }
  // Applied to the finished list, before a caller asks a kernel for its parameter space.
  for (layer& l : out) l.kernel->enable_xtiling(xtiling);
  return out;
}

// The counts describe a single search of the layer, while inside run_totals the seconds are sums
// over all passes.
struct layer_figures {
  uint32_t listed = 0, valid = 0;
  double list_s = 0, eval_s = 0, search_s = 0;
};

// Listing, every candidate's evaluation by hand, and the model's own search of one layer.
layer_figures measure(npu_kernel& k, npu_perf_model& model) {
  layer_figures f;
  npu_mem_model mem;
  const auto t0 = clock_type::now();
  // Only this call lies between t0 and t1, so list_s holds the listing and nothing else.
  const std::vector<npu_param_value_set>& space = k.get_param_space();
  const auto t1 = clock_type::now();
  f.listed = static_cast<uint32_t>(space.size());
  for (const npu_param_value_set& s : space) {
    for (const npu_param_value& v : s.values()) k.set_param(v.id, v.value);
    // Zero means the parameter set is accepted. A rejected set skips get_perf, but its set_param
    // and initialize time still counts in eval_s, which is why the reports divide by listed and
    // not by valid.
    if (k.initialize(false) == 0) {
      ++f.valid;
      benchmark::DoNotOptimize(k.get_perf(mem).cost);
    }
  }
  const auto t2 = clock_type::now();
  // The model is shared by the layers of a pass, so it is reset before this kernel is registered;
  // the reset is part of the timed search.
  model.reset();
  model.register_kernel(k);
  model.run(false, -1);
  benchmark::DoNotOptimize(model.get_best(-1));
  const auto t3 = clock_type::now();
  f.list_s = seconds(t0, t1);
  f.eval_s = seconds(t1, t2);
  f.search_s = seconds(t2, t3);
  return f;
}

// Entry i belongs to layer i of the list given to search_all, so one object must be used with one
// list only.
struct run_totals {
  std::vector<layer_figures> layers;
  uint64_t runs = 0;
};

// Searches every layer `runs` times (at least once) under one configuration.
void search_all(std::vector<layer>& layers, run_totals& t) {
  npu_mem_model mem;
  npu_perf_model model(mem);
  // The first pass creates zeroed entries; on later passes the size already fits and the sums are
  // kept.
  t.layers.resize(layers.size());
  for (size_t i = 0; i < layers.size(); ++i) {
    const layer_figures f = measure(*layers[i].kernel, model);
    // Counts are overwritten and seconds are added, so after 50 passes listed is still the figure
    // of one search while eval_s holds 50 of them.
    t.layers[i].listed = f.listed;
    t.layers[i].valid = f.valid;
    t.layers[i].list_s += f.list_s;
    t.layers[i].eval_s += f.eval_s;
    t.layers[i].search_s += f.search_s;
  }
  // One call makes one pass over the layers. This count is the divisor that turns the summed
  // seconds into means.
  ++t.runs;
}

void BM_KernelSearch(benchmark::State& state) {
  const uint32_t version = static_cast<uint32_t>(state.range(0));
  const bool xtiling = state.range(1) != 0;
  // The hardware version is set before the kernels are built and searched.
  npu_hw::init(version == 1 ? NPU_VERSION_1_1 : NPU_VERSION_2_0, false);
  // The log level is global, so it is saved here and put back at the end for whatever runs next.
  const unsigned saved_level = npu_log::get_singleton()->level();
  npu_log::set_level(0);
  std::vector<layer> layers = mobile_layers(xtiling);
  run_totals t;
  for (auto _ : state) search_all(layers, t);
  double list_s = 0, eval_s = 0, search_s = 0;
  uint64_t listed = 0, valid = 0;
  for (const layer_figures& f : t.layers) {
    list_s += f.list_s;
    eval_s += f.eval_s;
    search_s += f.search_s;
    listed += f.listed;
    valid += f.valid;
  }
  state.counters["layers"] = static_cast<double>(layers.size());
  state.counters["listed"] = static_cast<double>(listed);
  state.counters["valid"] = static_cast<double>(valid);
  // Mean per pass, then per listed candidate: 0.02 s over 10 passes of 1000 candidates gives 2 us.
  // An empty listing reports 0 instead of dividing by zero.
  state.counters["us_per_eval"] = listed ? eval_s / t.runs / listed * 1e6 : 0;
  // Mean time to search the whole layer set once. The ratio after it needs no division by runs,
  // because both of its sums cover the same passes.
  state.counters["search_ms"] = search_s / t.runs * 1e3;
  // Aim: evaluating every candidate costs at most 4x listing them.
  state.counters["eval_over_list"] = list_s > 0 ? eval_s / list_s : 0;
  npu_log::set_level(saved_level);
}

// Per-layer figures of each configuration, averaged over 50 searches, before the benchmarks.
void print_layer_tables() {
  const unsigned saved_level = npu_log::get_singleton()->level();
  npu_log::set_level(0);
  for (uint32_t version : {1u, 2u}) {
    for (bool xtiling : {false, true}) {
      npu_hw::init(version == 1 ? NPU_VERSION_1_1 : NPU_VERSION_2_0, false);
      std::vector<layer> layers = mobile_layers(xtiling);
      // Fresh totals for each of the four configurations; the 50 passes below add up in them.
      run_totals t;
      for (int i = 0; i < 50; ++i) search_all(layers, t);
      std::printf("hardware %u, x tiling %s\n%-26s %7s %7s %12s %12s\n", version,
                  xtiling ? "on" : "off", "layer", "listed", "valid", "us/eval", "search ms");
      for (size_t i = 0; i < layers.size(); ++i) {
        const layer_figures& f = t.layers[i];
        std::printf("%-26s %7u %7u %12.3f %12.3f\n", layers[i].name.c_str(), f.listed, f.valid,
                    f.listed ? f.eval_s / t.runs / f.listed * 1e6 : 0.0, f.search_s / t.runs * 1e3);
      }
    }
  }
  npu_log::set_level(saved_level);
}
// Each pair is the hardware version, then x tiling off (0) or on (1).
BENCHMARK(BM_KernelSearch)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Unit(benchmark::kMillisecond);

// A table hit on the published max pool against the search of the same layer (aim: 20x).
void BM_TableHitAgainstSearch(benchmark::State& state) {
  npu_hw::init(NPU_VERSION_2_0, false);
  const unsigned saved_level = npu_log::get_singleton()->level();
  npu_log::set_level(0);
  std::vector<layer> layers = mobile_layers(false);
  // Index 14 is "pool1": the thirteen depthwise layers take 0 to 12 and the global average pool
  // 13. Adding or moving a layer ahead of it in mobile_layers changes what is measured here.
  npu_kernel& pool = *layers[14].kernel;
  npu_mem_model mem;
  npu_perf_model search(mem);
  npu_perf_model_lut table(mem);
  table.init();
  // Batches of 20 of each; the fastest batch of each side counts, which keeps load spikes of a
  // shared machine out of the ratio.
  double search_s = 1e9, hit_s = 1e9;
  for (auto _ : state) {
    const auto t0 = clock_type::now();
    for (int i = 0; i < 20; ++i) {
      // Without a reset in each round the same kernel would be registered again on top of the
      // earlier ones. Both loops follow the same steps, so the two times differ only by the model
      // used.
      search.reset();
      search.register_kernel(pool);
      search.run(false, -1);
      benchmark::DoNotOptimize(search.get_best(-1));
    }
    const auto t1 = clock_type::now();
    for (int i = 0; i < 20; ++i) {
      table.reset();
      table.register_kernel(pool);
      table.run(false, -1);
      benchmark::DoNotOptimize(table.get_best(-1));
    }
    const auto t2 = clock_type::now();
    // The benchmark's own time per iteration covers both batches together; the two sides are
    // separated only by these minima.
    search_s = std::min(search_s, seconds(t0, t1));
    hit_s = std::min(hit_s, seconds(t1, t2));
  }
  state.counters["table_candidates"] = table.get_candidate_count();
  // Both sides are batches of 20, so the batch size cancels: 8 ms of searches against 0.4 ms of
  // hits gives 20.
  state.counters["search_over_hit"] = hit_s > 0 ? search_s / hit_s : 0;
  npu_log::set_level(saved_level);
}
BENCHMARK(BM_TableHitAgainstSearch)->Unit(benchmark::kMicrosecond);

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the layer tables print first. They are printed
// before the arguments are parsed, so a benchmark filter does not skip them, and an unknown
// argument ends the program with 1 only after they are out.
int main(int argc, char** argv) {
  print_layer_tables();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
