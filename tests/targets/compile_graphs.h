/*
 * Fills a small_graph with an input, constants, one op and an output, and compiles such graphs to
 * bytes in memory. A test calls one builder, sets options on the compiler inside compiled, calls
 * compile and then fetches the result with object or bin. Weights come from fixed arithmetic
 * patterns or fixed values where a builder supplies them, so repeated builds give the same data.
 * fix_tensor_ids is an extra step between building and compiling, for tests that compare
 * separately built graphs.
 */
#ifndef TESTS_TARGETS_COMPILE_GRAPHS_H
#define TESTS_TARGETS_COMPILE_GRAPHS_H

// Small graphs of every lowered op kind, and a compiler from the factory over the test allocator
// that compiles them and hands back the object's bytes.

#include <memory>
#include <string>
#include <vector>

#include "../graph/compiler_log_capture.h"
#include "../pipeline/pipeline_fixture.h"
#include "compiler_globals_kept.h"
#include "zor_nn_factory.h"
#include "zor_nn_tensor_base.h"

// Shared by the bias constants of the builders here and in the tests. Being inline, it can be
// defined in this header and still be one object in the whole program.
inline const zor_nn_quant kBiasQuant(ZOR_NN_QUANT_TF32, -1000.0f, 1000.0f, true, false);

// Tensor ids come from a process-wide counter and graph inputs and outputs are addressed by
// them: fixed ids, kept away from the counter, make the graph itself the same in every process.
inline void fix_tensor_ids(small_graph& t) {
  // Ids are handed out in the order of the walk, 0x70000000, 0x70000001 and so on, so graphs built
  // by the same steps get the same ids.
  const unsigned int base = 0x70000000u;
  unsigned int id = base;
  for (const auto* lists : {&t.g->node_lists(), &t.g->op_lists()}) {
    for (const zor_nn_node_list& list : *lists) {
      for (zor_nn_node_base* n : list) {
        if (n == nullptr) continue;
        for (int i = 0; i < n->port_count(ZOR_NN_PORT_OUTPUT); ++i) {
          zor_nn_tensor* tensor = n->port(ZOR_NN_PORT_OUTPUT, i)->tensor();
          // An id at or above base was given by this function. Skipping it keeps a tensor's first
          // id when its node turns up in both groups of lists, and makes a second call on the same
          // graph harmless.
          if (tensor == nullptr || tensor->id() >= base) continue;
          dynamic_cast<zor_nn_tensor_base&>(*tensor).set_id(id);
          // The factory is told the id just assigned, and only then does the counter move on.
          zor_nn_factory::get()->add_reserve_id(id++);
        }
      }
    }
  }
}

// in -> conv2d (3x3, SAME, relu) -> out
inline void conv_graph(small_graph& t, int in_c, int out_c, int size) {
  zor_nn_padding same;
  same.type = ZOR_NN_PADDING_SAME;
  zor_nn_node_base* in = t.input("in", {1, size, size, in_c});
  // The 9 is the 3x3 kernel. For 16 channels in and 32 out this is 32 * 9 * 16 = 4608 bytes, one
  // for each element of the {out_c, 3, 3, in_c} shape below.
  std::vector<uint8_t> w(static_cast<size_t>(out_c) * 9 * in_c);
  for (size_t k = 0; k < w.size(); ++k) w[k] = static_cast<uint8_t>(k * 37 + 11);
  zor_nn_node_base* wn =
      t.constant("w", {out_c, 3, 3, in_c}, ZOR_NN_DATA_UINT8, small_graph::tf8(-1, 1), w);
  zor_nn_node_base* bn = t.constant_of<int32_t>("b", {1, 1, 1, out_c}, ZOR_NN_DATA_INT32,
                                                kBiasQuant, std::vector<int32_t>(out_c, 5));
  zor_nn_node_base* n = t.op(ZOR_NN_OP_CONV2D, "conv", {in, wn, bn}, {1, size, size, out_c},
                             ZOR_NN_DATA_UINT8, small_graph::tf8(0, 6));
  // Stride 1 together with SAME padding keeps the extent, so the output shape above can reuse
  // size.
  n->prop_container().set_stride({1, 1, 1, 1});
  n->prop_container().set_padding(same);
  n->prop_container().set_fused_activation(ZOR_NN_ACTIVATION_RELU);
  t.output("out", n);
}

