#ifndef COMPILE_FIXTURE_H
#define COMPILE_FIXTURE_H

// A version-2 model as a client hands it over: a model blob written through the factory from a
// small graph (input, convolution, max pool, convolution, output; TF8) and the layer descriptors
// that carry the convolutions' weights and biases.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "npu_layer_descriptor.h"
#include "npu_network.h"
#include "small_graph.h"
#include "zor_nn_blob.h"

namespace compile_test {

constexpr uint32_t kConv1 = 10, kPool = 11, kConv2 = 12;
constexpr uint32_t kConvLayerType = 3;

struct model {
  std::vector<uint8_t> blob;
  std::vector<std::vector<uint8_t>> data;  // weights and biases the descriptors point at
  std::vector<_npu_layer_descriptor_t> descriptors;

  npu_load_network_param_t request(uint32_t load_flags = 0) {
    npu_load_network_param_t r;
    std::memset(&r, 0, sizeof r);
    r.model = blob.data();
    r.model_size = static_cast<uint32_t>(blob.size());
    r.num_layer_descriptors = static_cast<uint32_t>(descriptors.size());
    r.layer_descriptors = descriptors.data();
    r.load_flags = load_flags;
    return r;
  }
};

inline zor_nn_node_base* conv(small_graph& t, const std::string& name, zor_nn_node_base* in,
                              unsigned int id, int channels) {
  const zor_nn_tensor_shape& s = small_graph::out_tensor(in)->shape();
  zor_nn_node_base* w = t.constant(name + "_w", {channels, 3, 3, s[3]}, ZOR_NN_DATA_UINT8,
                                   small_graph::tf8(-1.0f, 1.0f, false));
  zor_nn_node_base* b = t.constant(name + "_b", {1, 1, 1, channels}, ZOR_NN_DATA_INT32,
                                   zor_nn_quant(ZOR_NN_QUANT_TF32, -1000.0f, 1000.0f, true, false));
  zor_nn_node_base* c = t.op(ZOR_NN_OP_CONV2D, name, {in, w, b}, {1, s[1], s[2], channels},
                             ZOR_NN_DATA_UINT8, small_graph::tf8(0.0f, 6.0f), id);
  c->prop_container().set_stride({1, 1, 1, 1});
  zor_nn_padding same;
  same.type = ZOR_NN_PADDING_SAME;
  c->prop_container().set_padding(same);
  return c;
}

// The layer descriptor of a convolution with weights of `weights` bytes and `channels` biases.
inline _npu_layer_descriptor_t conv_descriptor(model& m, const char* name, uint32_t node_id,
                                               uint32_t weights, uint32_t channels) {
  _npu_layer_descriptor_t d;
  std::memset(&d, 0, sizeof d);
  std::strncpy(d.name, name, sizeof d.name - 1);
  d.layer_type = kConvLayerType;
  d.node_id = node_id;
  m.data.emplace_back(weights);
  for (uint32_t i = 0; i < weights; ++i) m.data.back()[i] = static_cast<uint8_t>(i * 7);
  d.u.a.weights.quant.type = NPU_QUANT_TF8;
  d.u.a.weights.quant.min = -1.0f;
  d.u.a.weights.quant.max = 1.0f;
  d.u.a.weights.quant.offset = -128.0f;
  d.u.a.weights.quant.delta = 2.0f / 255;
  d.u.a.weights.size = weights;
  d.u.a.weights.data = m.data.back().data();
  m.data.emplace_back(4 * channels);
  for (uint32_t i = 0; i < 4 * channels; i += 4) m.data.back()[i] = static_cast<uint8_t>(i);
  d.u.a.bias.quant.type = NPU_QUANT_TF32;
  d.u.a.bias.quant.min = -1000.0f;
  d.u.a.bias.quant.max = 1000.0f;
  d.u.a.bias.quant.delta = 1.0f / 64;
  d.u.a.bias.quant.is_signed = 1;
  d.u.a.bias.size = 4 * channels;
  d.u.a.bias.data = m.data.back().data();
  return d;
}

// in [1, h, w, c] -> conv1 -> 2x2 max pool (or `middle`) -> conv2 -> out.
inline model small_network(int h = 8, int w = 8, int c = 8,
                           zor_nn_op_type middle = ZOR_NN_OP_MAXPOOL) {
  model m;
  small_graph t;
  t.g->set_name("small");
  zor_nn_node_base* in = t.input("in", {1, h, w, c});
  zor_nn_node_base* c1 = conv(t, "conv1", in, kConv1, 8);
  // NOP: no middle layer at all.
  zor_nn_node_base* p = c1;
  const bool pool = middle == ZOR_NN_OP_MAXPOOL;
  if (middle != ZOR_NN_OP_NOP) {
    p = t.op(middle, "pool", {c1}, {1, pool ? h / 2 : h, pool ? w / 2 : w, 8}, ZOR_NN_DATA_UINT8,
             small_graph::tf8(0.0f, 6.0f), kPool);
  }
  if (pool) {
    p->prop_container().set_stride({1, 2, 2, 1});
    p->prop_container().set_pooling({1, 2, 2, 1});
    zor_nn_padding valid;
    valid.type = ZOR_NN_PADDING_VALID;
    p->prop_container().set_padding(valid);
  }
  zor_nn_node_base* c2 = conv(t, "conv2", p, kConv2, 8);
  t.output("out", c2);
  std::unique_ptr<zor_nn_blob> writer(zor_nn_factory::get()->create_blob());
  zor_nn_blob_buf_info info;
  if (writer->populate_to_blob(*t.g, 0, info) == 0)
    m.blob.assign(info.buffer, info.buffer + info.size);
  m.data.reserve(4);  // the descriptors point into the vectors
  m.descriptors.push_back(conv_descriptor(m, "conv1", kConv1, 8 * 9 * static_cast<uint32_t>(c), 8));
  m.descriptors.push_back(conv_descriptor(m, "conv2", kConv2, 8 * 9 * 8, 8));
  // The pool carries no data; its descriptor names its node for the statistics.
  _npu_layer_descriptor_t d;
  std::memset(&d, 0, sizeof d);
  std::strncpy(d.name, "pool", sizeof d.name - 1);
  d.layer_type = 4;
  d.node_id = kPool;
  m.descriptors.insert(m.descriptors.begin() + 1, d);
  return m;
}

// in [1, 8, 8, 8] -> conv1 and a 3x3 max pool side by side -> their concatenation and their
// element-wise sum, each to an output. Both joins make their input ports as they are read.
constexpr uint32_t kBranchPool = 11, kConcat = 12, kAdd = 13;
inline model branch_network() {
  model m;
  small_graph t;
  t.g->set_name("branches");
  zor_nn_node_base* in = t.input("in", {1, 8, 8, 8});
  zor_nn_node_base* c1 = conv(t, "conv1", in, kConv1, 8);
  zor_nn_node_base* p = t.op(ZOR_NN_OP_MAXPOOL, "pool", {in}, {1, 8, 8, 8}, ZOR_NN_DATA_UINT8,
                             small_graph::tf8(0.0f, 6.0f), kBranchPool);
  p->prop_container().set_stride({1, 1, 1, 1});
  p->prop_container().set_pooling({1, 3, 3, 1});
  zor_nn_padding same;
  same.type = ZOR_NN_PADDING_SAME;
  p->prop_container().set_padding(same);
  zor_nn_node_base* cat = t.op(ZOR_NN_OP_CONCAT, "cat", {c1, p}, {1, 8, 8, 16}, ZOR_NN_DATA_UINT8,
                               small_graph::tf8(0.0f, 6.0f), kConcat);
  cat->prop_container().set_axis(3);
  zor_nn_node_base* sum = t.op(ZOR_NN_OP_ELEMENTWISE_ADD, "sum", {c1, p}, {1, 8, 8, 8},
                               ZOR_NN_DATA_UINT8, small_graph::tf8(0.0f, 12.0f), kAdd);
  sum->prop_container().set_elementwise_coefficient({1.0f, 1.0f});
  t.output("out_cat", cat, 98);
  t.output("out_sum", sum, 99);
  std::unique_ptr<zor_nn_blob> writer(zor_nn_factory::get()->create_blob());
  zor_nn_blob_buf_info info;
  if (writer->populate_to_blob(*t.g, 0, info) == 0)
    m.blob.assign(info.buffer, info.buffer + info.size);
  m.data.reserve(2);  // the descriptor points into the vectors
  m.descriptors.push_back(conv_descriptor(m, "conv1", kConv1, 8 * 9 * 8, 8));
  return m;
}

}  // namespace compile_test

#endif
