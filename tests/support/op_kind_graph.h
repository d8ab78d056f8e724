/*
 * Builds a graph in which one op of the requested kind reads a 1x8x8x4 input and a max pooling
 * layer reads that op's result. The switch picks the extra operands and the output shape for the
 * kind, making the operands first because the op is linked to them as it is created. These output
 * shapes are written by hand, so each case has to keep its weights, window settings and dimensions
 * in agreement. The caller owns the returned graph.
 */
#ifndef TESTS_SUPPORT_OP_KIND_GRAPH_H
#define TESTS_SUPPORT_OP_KIND_GRAPH_H

// A small graph of one op kind the targets lower, with its constant data, followed by a pooling
// layer so that the data-and-code stage has more than one layer to write.

#include <cstdint>
#include <memory>
#include <vector>

#include "small_graph.h"

inline std::unique_ptr<small_graph> op_kind_graph(zor_nn_op_type op) {
  std::unique_ptr<small_graph> made(new small_graph);
  small_graph& t = *made;
  const zor_nn_quant bias_q(ZOR_NN_QUANT_TF32, -1000.0f, 1000.0f, true, false);
  zor_nn_padding same;
  same.type = ZOR_NN_PADDING_SAME;
  // Stride 1 with SAME padding leaves height and width as they were, so a windowed layer can
  // declare its input's height and width for its output.
  auto windowed = [&](zor_nn_node_base* n, bool pool) {
    n->prop_container().set_stride({1, 1, 1, 1});
    n->prop_container().set_padding(same);
    if (pool) n->prop_container().set_pooling({1, 3, 3, 1});
  };
  zor_nn_node_base* in = t.input("in", {1, 8, 8, 4});
  zor_nn_node_base* n = nullptr;
  switch (op) {
    case ZOR_NN_OP_CONV2D:
    case ZOR_NN_OP_DEPTHWISE_CONV2D:
    case ZOR_NN_OP_DECONV: {
      // Weights are output channels x 3 x 3 x input channels: depthwise has one single-channel
      // filter per input channel, 4 * 9 * 1 = 36 bytes, and the other two have 8 * 9 * 4 = 288.
      const int oc = op == ZOR_NN_OP_DEPTHWISE_CONV2D ? 4 : 8;
      const int ic = op == ZOR_NN_OP_DEPTHWISE_CONV2D ? 1 : 4;
      std::vector<uint8_t> w(static_cast<size_t>(oc) * 9 * ic);
      for (size_t k = 0; k < w.size(); ++k) w[k] = static_cast<uint8_t>(k * 37 + 11);
      zor_nn_node_base* wn =
          t.constant("w", {oc, 3, 3, ic}, ZOR_NN_DATA_UINT8, small_graph::tf8(-1, 1), w);
      zor_nn_node_base* bn = t.constant_of<int32_t>("b", {1, 1, 1, oc}, ZOR_NN_DATA_INT32, bias_q,
                                                    std::vector<int32_t>(oc, 5));
      n = t.op(op, "op", {in, wn, bn}, {1, 8, 8, oc});
      windowed(n, false);
      break;
    }
    case ZOR_NN_OP_AVGPOOL:
    case ZOR_NN_OP_MAXPOOL:
      n = t.op(op, "op", {in}, {1, 8, 8, 4});
      windowed(n, true);
      break;
    case ZOR_NN_OP_CONCAT:
    case ZOR_NN_OP_ELEMENTWISE_ADD:
    case ZOR_NN_OP_ELEMENTWISE_SUB:
    case ZOR_NN_OP_ELEMENTWISE_MUL: {
      // The second input takes id 2 because input() gives id 1 by default, which "in" already has.
      zor_nn_node_base* other =
          t.input("in2", {1, 8, 8, 4}, ZOR_NN_DATA_UINT8, small_graph::tf8(), 2);
      n = t.op(op, "op", {in, other}, {1, 8, 8, op == ZOR_NN_OP_CONCAT ? 8 : 4});
      if (op == ZOR_NN_OP_CONCAT) n->prop_container().set_axis(3);
      break;
    }
    case ZOR_NN_OP_RESIZE_BILINEAR:
      n = t.op(op, "op", {in}, {1, 16, 16, 4});
      break;
    case ZOR_NN_OP_PRELU: {
      zor_nn_node_base* a = t.constant("alpha", {1, 1, 1, 4}, ZOR_NN_DATA_UINT8, small_graph::tf8(),
                                       {64, 96, 128, 200});
      n = t.op(op, "op", {in, a}, {1, 8, 8, 4});
      break;
    }
    case ZOR_NN_OP_FULLY_CONNECTED: {
      // Each of the 16 outputs weighs the whole flattened input, 8 * 8 * 4 = 256 values.
      std::vector<uint8_t> w(16 * 256, 3);
      zor_nn_node_base* wn =
          t.constant("w", {16, 1, 1, 256}, ZOR_NN_DATA_UINT8, small_graph::tf8(-1, 1), w);
      n = t.op(op, "op", {in, wn}, {1, 1, 1, 16});
      break;
    }
    default:
      n = t.op(op, "op", {in}, {1, 8, 8, 4});
      break;
  }
  // A second layer so the data-and-code stage has more than one layer to write.
  zor_nn_node_base* tail = t.op(ZOR_NN_OP_MAXPOOL, "tail", {n}, small_graph::out_tensor(n)->shape(),
                                ZOR_NN_DATA_UINT8, small_graph::tf8(), 11);
  windowed(tail, true);
  t.output("out", tail);
  return made;
}

#endif