// in -> ARGMAX (compiled as a custom op) -> out
inline void custom_graph(small_graph& t) {
  zor_nn_node_base* in = t.input("in", {1, 4, 8, 40});
  // The output has the input's full shape and is not reduced along an axis. The caller has to mark
  // ARGMAX as a custom op on the compiler before compiling.
  zor_nn_node_base* n = t.op(ZOR_NN_OP_ARGMAX, "custom", {in}, {1, 4, 8, 40});
  t.output("out", n);
}

// in -> ELEMENTWISE_MUL (in, constant) -> out
inline void mul_graph(small_graph& t) {
  zor_nn_node_base* in = t.input("in", {1, 4, 8, 40});
  // The constant has the input's shape, 4 * 8 * 40 = 1280 values, so the multiplication pairs
  // elements one to one and needs no broadcasting.
  std::vector<uint8_t> k(4 * 8 * 40);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 13 + 1);
  zor_nn_node_base* kn =
      t.constant("k", {1, 4, 8, 40}, ZOR_NN_DATA_UINT8, small_graph::tf8(0, 2), k);
  zor_nn_node_base* n = t.op(ZOR_NN_OP_ELEMENTWISE_MUL, "mul", {in, kn}, {1, 4, 8, 40},
                             ZOR_NN_DATA_UINT8, small_graph::tf8(0, 2));
  t.output("out", n);
}

// One compiler with what it needs to run. It can compile several times, and object then returns
// the latest result.
struct compiled {
  // Member order matters: destruction runs in reverse, so the compiler goes first, while the
  // allocator it was initialised with and the globals member still exist.
  compiler_globals_kept globals;
  fake_allocator allocator;
  std::unique_ptr<zor_nn_compiler> c{zor_nn_factory::get()->create_compiler()};
  std::string log;
  // Returns the compiler's status, or 99 when init fails, in which case log keeps its earlier
  // content. The generation is set before init, and other properties have to be set on c before
  // this call.
  unsigned int compile(small_graph& t, unsigned int generation) {
    c->set_property(ZOR_NN_COMPILE_HW_GENERATION, generation);
    if (c->init(allocator) != 0) return 99;
    unsigned int r = 0;
    log = compiler_log_of([&] { r = c->compile(*t.g); }, 3);
    return r;
  }
  // The bytes of the compiled item of that kind (the object, the network's constant data),
  // empty when there is none.
  std::vector<uint8_t> bin(zor_nn_bin_item_type type) {
    std::vector<zor_nn_bin_item_info> bins;
    if (c->get_object(ZOR_NN_OBJ_BIN, &bins) != 0) return {};
    for (const zor_nn_bin_item_info& i : bins) {
      // The first item of the kind that has a buffer wins. The cast relies on buffers coming from
      // the fake_allocator given to init. Only i.size bytes are copied, as the buffer may be
      // longer, and the copy stays valid after the compiler is gone.
      if (i.type == type && i.buffer != nullptr) {
        const fake_buffer* b = static_cast<const fake_buffer*>(i.buffer);
        return std::vector<uint8_t>(b->bytes.begin(), b->bytes.begin() + i.size);
      }
    }
    return {};
  }
  std::vector<uint8_t> object() { return bin(ZOR_NN_BIN_UBO); }
};

