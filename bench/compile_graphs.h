#ifndef BENCH_COMPILE_GRAPHS_H
#define BENCH_COMPILE_GRAPHS_H

// Graphs of the compile benchmarks (TF8 throughout) and the second lowering they compare the
// target stage with.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../tests/support/small_graph.h"
#include "mobilenet_layers.h"
#include "npu_perf_model_lut.h"
#include "zor_nn_compiler_base.h"
#include "zor_nn_compiler_target.h"
#include "zor_nn_graph_traverser_base.h"
#include "zor_nn_target_conv2d.h"
#include "zor_nn_target_depthwise_conv.h"
#include "zor_nn_target_io.h"
#include "zor_nn_target_pool.h"

// Constant bytes that differ from layer to layer, so no conversion sees only zeros.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 2654435761u + seed) >> 13);
  return v;
}

// A convolution with SAME padding, weights of a pattern seeded by its id and a constant bias;
// a depthwise one has one filter per channel.
inline zor_nn_node_base* conv_layer(small_graph& t, zor_nn_node_base* in, const std::string& name,
                                    bool depthwise, int k, int stride, int channels,
                                    const zor_nn_quant& q, bool relu, unsigned int& id) {
  const zor_nn_quant bias_q(ZOR_NN_QUANT_TF32, -1000.0f, 1000.0f, true, false);
  zor_nn_padding same;
  same.type = ZOR_NN_PADDING_SAME;
  const zor_nn_tensor_shape s = small_graph::out_tensor(in)->shape();
  const zor_nn_tensor_shape ws = depthwise ? zor_nn_tensor_shape{channels, k, k, 1}
                                           : zor_nn_tensor_shape{channels, k, k, s[3]};
  zor_nn_node_base* w =
      t.constant(name + "_w", ws, ZOR_NN_DATA_UINT8, small_graph::tf8(-1.0f, 1.0f),
                 pattern(static_cast<size_t>(ws[0]) * ws[1] * ws[2] * ws[3], id));
  zor_nn_node_base* b = t.constant_of<int32_t>(name + "_b", {1, 1, 1, channels}, ZOR_NN_DATA_INT32,
                                               bias_q, std::vector<int32_t>(channels, 3));
  const int out = (s[1] + stride - 1) / stride;
  zor_nn_node_base* n = t.op(depthwise ? ZOR_NN_OP_DEPTHWISE_CONV2D : ZOR_NN_OP_CONV2D, name,
                             {in, w, b}, {1, out, out, channels}, ZOR_NN_DATA_UINT8, q, id++);
  n->prop_container().set_stride({1, stride, stride, 1});
  n->prop_container().set_padding(same);
  if (relu) n->prop_container().set_fused_activation(ZOR_NN_ACTIVATION_RELU);
  return n;
}

// The classifier of both networks: a 7 x 7 average pool, a fully connected layer of 1000 and
// the output.
inline void classifier(small_graph& t, zor_nn_node_base* prev, const std::string& p,
                       unsigned int& id) {
  const zor_nn_quant bias_q(ZOR_NN_QUANT_TF32, -1000.0f, 1000.0f, true, false);
  zor_nn_padding valid;
  valid.type = ZOR_NN_PADDING_VALID;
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
  zor_nn_node_base* fc = t.op(ZOR_NN_OP_FULLY_CONNECTED, p + "fc", {pool, w, b}, {1, 1, 1, 1000},
                              ZOR_NN_DATA_UINT8, small_graph::tf8(-8.0f, 8.0f), id++);
  fc->prop_container().set_stride({1, 1, 1, 1});
  t.output(p + "out", fc, id++);
}

// MobileNet v1, `copies` networks side by side, each from its own input to its own output.
inline void build_mobilenet(small_graph& t, int copies) {
  unsigned int id = 1;
  for (int copy = 0; copy < copies; ++copy) {
    const std::string p = "c" + std::to_string(copy) + "_";
    zor_nn_node_base* prev =
        t.input(p + "in", {1, 224, 224, 3}, ZOR_NN_DATA_UINT8, small_graph::tf8(0.0f, 1.0f), id++);
    const std::vector<mobilenet_layer> layers = mobilenet_layers();
    for (size_t i = 0; i + 1 < layers.size(); ++i) {  // the classifier comes after the pool
      const mobilenet_layer& l = layers[i];
      const int oc = l.depthwise ? small_graph::out_tensor(prev)->shape()[3] : l.channels;
      const int k = l.depthwise || i == 0 ? 3 : 1;
      prev = conv_layer(t, prev, p + "l" + std::to_string(i), l.depthwise, k, l.stride, oc,
                        small_graph::tf8(0.0f, 6.0f), true, id);
    }
    classifier(t, prev, p, id);
  }
}

// Lowers every node of the compiled graph again with `model`, calling `before(node)` ahead of
// each: the same candidate kernels as the target stage's, without the stage around them.
// -1 for a node of a kind MobileNet does not have or a lowering that fails.
template <typename Before>
int lower_again(zor_nn_compiler_base& c, npu_perf_model_lut& model, Before before) {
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
    before(*node);
    if (target->process() != 0) return -1;
  }
  return 0;
}

#endif
