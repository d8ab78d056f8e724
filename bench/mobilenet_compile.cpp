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
#include "mobilenet_layers.h"
#include "npu_mem_model.h"
#include "npu_perf_model_lut.h"
#include "zor_nn_compiler_base.h"
#include "zor_nn_compiler_stage.h"
#include "zor_nn_compiler_target.h"
#include "zor_nn_graph_traverser_base.h"
#include "zor_nn_target_conv2d.h"
#include "zor_nn_target_depthwise_conv.h"
#include "zor_nn_target_io.h"
#include "zor_nn_target_pool.h"

namespace {

using clock_type = std::chrono::steady_clock;

double since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 2654435761u + seed) >> 13);
  return v;
}

// `copies` networks side by side, each from its own input to its own output.
void build_mobilenet(small_graph& t, int copies) {
  const zor_nn_quant bias_q(ZOR_NN_QUANT_TF32, -1000.0f, 1000.0f, true, false);
  zor_nn_padding same, valid;
  same.type = ZOR_NN_PADDING_SAME;
  valid.type = ZOR_NN_PADDING_VALID;
  unsigned int id = 1;
  for (int copy = 0; copy < copies; ++copy) {
    const std::string p = "c" + std::to_string(copy) + "_";
    zor_nn_node_base* prev = t.input(p + "in", {1, 224, 224, 3}, ZOR_NN_DATA_UINT8,
                                     small_graph::tf8(0.0f, 1.0f), id++);
    const std::vector<mobilenet_layer> layers = mobilenet_layers();
    for (size_t i = 0; i + 1 < layers.size(); ++i) {  // the classifier comes after the pool
      const mobilenet_layer& l = layers[i];
      const zor_nn_tensor_shape s = small_graph::out_tensor(prev)->shape();
      const int oc = l.depthwise ? s[3] : l.channels;
      const int k = l.depthwise || i == 0 ? 3 : 1;
      const std::string name = p + "l" + std::to_string(i);
      const zor_nn_tensor_shape ws = l.depthwise ? zor_nn_tensor_shape{oc, 3, 3, 1}
                                                 : zor_nn_tensor_shape{oc, k, k, s[3]};
      zor_nn_node_base* w =
          t.constant(name + "_w", ws, ZOR_NN_DATA_UINT8, small_graph::tf8(-1.0f, 1.0f),
                     pattern(static_cast<size_t>(ws[0]) * ws[1] * ws[2] * ws[3], id));
      zor_nn_node_base* b = t.constant_of<int32_t>(name + "_b", {1, 1, 1, oc}, ZOR_NN_DATA_INT32,
                                                   bias_q, std::vector<int32_t>(oc, 3));
      const int out = (s[1] + l.stride - 1) / l.stride;
      zor_nn_node_base* n =
          t.op(l.depthwise ? ZOR_NN_OP_DEPTHWISE_CONV2D : ZOR_NN_OP_CONV2D, name, {prev, w, b},
               {1, out, out, oc}, ZOR_NN_DATA_UINT8, small_graph::tf8(0.0f, 6.0f), id++);
      n->prop_container().set_stride({1, l.stride, l.stride, 1});
      n->prop_container().set_padding(same);
      n->prop_container().set_fused_activation(ZOR_NN_ACTIVATION_RELU);
      prev = n;
    }
    const int c = small_graph::out_tensor(prev)->shape()[3];
    zor_nn_node_base* pool = t.op(ZOR_NN_OP_AVGPOOL, p + "pool", {prev}, {1, 1, 1, c},
                                  ZOR_NN_DATA_UINT8, small_graph::tf8(0.0f, 6.0f), id++);
    pool->prop_container().set_pooling({1, 7, 7, 1});
    pool->prop_container().set_stride({1, 1, 1, 1});
    pool->prop_container().set_padding(valid);
    pool->prop_container().set_include_padding(true);
    zor_nn_node_base* w = t.constant(p + "fc_w", {1000, 1, 1, c}, ZOR_NN_DATA_UINT8,
                                     small_graph::tf8(-1.0f, 1.0f), pattern(1000u * c, id));
    zor_nn_node_base* b = t.constant_of<int32_t>(p + "fc_b", {1, 1, 1, 1000}, ZOR_NN_DATA_INT32,
                                                 bias_q, std::vector<int32_t>(1000, 3));
    zor_nn_node_base* fc = t.op(ZOR_NN_OP_FULLY_CONNECTED, p + "fc", {pool, w, b},
                                {1, 1, 1, 1000}, ZOR_NN_DATA_UINT8, small_graph::tf8(-8.0f, 8.0f),
                                id++);
    fc->prop_container().set_stride({1, 1, 1, 1});
    t.output(p + "out", fc, id++);
  }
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

// Lowers every node of the compiled graph again with a model of its own, timing only the
// model's runs: the same candidate kernels as the target stage's, without the stage around them.
double bare_search_seconds(zor_nn_compiler_base& c) {
  npu_mem_model memory;
  timed_model model(memory);
  if (model.init() != 0 || model.enable_lut(3) != 0) return -1;
  zor_nn_graph_traverser_base* order = c.get_graph_traverser();
  if (order == nullptr) return -1;
  for (zor_nn_node_base* node : *order) {
    zor_nn_target_kind kind = ZOR_NN_TARGET_KIND_NONE;
    if (zor_nn_compiler_target::select_target(*node, c, kind) != 0) return -1;
    std::unique_ptr<zor_nn_target_base> target;
    switch (kind) {
      case ZOR_NN_TARGET_KIND_IO:
        target.reset(new zor_nn_target_io(model, *node, c));
        break;
      case ZOR_NN_TARGET_KIND_CONV2D:
        target.reset(new zor_nn_target_conv2d(model, *node, c));
        break;
      case ZOR_NN_TARGET_KIND_DEPTHWISE_CONV:
        target.reset(new zor_nn_target_depthwise_conv(model, *node, c));
        break;
      case ZOR_NN_TARGET_KIND_POOL:
        target.reset(new zor_nn_target_pool(model, *node, c));
        break;
      default:
        return -1;
    }
    target->enable_xtiling(zor_nn_compiler_target::is_xtiling_possible(node));
    if (target->process() != 0) return -1;
  }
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
    zor_nn_lut_base* table = measured_table(one.tilings, generation == 1 ? ZOR_NN_PLATFORM_GEN2
                                                                         : ZOR_NN_PLATFORM_GEN1);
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
