// The graph-transformation stage over chains of convolution, bias, batch normalisation and ReLU
// blocks: 56 blocks against 28 in the same run. The stage should grow about linearly (ratio near
// 2).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zor_nn_compiler.h"
#include "zor_nn_compiler_graph.h"
#include "zor_nn_compiler_internal.h"
#include "zor_nn_factory.h"
#include "zor_nn_graph_base.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_tensor.h"

namespace {

// Each op output in the chain has this shape, so its last dimension must stay equal to the 16 of
// CHANNELS and to both 16s of the weight shape.
const zor_nn_tensor_shape DATA{1, 8, 8, 16};
const zor_nn_tensor_shape CHANNELS{1, 1, 1, 16};

// The constructor builds the whole graph through the helpers, which use g and next_id; both have
// initializers and so are ready before its body runs. An op is made in the order node, input
// edges, output tensor.
struct chain {
  std::unique_ptr<zor_nn_graph_base> g{
      static_cast<zor_nn_graph_base*>(zor_nn_factory::get()->create_graph("chain"))};
  unsigned int next_id = 1;

  zor_nn_node_base* node(zor_nn_node_type type, zor_nn_op_type op) {
    auto* n = static_cast<zor_nn_node_base*>(zor_nn_factory::get()->create_node(type, op));
    n->set_name("n" + std::to_string(next_id));
    // Constants get NO_ID but still use up a number, so names stay unique and the other ids rise
    // with gaps. In the first block the input is n1, the weights n2, the bias n3 and the
    // convolution n4, with id 4.
    n->set_id(type == ZOR_NN_NODE_CONSTANT_DATA ? zor_nn_node_base::NO_ID : next_id);
    ++next_id;
    g->add_node(n);
    return n;
  }
  void produce(zor_nn_node_base* n, const zor_nn_tensor_shape& s, zor_nn_data_type type,
               const zor_nn_quant& q) {
    // The tensor is given the node's name, so the node must be named by node() first.
    n->get_port(ZOR_NN_PORT_OUTPUT, 0)
        ->set_tensor(zor_nn_factory::get()->create_tensor(n->name(), type, s, q));
  }
  void link(zor_nn_node_base* from, zor_nn_node_base* to, int in) {
    g->add_edge(from->get_port(ZOR_NN_PORT_OUTPUT, 0), to->get_port(ZOR_NN_PORT_INPUT, in));
  }
  zor_nn_node_base* constant(const zor_nn_tensor_shape& s, zor_nn_data_type type,
                             const zor_nn_quant& q, float value) {
    zor_nn_node_base* n = node(ZOR_NN_NODE_CONSTANT_DATA, ZOR_NN_OP_NOP);
    produce(n, s, type, q);
    zor_nn_tensor* t = n->get_port(ZOR_NN_PORT_OUTPUT, 0)->tensor();
    // The tensor must be attached and allocated before its storage is filled below.
    zor_nn_helper::alloc_tensor(*t, {ZOR_NN_DIM_C, ZOR_NN_DIM_W, ZOR_NN_DIM_H, ZOR_NN_DIM_N});
    zor_nn_data_storage& st = t->storage();
    if (type == ZOR_NN_DATA_FLOAT32) {
      // Only whole floats are written: a size of 10 would fill bytes 0 to 7. memcpy makes no
      // demand on the alignment of data plus offset.
      for (uint32_t i = 0; i + 4 <= st.size; i += 4)
        std::memcpy(st.data + st.offset + i, &value, 4);
    } else {
      // Other types ignore value and get a byte ramp that wraps, so byte 256 is 0 again.
      for (uint32_t i = 0; i < st.size; ++i) st.data[st.offset + i] = static_cast<uint8_t>(i);
    }
    return n;
  }
  zor_nn_node_base* op(zor_nn_op_type type, const std::vector<zor_nn_node_base*>& ins) {
    zor_nn_node_base* n = node(ZOR_NN_NODE_OP, type);
    // The position in ins is the input port, so callers must list data, then weights or the first
    // constant, then the second constant.
    for (size_t i = 0; i < ins.size(); ++i) link(ins[i], n, static_cast<int>(i));
    produce(n, DATA, ZOR_NN_DATA_UINT8, zor_nn_quant(ZOR_NN_QUANT_TF8, 0, 4, false, false));
    return n;
  }

  // Each block adds seven nodes: four constants and three ops. With the input and output nodes
  // that gives 198 nodes for 28 blocks and 394 for 56, so linear cost shows as a ratio near 2.
  explicit chain(int blocks) {
    const zor_nn_quant q8(ZOR_NN_QUANT_TF8, 0, 1, false, false);
    zor_nn_node_base* x = node(ZOR_NN_NODE_INPUT, ZOR_NN_OP_NOP);
    produce(x, DATA, ZOR_NN_DATA_UINT8, q8);
    for (int i = 0; i < blocks; ++i) {
      zor_nn_node_base* conv =
          op(ZOR_NN_OP_CONV2D, {x, constant({16, 1, 1, 16}, ZOR_NN_DATA_UINT8, q8, 0),
                                constant(CHANNELS, ZOR_NN_DATA_FLOAT32, zor_nn_quant(), 0.5f)});
      zor_nn_node_base* bn =
          op(ZOR_NN_OP_BATCHNORM, {conv, constant(CHANNELS, ZOR_NN_DATA_FLOAT32, zor_nn_quant(), 2),
                                   constant(CHANNELS, ZOR_NN_DATA_FLOAT32, zor_nn_quant(), 1)});
      // The ReLU output feeds the next block. With zero blocks x is still the input node, which is
      // then linked straight to the output.
      x = op(ZOR_NN_OP_RELU, {bn});
    }
    link(x, node(ZOR_NN_NODE_OUTPUT, ZOR_NN_OP_NOP), 0);
  }
};

// Builds a fresh chain per call, since compile takes the graph by non-const reference. Only
// compile lies between the two clock reads; building the chain and cleanup stay outside.
double transform_seconds(zor_nn_compiler_graph& stage, int blocks, benchmark::State& state) {
  chain c(blocks);
  const auto t0 = std::chrono::steady_clock::now();
  if (stage.compile(*c.g) != 0) state.SkipWithError("the stage failed");
  const auto t1 = std::chrono::steady_clock::now();
  stage.cleanup();
  return std::chrono::duration<double>(t1 - t0).count();
}

void BM_TransformStage_56_vs_28(benchmark::State& state) {
  std::unique_ptr<zor_nn_compiler> compiler(zor_nn_factory::get()->create_compiler());
  auto* internal = dynamic_cast<zor_nn_compiler_internal*>(compiler.get());
  // A dynamic_cast of a null pointer gives null, so this catches both a failed creation and a
  // compiler of another type.
  if (internal == nullptr) {
    state.SkipWithError("no compiler");
    return;
  }
  // Declared after compiler, so it is destroyed before the object it was built on.
  zor_nn_compiler_graph stage(*internal);
  stage.init();
  double short_s = 0, long_s = 0;
  for (auto _ : state) {
    short_s += transform_seconds(stage, 28, state);
    long_s += transform_seconds(stage, 56, state);
  }
  // A ratio of sums over all iterations: 10 ms for the short chains and 21 ms for the long ones
  // give 2.1. Unlike the benchmark's own time, it leaves out building the chains.
  state.counters["ratio_56_to_28"] = short_s > 0 ? long_s / short_s : 0;
}

}  // namespace

BENCHMARK(BM_TransformStage_56_vs_28)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
