/*
 * Resizes small graphs to a new input shape and checks the status, one output shape and the log.
 * The new height and width enter at the graph input and travel node by node, each kind of
 * operation deriving its output by its own rule. Both tables hold builders that make a graph and
 * return the node to check, so a case gets a graph of its own. The first table covers the rules
 * and what they refuse, the second covers values they cannot use, and a test between them looks at
 * rewritten deconvolution padding.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "../graph/compiler_log_capture.h"
#include "small_graph.h"
#include "zor_nn_graph_resize_base.h"
#include "zor_nn_status.h"

namespace {

const zor_nn_quant q = small_graph::tf8();

// Graph input "in" of `shape` feeding `op` with output `out`, which feeds a graph output.
zor_nn_node_base* single(small_graph& t, const zor_nn_tensor_shape& shape, zor_nn_op_type op,
                         const zor_nn_tensor_shape& out) {
  zor_nn_node_base* n = t.op(op, "n", {t.input("in", shape)}, out);
  t.output("out", n);
  return n;
}

zor_nn_node_base* deconv(small_graph& t, zor_nn_padding_type type, int stride, int kernel,
                         const zor_nn_tensor_shape& in, const zor_nn_tensor_shape& out) {
  // Four output channels, matching the depth of 4 that the deconvolution cases record. The weights
  // are the second input.
  zor_nn_node_base* w = t.constant("w", {4, kernel, kernel, in[3]});
  zor_nn_node_base* d = t.op(ZOR_NN_OP_DECONV, "d", {t.input("in", in), w}, out);
  d->prop_container().set_stride({1, stride, stride, 1});
  zor_nn_padding p;
  p.type = type;
  // 2.5 and 7 are markers: a resize that rewrites SAME padding clears the value and keeps the
  // mode. The pads of 1 take effect for CUSTOM.
  p.custom.value = 2.5f;
  p.custom.mode = 7;
  p.custom.pads = {{0, 0}, {1, 1}, {1, 1}, {0, 0}};
  d->prop_container().set_padding(p);
  t.output("out", d);
  return d;
}

// One pair per dimension in N, H, W, C order, before and after. The length is not checked here, as
// some cases want it too short.
zor_nn_padding custom_pads(std::vector<std::pair<uint32_t, uint32_t>> pads) {
  zor_nn_padding p;
  p.type = ZOR_NN_PADDING_CUSTOM;
  p.custom.pads = std::move(pads);
  return p;
}

// A refused case expects the recorded shape back, so expected also shows that the checked node was
// left alone. Status 2 goes with a resize that is not supported, 5 with invalid values.
struct resize_case {
  const char* what;
  // Builds the graph; returns the node whose output shape is checked.
  std::function<zor_nn_node_base*(small_graph&)> build;
  // New shape of the graph input as N, H, W, C; only H and W may differ from the recorded one.
  zor_nn_tensor_shape request;
  unsigned int status;
  zor_nn_tensor_shape expected;
  const char* log;  // a line the resize logs, or "" when it logs nothing
};

TEST(GraphResize, CarriesTheNewInputThroughEveryRule) {
  const resize_case cases[] = {
      {"the same H and W",
       [](small_graph& t) {
         return t.input("in", {1, 10, 10, 8});
       },
       {1, 10, 10, 8},
       0,
       {1, 10, 10, 8},
       "node in: no change in X and Y dimension, no need to do resize"},
      {"nearest 10 to 20 on a 15 input",
       [](small_graph& t) {
         // The recorded shapes give the ratio, 20 / 10 = 2, and 15 * 2 = 30.
         return single(t, {1, 10, 10, 8}, ZOR_NN_OP_RESIZE_NEAREST_NEIGHBOR, {1, 20, 20, 8});
       },
       {1, 15, 15, 8},
       0,
       {1, 30, 30, 8},
       ""},
      {"bilinear ratio 2.5 truncated",
       [](small_graph& t) {
         // Height and width scale apart: 25 / 10 * 15 = 37.5 is cut to 37, and 20 / 10 * 13 = 26.
         return single(t, {1, 10, 10, 8}, ZOR_NN_OP_RESIZE_BILINEAR, {1, 25, 20, 8});
       },
       {1, 15, 13, 8},
       0,
       {1, 37, 26, 8},
       ""},
      {"two resizes in a row each with its own input",
       [](small_graph& t) {
         zor_nn_node_base* a = t.op(ZOR_NN_OP_RESIZE_NEAREST_NEIGHBOR, "a",
                                    {t.input("in", {1, 10, 10, 8})}, {1, 20, 20, 8});
         // b needs the old output of a, 20, for its ratio: 60 / 20 * 30 = 90 and 40 / 20 * 30 =
         // 60. With a's new 30 as divisor the height would come out as 60.
         zor_nn_node_base* b = t.op(ZOR_NN_OP_RESIZE_NEAREST_NEIGHBOR, "b", {a}, {1, 60, 40, 8});
         t.output("out", b);
         return b;
       },
       {1, 15, 15, 8},
       0,
       {1, 90, 60, 8},
       ""},
      {"depth to space takes its ratio from the width",
       [](small_graph& t) {
         // 16 / 8 = 2 is applied to both sides, 12 * 2 = 24, while the recorded 16 channels stay.
         return single(t, {1, 8, 8, 64}, ZOR_NN_OP_DEPTH2SPACE, {1, 16, 16, 16});
       },
       {1, 12, 12, 64},
       0,
       {1, 24, 24, 16},
       ""},
      {"space to depth, ratio one half",
       [](small_graph& t) {
         // 4 / 8 must stay a fraction: 12 becomes 6 and 6 becomes 3, where whole-number division
         // would give ratio 0.
         return single(t, {1, 8, 8, 4}, ZOR_NN_OP_SPACE2DEPTH, {1, 4, 4, 16});
       },
       {1, 12, 6, 4},
       0,
       {1, 6, 3, 16},
       ""},
      {"VALID deconvolution, 3x3 stride 2",
       [](small_graph& t) {
         // (10 - 1) * 2 + 3 = 21, the same formula as the recorded (5 - 1) * 2 + 3 = 11.
         return deconv(t, ZOR_NN_PADDING_VALID, 2, 3, {1, 5, 5, 8}, {1, 11, 11, 4});
       },
       {1, 10, 10, 8},
       0,
       {1, 21, 21, 4},
       ""},
      {"SAME deconvolution, 3x3 stride 1",
       [](small_graph& t) {
         return deconv(t, ZOR_NN_PADDING_SAME, 1, 3, {1, 5, 5, 8}, {1, 5, 5, 4});
       },
       {1, 10, 10, 8},
       0,
       {1, 10, 10, 4},
       ""},
      {"CUSTOM deconvolution, 4x4 stride 2 pad 1",
       [](small_graph& t) {
         // Pads come off the full size: (7 - 1) * 2 + 4 - 2 = 14 and (9 - 1) * 2 + 4 - 2 = 18.
         return deconv(t, ZOR_NN_PADDING_CUSTOM, 2, 4, {1, 5, 5, 8}, {1, 10, 10, 4});
       },
       {1, 7, 9, 8},
       0,
       {1, 14, 18, 4},
       ""},
      {"deconvolution of another padding",
       [](small_graph& t) {
         // Same numbers as the CUSTOM case above, so the padding type alone causes the refusal,
         // and the output keeps 10 x 10.
         return deconv(t, ZOR_NN_PADDING_CAFFE_SAME, 2, 4, {1, 5, 5, 8}, {1, 10, 10, 4});
       },
       {1, 7, 9, 8},
       2,
       {1, 10, 10, 4},
       "node d: not supported"},
      {"reshape carrying H follows it",
       [](small_graph& t) {
         // Entry 1 equals the old height 10 and becomes 12. Width is unchanged, so the 80 made of
         // 10 * 8 can stay.
         return single(t, {1, 10, 10, 8}, ZOR_NN_OP_RESHAPE, {1, 10, 80, 1});
       },
       {1, 12, 10, 8},
       0,
       {1, 12, 80, 1},
       ""},
      {"reshape not carrying the changed dimension is left",
       [](small_graph& t) {
         // No entry equals the old height 10, so there is nothing to replace and the call still
         // succeeds.
         return single(t, {1, 10, 10, 8}, ZOR_NN_OP_RESHAPE, {1, 1, 800, 1});
       },
       {1, 12, 10, 8},
       0,
       {1, 1, 800, 1},
       ""},
      {"reshape carrying both H and W",
       [](small_graph& t) {
         // Both extents change, both were 10 and both appear in the output; this is refused rather
         // than guessed.
         return single(t, {1, 10, 10, 8}, ZOR_NN_OP_RESHAPE, {1, 10, 10, 8});
       },
       {1, 12, 12, 8},
       2,
       {1, 10, 10, 8},
       "node n: not supported"},
      {"pad adds its custom pads",
       [](small_graph& t) {
         zor_nn_node_base* n = single(t, {1, 10, 10, 8}, ZOR_NN_OP_PAD, {1, 13, 17, 8});
         // 12 + 1 + 2 = 15 and 20 + 3 + 4 = 27. single() sets no padding, so it is added
         // afterwards.
         n->prop_container().set_padding(custom_pads({{0, 0}, {1, 2}, {3, 4}, {0, 0}}));
         return n;
       },
       {1, 12, 20, 8},
       0,
       {1, 15, 27, 8},
       ""},
      {"pad of another padding type",
       [](small_graph& t) {
         return single(t, {1, 10, 10, 8}, ZOR_NN_OP_PAD, {1, 10, 10, 8});
       },
       {1, 12, 20, 8},
       2,
       {1, 10, 10, 8},
       "node n: not supported"},
      {"batch normalisation follows the input",
       [](small_graph& t) {
         return single(t, {1, 10, 10, 8}, ZOR_NN_OP_BATCHNORM, {1, 10, 10, 8});
       },
       {1, 12, 14, 8},
       0,
       {1, 12, 14, 8},
       ""},
      {"batch normalisation changing channels",
       [](small_graph& t) {
         // The output must have the input's channels; 8 against a recorded 4 counts as invalid,
         // not as unsupported.
         return single(t, {1, 10, 10, 8}, ZOR_NN_OP_BATCHNORM, {1, 10, 10, 4});
       },
       {1, 12, 14, 8},
       5,
       {1, 10, 10, 4},
       ""},
      {"permute swaps H and W",
       [](small_graph& t) {
         zor_nn_node_base* n = single(t, {1, 10, 20, 8}, ZOR_NN_OP_PERMUTE, {1, 20, 10, 8});
         // Output entry i takes input entry order[i]: entry 1 takes the width 20 and entry 2 the
         // height 12.
         n->prop_container().set_permute_order({0, 2, 1, 3});
         return n;
       },
       {1, 12, 20, 8},
       0,
       {1, 20, 12, 8},
       ""},
      {"argmax over channels",
       [](small_graph& t) {
         return single(t, {1, 10, 10, 8}, ZOR_NN_OP_ARGMAX, {1, 10, 10, 1});
       },
       {1, 12, 14, 8},
       0,
       {1, 12, 14, 1},
       ""},
      {"an activation takes its input's shape",
       [](small_graph& t) {
         return single(t, {1, 10, 10, 8}, ZOR_NN_OP_RELU, {1, 10, 10, 8});
       },
       {1, 12, 14, 8},
       0,
       {1, 12, 14, 8},
       ""},
      {"a NOP op node refuses",
       [](small_graph& t) {
         return single(t, {1, 10, 10, 8}, ZOR_NN_OP_NOP, {1, 10, 10, 8});
       },
       {1, 12, 14, 8},
       2,
       {1, 10, 10, 8},
       "node n: not supported"},
      {"fully connected cannot be resized",
       [](small_graph& t) {
         return single(t, {1, 10, 10, 8}, ZOR_NN_OP_FULLY_CONNECTED, {1, 1, 1, 10});
       },
       {1, 12, 14, 8},
       2,
       {1, 1, 1, 10},
       ""},
      {"a new batch size",
       [](small_graph& t) {
         // The relu is checked, not the input: a refusal at the input must not change the nodes
         // behind it.
         return t.op(ZOR_NN_OP_RELU, "n", {t.input("in", {1, 10, 10, 8})}, {1, 10, 10, 8});
       },
       {2, 12, 12, 8},
       2,
       {1, 10, 10, 8},
       "node in: B or C dimemsion resize is not supported"},
      {"a new channel count",
       [](small_graph& t) {
         return t.input("in", {1, 10, 10, 8});
       },
       {1, 12, 12, 4},
       2,
       {1, 10, 10, 8},
       "node in: B or C dimemsion resize is not supported"},
  };
  for (const resize_case& c : cases) {
    small_graph t;
    zor_nn_node_base* checked = c.build(t);
    std::unique_ptr<zor_nn_graph_resize> resize(zor_nn_factory::get()->create_graph_resize());
    ASSERT_NE(nullptr, resize);
    zor_nn_resize_param param{c.request};
    // 99 is no expected status, so a call that never ran would show.
    unsigned int status = 99;
    const std::string log =
        compiler_log_of([&] { status = resize->graph_resize(t.g.get(), &param); }, 3);
    EXPECT_EQ(c.status, status) << c.what;
    EXPECT_EQ(c.expected, small_graph::out_tensor(checked)->shape()) << c.what;
    if (*c.log == '\0') {
      EXPECT_EQ("", log) << c.what;
    } else {
      // The trailing newline pins the end of the line; a message that goes on would not match.
      EXPECT_EQ(1, count_of(log, std::string(c.log) + "\n")) << c.what << ": " << log;
    }
  }
}

TEST(GraphResize, SameDeconvolutionGetsThePaddingOfItsNewOutput) {
  small_graph t;
  // (10 - 1) * 1 + 3 - 10 = 2 to pad, one on each side. The helper had set the same pairs, so it
  // is the value going from 2.5 to 0 that shows the padding was written anew.
  zor_nn_node_base* d = deconv(t, ZOR_NN_PADDING_SAME, 1, 3, {1, 5, 5, 8}, {1, 5, 5, 4});
  zor_nn_graph_resize_base resize;
  zor_nn_resize_param param{{1, 10, 10, 8}};
  ASSERT_EQ(ZOR_NN_OK, resize.graph_resize(t.g.get(), &param));
  const zor_nn_padding& p = d->prop_container().padding();
  EXPECT_EQ(ZOR_NN_PADDING_SAME, p.type);
  EXPECT_EQ(0.0f, p.custom.value);
  EXPECT_EQ(7u, p.custom.mode);
  const std::vector<std::pair<uint32_t, uint32_t>> pairs{{0, 0}, {1, 1}, {1, 1}, {0, 0}};
  EXPECT_EQ(pairs, p.custom.pads);
}

// Values a model or a request can hold that the rules cannot use.
TEST(GraphResize, RefusesMalformedGraphsAndRequests) {
  // Every case must be turned down with 5, without a log line, and leave the checked shape as
  // recorded.
  const resize_case cases[] = {
      {"requested height 0",
       [](small_graph& t) {
         return t.input("in", {1, 10, 10, 8});
       },
       {1, 0, 10, 8},
       5,
       {1, 10, 10, 8},
       ""},
      {"request of three entries",
       [](small_graph& t) {
         return t.input("in", {1, 10, 10, 8});
       },
       {1, 12, 12},
       5,
       {1, 10, 10, 8},
       ""},
      {"recorded input width 0",
       [](small_graph& t) {
         // The recorded width is the divisor of the ratio, so 0 has to be caught before dividing.
         return single(t, {1, 10, 0, 8}, ZOR_NN_OP_RESIZE_NEAREST_NEIGHBOR, {1, 20, 20, 8});
       },
       {1, 12, 12, 8},
       5,
       {1, 20, 20, 8},
       ""},
      {"scaled extent beyond 32 bits",
       [](small_graph& t) {
         // The ratio is 2, and (1 << 30) * 2 = 2147483648 is one more than a signed 32-bit number
         // holds.
         return single(t, {1, 10, 10, 8}, ZOR_NN_OP_RESIZE_NEAREST_NEIGHBOR, {1, 20, 20, 8});
       },
       {1, 12, 1 << 30, 8},
       5,
       {1, 20, 20, 8},
       ""},
      {"depth to space of output width 0",
       [](small_graph& t) {
         // The ratio comes from the width, and 0 / 8 would shrink both extents to 0.
         return single(t, {1, 8, 8, 64}, ZOR_NN_OP_DEPTH2SPACE, {1, 16, 0, 16});
       },
       {1, 12, 12, 64},
       5,
       {1, 16, 0, 16},
       ""},
      {"argmax axis 4",
       [](small_graph& t) {
         zor_nn_node_base* n = single(t, {1, 10, 10, 8}, ZOR_NN_OP_ARGMAX, {1, 10, 10, 1});
         // Axes run from 0 to 3 for four dimensions, so 4 is the first one outside.
         n->prop_container().set_axis(4);
         return n;
       },
       {1, 12, 14, 8},
       5,
       {1, 10, 10, 1},
       ""},
      {"permute entry 4",
       [](small_graph& t) {
         zor_nn_node_base* n = single(t, {1, 10, 20, 8}, ZOR_NN_OP_PERMUTE, {1, 20, 10, 8});
         n->prop_container().set_permute_order({0, 4, 1, 3});
         return n;
       },
       {1, 12, 20, 8},
       5,
       {1, 20, 10, 8},
       ""},
      {"pad of two pairs",
       [](small_graph& t) {
         zor_nn_node_base* n = single(t, {1, 10, 10, 8}, ZOR_NN_OP_PAD, {1, 13, 17, 8});
         // The pair for H is there, but W would need pair 2.
         n->prop_container().set_padding(custom_pads({{0, 0}, {1, 2}}));
         return n;
       },
       {1, 12, 20, 8},
       5,
       {1, 13, 17, 8},
       ""},
      {"deconvolution stride of two entries",
       [](small_graph& t) {
         zor_nn_node_base* d = deconv(t, ZOR_NN_PADDING_VALID, 2, 3, {1, 5, 5, 8}, {1, 11, 11, 4});
         // Replaces the full stride set by the helper; the entry for W, index 2, is now missing.
         d->prop_container().set_stride({1, 2});
         return d;
       },
       {1, 10, 10, 8},
       5,
       {1, 11, 11, 4},
       ""},
      {"deconvolution dilation of two entries",
       [](small_graph& t) {
         zor_nn_node_base* d = deconv(t, ZOR_NN_PADDING_CUSTOM, 2, 4, {1, 5, 5, 8}, {1, 10, 10, 4});
         d->prop_container().set_dilation({1, 1});
         return d;
       },
       {1, 10, 10, 8},
       5,
       {1, 10, 10, 4},
       ""},
      {"custom deconvolution of two pairs",
       [](small_graph& t) {
         zor_nn_node_base* d = deconv(t, ZOR_NN_PADDING_CUSTOM, 2, 4, {1, 5, 5, 8}, {1, 10, 10, 4});
         d->prop_container().set_padding(custom_pads({{0, 0}, {1, 1}}));
         return d;
       },
       {1, 10, 10, 8},
       5,
       {1, 10, 10, 4},
       ""},
      {"deconvolution weights of three entries",
       [](small_graph& t) {
         zor_nn_node_base* d = deconv(t, ZOR_NN_PADDING_VALID, 2, 3, {1, 5, 5, 8}, {1, 11, 11, 4});
         // Input 1 is the weights. Both kernel sizes are still present at entries 1 and 2, yet a
         // shape of three entries is refused.
         small_graph::in_tensor(d, 1)->shape() = {4, 3, 3};
         return d;
       },
       {1, 10, 10, 8},
       5,
       {1, 11, 11, 4},
       ""},
      {"a cycle has no order",
       [](small_graph& t) {
         // The second input stays null until b exists and link() can close the loop; each node
         // then waits for the other.
         zor_nn_node_base* a = t.op(ZOR_NN_OP_ELEMENTWISE_ADD, "a",
                                    {t.input("in", {1, 10, 10, 8}), nullptr}, {1, 10, 10, 8});
         zor_nn_node_base* b = t.op(ZOR_NN_OP_RELU, "b", {a}, {1, 10, 10, 8});
         t.link(b, a, 1);
         return a;
       },
       {1, 12, 12, 8},
       5,
       {1, 10, 10, 8},
       ""},
  };
  for (const resize_case& c : cases) {
    small_graph t;
    zor_nn_node_base* checked = c.build(t);
    zor_nn_graph_resize_base resize;
    zor_nn_resize_param param{c.request};
    unsigned int status = 99;
    const std::string log =
        compiler_log_of([&] { status = resize.graph_resize(t.g.get(), &param); }, 3);
    EXPECT_EQ(c.status, status) << c.what;
    EXPECT_EQ(c.expected, small_graph::out_tensor(checked)->shape()) << c.what;
    EXPECT_EQ("", log) << c.what;
  }
  zor_nn_graph_resize_base resize;
  zor_nn_resize_param param{{1, 10, 10, 8}};
  EXPECT_EQ(ZOR_NN_ERR_INVALID, resize.graph_resize(nullptr, &param));
  small_graph t;
  EXPECT_EQ(ZOR_NN_ERR_INVALID, resize.graph_resize(t.g.get(), nullptr));
}

}  // namespace
