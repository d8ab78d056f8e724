// The transformation stage, every pass with its matching included, over chains of 28 and 280
// blocks of convolution, relu, addition and concatenation: ten times the blocks may cost at most
// about ten times the time (the passes walk matches, not the graph once per match).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "../tests/support/small_graph.h"
#include "../tests/transforms/stage_fixture.h"

namespace {

// in -> [conv -> relu, add(relu, conv), concat(add, relu)] x blocks -> out
std::unique_ptr<small_graph> chain(int blocks) {
  std::unique_ptr<small_graph> sg(new small_graph);
  zor_nn_node_base* prev = sg->input("in", {1, 8, 8, 64}, ZOR_NN_DATA_UINT8, small_graph::tf8());
  for (int i = 0; i < blocks; ++i) {
    const std::string n = std::to_string(i);
    zor_nn_node_base* w = sg->constant("w" + n, {32, 1, 1, 64});
    zor_nn_node_base* b = sg->constant("b" + n, {1, 1, 1, 32});
    zor_nn_node_base* conv = sg->op(ZOR_NN_OP_CONV2D, "conv" + n, {prev, w, b}, {1, 8, 8, 32},
                                    ZOR_NN_DATA_UINT8, small_graph::tf8(-1, 1), 4 * i);
    zor_nn_padding same;
    same.type = ZOR_NN_PADDING_SAME;
    conv->prop_container().set_padding(same);
    conv->prop_container().set_stride({1, 1, 1, 1});
    zor_nn_node_base* relu = sg->op(ZOR_NN_OP_RELU, "relu" + n, {conv}, {1, 8, 8, 32},
                                    ZOR_NN_DATA_UINT8, small_graph::tf8(0, 1), 4 * i + 1);
    zor_nn_node_base* add =
        sg->op(ZOR_NN_OP_ELEMENTWISE_ADD, "add" + n, {relu, conv}, {1, 8, 8, 32}, ZOR_NN_DATA_UINT8,
               small_graph::tf8(-1, 2), 4 * i + 2);
    add->prop_container().set_elementwise_coefficient({1, 1});
    prev = sg->op(ZOR_NN_OP_CONCAT, "cat" + n, {add, relu}, {1, 8, 8, 64}, ZOR_NN_DATA_UINT8,
                  small_graph::tf8(-1, 2), 4 * i + 3);
    prev->prop_container().set_axis(3);
  }
  sg->output("out", prev);
  return sg;
}

// Seconds of one stage run over a fresh chain; negative on failure.
double seconds_of_stage(zor_nn_compiler_graph& stage, int blocks) {
  std::unique_ptr<small_graph> g = chain(blocks);
  const auto start = std::chrono::steady_clock::now();
  const unsigned int st = stage.compile(*g->g);
  const auto end = std::chrono::steady_clock::now();
  stage.cleanup();
  return st == 0 ? std::chrono::duration<double>(end - start).count() : -1.0;
}

void BM_TransformStageChain(benchmark::State& state) {
  fake_internal c;
  zor_nn_compiler_graph stage(c);
  if (stage.init() != 0) {
    state.SkipWithError("init failed");
    return;
  }
  double short_s = 0, long_s = 0;
  for (auto _ : state) {
    const double a = seconds_of_stage(stage, 28);
    const double b = seconds_of_stage(stage, 280);
    if (a < 0 || b < 0) {
      state.SkipWithError("transformation failed");
      return;
    }
    short_s += a;
    long_s += b;
    state.SetIterationTime(a + b);
  }
  state.counters["chain_28_ms"] = short_s / state.iterations() * 1e3;
  state.counters["chain_280_ms"] = long_s / state.iterations() * 1e3;
  state.counters["ratio_280_to_28"] = long_s / short_s;
}
BENCHMARK(BM_TransformStageChain)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