// in (and in2) -> one node of the op kind -> out, with its constants.
inline zor_nn_node_base* op_graph(small_graph& t, zor_nn_op_type op) {
  // Returns the op node so that a test can change its properties before compiling. The op must be
  // one of the kinds with a case below, because n is null for others.
  zor_nn_padding same;
  same.type = ZOR_NN_PADDING_SAME;
  const int c = 32;
  // A fully connected layer takes a flat vector of 8 * 32 = 256 channels, the other kinds a 16x16
  // image with 32.
  const bool vector_in = op == ZOR_NN_OP_FULLY_CONNECTED;
  zor_nn_node_base* in = t.input(
      "in", vector_in ? zor_nn_tensor_shape{1, 1, 1, 8 * c} : zor_nn_tensor_shape{1, 16, 16, c});
  zor_nn_node_base* n = nullptr;
  switch (op) {
    case ZOR_NN_OP_DEPTHWISE_CONV2D:
    case ZOR_NN_OP_DECONV: {
      const bool dw = op == ZOR_NN_OP_DEPTHWISE_CONV2D;
      const int k = dw ? 3 : 4;
      zor_nn_node_base* w =
          t.constant("w", {c, k, k, dw ? 1 : c}, ZOR_NN_DATA_UINT8, small_graph::tf8(-1, 1));
      zor_nn_node_base* b = t.constant_of<int32_t>("b", {1, 1, 1, c}, ZOR_NN_DATA_INT32, kBiasQuant,
                                                   std::vector<int32_t>(c, 5));
      // The depthwise layer keeps 16 with stride 1 and SAME padding. The deconvolution doubles it:
      // (16 - 1) * 2 + 4 - 1 - 1 = 32, from stride 2, kernel 4 and one row or column of padding on
      // each side.
      const int out = dw ? 16 : 32;
      n = t.op(op, "op", {in, w, b}, {1, out, out, c});
      n->prop_container().set_stride({1, dw ? 1 : 2, dw ? 1 : 2, 1});
      if (dw) {
        n->prop_container().set_padding(same);
      } else {
        zor_nn_padding p;
        p.type = ZOR_NN_PADDING_CUSTOM;
        p.custom.pads = {{0, 0}, {1, 1}, {1, 1}, {0, 0}};
        n->prop_container().set_padding(p);
      }
      break;
    }
    case ZOR_NN_OP_FULLY_CONNECTED: {
      // 256 inputs onto 100 outputs: neither count a whole number of channel blocks.
      std::vector<uint8_t> k(100 * 8 * c);
      for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 29 + 3);
      zor_nn_node_base* w =
          t.constant("w", {100, 1, 1, 8 * c}, ZOR_NN_DATA_UINT8, small_graph::tf8(-1, 1), k);
      zor_nn_node_base* b = t.constant_of<int32_t>("b", {1, 1, 1, 100}, ZOR_NN_DATA_INT32,
                                                   kBiasQuant, std::vector<int32_t>(100, 5));
      n = t.op(op, "op", {in, w, b}, {1, 1, 1, 100});
      n->prop_container().set_stride({1, 1, 1, 1});
      break;
    }
    case ZOR_NN_OP_AVGPOOL:
    case ZOR_NN_OP_MAXPOOL:
      n = t.op(op, "op", {in}, {1, 16, 16, c});
      n->prop_container().set_stride({1, 1, 1, 1});
      n->prop_container().set_padding(same);
      n->prop_container().set_pooling({1, 3, 3, 1});
      // This is the default for the plain pooling test. The test for leaving out padding turns it
      // off on the returned node.
      n->prop_container().set_include_padding(true);
      break;
    case ZOR_NN_OP_CONCAT:
    case ZOR_NN_OP_ELEMENTWISE_ADD:
    case ZOR_NN_OP_ELEMENTWISE_SUB: {
      zor_nn_node_base* a = in;
      zor_nn_node_base* b =
          t.input("in2", {1, 16, 16, c}, ZOR_NN_DATA_UINT8, small_graph::tf8(), 2);
      // Concatenation runs along axis 3, the channels, so 32 + 32 gives 64. Add and subtract keep
      // 32.
      n = t.op(op, "op", {a, b}, {1, 16, 16, op == ZOR_NN_OP_CONCAT ? 2 * c : c});
      if (op == ZOR_NN_OP_CONCAT) n->prop_container().set_axis(3);
      n->prop_container().set_elementwise_coefficient({1.0f, 1.0f});
      break;
    }
    case ZOR_NN_OP_RESIZE_BILINEAR:
    case ZOR_NN_OP_RESIZE_NEAREST_NEIGHBOR: {
      n = t.op(op, "op", {in}, {1, 32, 32, c});
      zor_nn_resize r;
      r.align_corners = false;
      n->prop_container().set_resize(r);
      break;
    }
    case ZOR_NN_OP_PRELU: {
      // One slope of 0.25 per channel, held as floats and applied over the whole 16x16 extent.
      zor_nn_node_base* a = t.constant_of<float>("slope", {1, 1, 1, c}, ZOR_NN_DATA_FLOAT32,
                                                 zor_nn_quant(), std::vector<float>(c, 0.25f));
      n = t.op(op, "op", {in, a}, {1, 16, 16, c});
      n->prop_container().set_fused_activation(ZOR_NN_ACTIVATION_PRELU);
      break;
    }
    default:
      break;
  }
  t.output("out", n);
  return n;
}

#endif
