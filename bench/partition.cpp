// The partitioner over chains of convolutions: init (clone and transformations), supported and
// partition on 56 layers against 28 in the same run. The cost must stay linear in the layers:
// the ratio of the two times is reported and should not exceed 2.5.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../tests/support/small_graph.h"
#include "zor_nn_partition_base.h"

namespace {

// Convolution, with weights and bias, then a pool between two convolutions every fourth layer,
// so that partition builds several runs.
std::unique_ptr<small_graph> chain(int layers) {
  std::unique_ptr<small_graph> s(new small_graph);
  s->g->set_name("chain");
  zor_nn_node_base* prev = s->input("in", {1, 8, 8, 8});
  zor_nn_padding same;
  same.type = ZOR_NN_PADDING_SAME;
  for (int i = 0; i < layers; ++i) {
    const std::string name = "l" + std::to_string(i);
    zor_nn_node_base* w = s->constant(name + "_w", {8, 3, 3, 8});
    zor_nn_node_base* b =
        s->constant(name + "_b", {1, 1, 1, 8}, ZOR_NN_DATA_INT32,
                    zor_nn_quant(ZOR_NN_QUANT_TF32, -1000.0f, 1000.0f, true, false));
    // Every fourth convolution is dilated, which the accelerator refuses.
    prev = s->op(ZOR_NN_OP_CONV2D, name, {prev, w, b}, {1, 8, 8, 8}, ZOR_NN_DATA_UINT8,
                 small_graph::tf8(), static_cast<unsigned int>(10 + i));
    prev->prop_container().set_stride({1, 1, 1, 1});
    prev->prop_container().set_padding(same);
    if (i % 4 == 3) prev->prop_container().set_dilation({1, 2, 2, 1});
  }
  s->output("out", prev, 5);
  return s;
}

// Seconds of one init, supported and partition; negative on failure.
double seconds_of(small_graph& s) {
  zor_nn_partition_base p(*zor_nn_factory::get());
  std::vector<zor_nn_partition_item> items;
  const auto start = std::chrono::steady_clock::now();
  const bool ok = p.init(*s.g) == 0 && p.supported() == 0 && p.partition(items) == 0;
  const auto end = std::chrono::steady_clock::now();
  for (zor_nn_partition_item& item : items) delete item.graph;
  return ok ? std::chrono::duration<double>(end - start).count() : -1.0;
}

void BM_PartitionLinearInLayers(benchmark::State& state) {
  std::unique_ptr<small_graph> short_chain = chain(28), long_chain = chain(56);
  double short_s = 0, long_s = 0;
  for (auto _ : state) {
    const double a = seconds_of(*short_chain);
    const double b = seconds_of(*long_chain);
    if (a < 0 || b < 0) {
      state.SkipWithError("partition failed");
      return;
    }
    short_s += a;
    long_s += b;
    state.SetIterationTime(a + b);
  }
  state.counters["ms_28"] = short_s / state.iterations() * 1e3;
  state.counters["ms_56"] = long_s / state.iterations() * 1e3;
  state.counters["ratio_56_to_28"] = long_s / short_s;
}
BENCHMARK(BM_PartitionLinearInLayers)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
