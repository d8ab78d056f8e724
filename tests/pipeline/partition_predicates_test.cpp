/*
 * Pins down which nodes the target classes accept, by asking their predicates about tiny
 * hand-built graphs. A test fills a small_graph with inputs and constants, joins them to one op
 * node, sets properties such as dilation or group, and compares the predicate's answer with the
 * expected one. Many table rows sit just inside or just outside a limit, so a shifted bound turns
 * a row over. Nodes that lack an input or an output are asked about too, since the predicates have
 * to answer for half-built nodes as well.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "small_graph.h"
#include "zor_nn_target_concat.h"
#include "zor_nn_target_conv2d.h"
#include "zor_nn_target_deconv.h"
#include "zor_nn_target_depthwise_conv.h"
#include "zor_nn_target_elementwise_op.h"
#include "zor_nn_target_prelu.h"
#include "zor_nn_target_resize_bilinear.h"

namespace {

// A NaN minimum is enough to make the quantisation incomplete. The other fields stay as in tf8, so
// a refusal can be put down to that one value.
zor_nn_quant incomplete() {
  zor_nn_quant q = small_graph::tf8();
  q.min = NAN;
  return q;
}

// The fields before supported build the node, and what is printed when the answer differs.
struct conv_case {
  const char* what;
  zor_nn_tensor_shape input;
  zor_nn_tensor_shape weights;
  zor_nn_quant quant;
  zor_nn_dims_info dilation;
  int group;
  bool supported;
};

// Several rows form pairs around a limit. With 8 input rows a kernel of 23 is 15 over and passes,
// while 24 is 16 over and fails; 16 columns over fail too. For TCM 0 the 16 kernels of TF8 weights
// fit at width 32 and not at 33, and TF16 halves that to 16 and 17. The input is 40 wide in the
// TCM rows, so the kernel stays narrower than the input and the overhang rule cannot decide the
// answer.
TEST(SupportPredicates, Convolution) {
  const zor_nn_quant q8 = small_graph::tf8();
  const conv_case cases[] = {
      {"plain 3x3", {1, 8, 8, 3}, {16, 3, 3, 3}, q8, {1, 1, 1, 1}, 1, true},
      {"dilation 2", {1, 8, 8, 3}, {16, 3, 3, 3}, q8, {1, 2, 1, 1}, 1, false},
      {"dilation of three entries", {1, 8, 8, 3}, {16, 3, 3, 3}, q8, {1, 1, 1}, 1, false},
      {"kernel 15 rows over the input", {1, 8, 8, 3}, {16, 23, 3, 3}, q8, {1, 1, 1, 1}, 1, true},
      {"kernel 16 rows over the input", {1, 8, 8, 3}, {16, 24, 3, 3}, q8, {1, 1, 1, 1}, 1, false},
      {"kernel 16 columns over the input",
       {1, 8, 8, 3},
       {16, 3, 24, 3},
       q8,
       {1, 1, 1, 1},
       1,
       false},
      {"group 2", {1, 8, 8, 3}, {16, 3, 3, 3}, q8, {1, 1, 1, 1}, 2, false},
      {"weights 32 wide fill TCM 0", {1, 8, 40, 3}, {16, 3, 32, 3}, q8, {1, 1, 1, 1}, 1, true},
      {"weights 33 wide overflow TCM 0", {1, 8, 40, 3}, {16, 3, 33, 3}, q8, {1, 1, 1, 1}, 1, false},
      {"TF16 weights 16 wide",
       {1, 8, 40, 3},
       {16, 3, 16, 3},
       small_graph::tf16(),
       {1, 1, 1, 1},
       1,
       true},
      {"TF16 weights 17 wide",
       {1, 8, 40, 3},
       {16, 3, 17, 3},
       small_graph::tf16(),
       {1, 1, 1, 1},
       1,
       false},
      {"incomplete weight quantisation",
       {1, 8, 8, 3},
       {16, 3, 3, 3},
       incomplete(),
       {1, 1, 1, 1},
       1,
       false},
      {"weights of three dimensions", {1, 8, 8, 3}, {16, 3, 3}, q8, {1, 1, 1, 1}, 1, false},
      {"input of three dimensions", {8, 8, 3}, {16, 3, 3, 3}, q8, {1, 1, 1, 1}, 1, false},
  };
  for (const conv_case& c : cases) {
    // A fresh graph per row keeps the nodes and properties of one case out of the next.
    small_graph t;
    zor_nn_node_base* in = t.input("in", c.input);
    zor_nn_node_base* w = t.constant("w", c.weights, ZOR_NN_DATA_UINT8, c.quant);
    // The output shape is the same for all rows, even where it does not match the kernel, so the
    // answers can differ only through input, weights, quantisation and properties.
    zor_nn_node_base* conv = t.op(ZOR_NN_OP_CONV2D, "conv", {in, w}, {1, 8, 8, 16});
    conv->prop_container().set_dilation(c.dilation);
    conv->prop_container().set_group(c.group);
    EXPECT_EQ(zor_nn_target_conv2d::is_supported_conv(*conv), c.supported) << c.what;
  }
  small_graph t;
  // With no weights input the predicate has to say no rather than rely on a second port.
  zor_nn_node_base* no_weights =
      t.op(ZOR_NN_OP_CONV2D, "conv", {t.input("in", {1, 8, 8, 3})}, {1, 8, 8, 16});
  EXPECT_FALSE(zor_nn_target_conv2d::is_supported_conv(*no_weights));
}

// Entry 0 or 3 of the dilation may be 2 without changing the answer, but a 2 in entry 1 or 2 is
// refused. The length counts as well: a list of two entries is refused although both are 1.
TEST(SupportPredicates, FullyConnectedReadsVerticalAndHorizontalDilationOnly) {
  const struct {
    zor_nn_dims_info dilation;
    bool supported;
  } cases[] = {{{1, 1, 1, 1}, true},  {{1, 1, 1, 2}, true},  {{2, 1, 1, 1}, true},
               {{1, 1, 2, 1}, false}, {{1, 2, 1, 1}, false}, {{1, 1}, false}};
  for (const auto& c : cases) {
    small_graph t;
    zor_nn_node_base* w = t.constant("w", {10, 1, 1, 64}, ZOR_NN_DATA_UINT8, small_graph::tf8());
    zor_nn_node_base* fc =
        t.op(ZOR_NN_OP_FULLY_CONNECTED, "fc", {t.input("in", {1, 1, 1, 64}), w}, {1, 1, 1, 10});
    fc->prop_container().set_dilation(c.dilation);
    EXPECT_EQ(zor_nn_target_conv2d::is_supported_fully_connected(*fc), c.supported)
        << ::testing::PrintToString(c.dilation);
  }
  small_graph t;
  zor_nn_node_base* fc =
      t.op(ZOR_NN_OP_FULLY_CONNECTED, "fc", {t.input("in", {1, 1, 1, 64})}, {1, 1, 1, 10});
  EXPECT_FALSE(zor_nn_target_conv2d::is_supported_fully_connected(*fc));
}

// Weights 4096 wide exceed TCM 0 and pass for index 1, where the size is not limited. The shape
// still matters there: the same 4096 elements in two dimensions are refused.
TEST(SupportPredicates, DataSizeChecksOnlyTcm0) {
  small_graph t;
  zor_nn_tensor* wide = small_graph::out_tensor(
      t.constant("w", {1, 1, 4096, 1}, ZOR_NN_DATA_UINT8, small_graph::tf8()));
  EXPECT_FALSE(zor_nn_target_base::is_supported_data_size(*wide, 0));
  EXPECT_TRUE(zor_nn_target_base::is_supported_data_size(*wide, 1));
  zor_nn_tensor* flat =
      small_graph::out_tensor(t.constant("f", {1, 4096}, ZOR_NN_DATA_UINT8, small_graph::tf8()));
  EXPECT_FALSE(zor_nn_target_base::is_supported_data_size(*flat, 1));
}

// The channel count belongs in front: 8 kernels of 3x3 with a last dimension of 1 pass, while the
// same 72 values laid out as 1, 3, 3, 8 fail. Weights of three dimensions fail, and so does a node
// without weights.
TEST(SupportPredicates, DepthwiseWeightsEndInOneChannel) {
  const struct {
    zor_nn_tensor_shape weights;
    bool supported;
  } cases[] = {{{8, 3, 3, 1}, true}, {{1, 3, 3, 8}, false}, {{3, 3, 1}, false}};
  for (const auto& c : cases) {
    small_graph t;
    zor_nn_node_base* w = t.constant("w", c.weights, ZOR_NN_DATA_UINT8, small_graph::tf8());
    zor_nn_node_base* dw =
        t.op(ZOR_NN_OP_DEPTHWISE_CONV2D, "dw", {t.input("in", {1, 8, 8, 8}), w}, {1, 8, 8, 8});
    EXPECT_EQ(zor_nn_target_depthwise_conv::is_supported_depthwise_conv(*dw), c.supported)
        << ::testing::PrintToString(c.weights);
  }
  small_graph t;
  zor_nn_node_base* dw =
      t.op(ZOR_NN_OP_DEPTHWISE_CONV2D, "dw", {t.input("in", {1, 8, 8, 8})}, {1, 8, 8, 8});
  EXPECT_FALSE(zor_nn_target_depthwise_conv::is_supported_depthwise_conv(*dw));
}

// The node has no inputs and an empty output shape and is accepted all the same. The group it
// starts with passes, and 2 does not.
TEST(SupportPredicates, DeconvolutionUpToOneGroup) {
  small_graph t;
  zor_nn_node_base* d = t.op(ZOR_NN_OP_DECONV, "d", {}, {});
  EXPECT_TRUE(zor_nn_target_deconv::is_supported_deconv(*d));
  d->prop_container().set_group(2);
  EXPECT_FALSE(zor_nn_target_deconv::is_supported_deconv(*d));
}

// The rule about blocks of 32 matters for large sums. 30 + 40 = 70 channels pass though 30 is no
// multiple of 32, but 3000 + 2000 = 5000 fail because 3000 = 93 * 32 + 24. With 3008 = 94 * 32 in
// front the node passes; the 2000 behind it, 62 * 32 + 16, may be uneven because it is the last
// input.
TEST(SupportPredicates, Concatenation) {
  const struct {
    const char* what;
    zor_nn_tensor_shape a, b;
    bool b_constant;
    bool supported;
  } cases[] = {
      {"70 channels", {1, 4, 4, 30}, {1, 4, 4, 40}, false, true},
      {"5000 channels, first not in blocks of 32", {1, 4, 4, 3000}, {1, 4, 4, 2000}, false, false},
      {"5000 channels, first in blocks of 32", {1, 4, 4, 3008}, {1, 4, 4, 2000}, false, true},
      {"constant of batch 2", {1, 4, 4, 32}, {2, 4, 4, 32}, true, false},
      {"constant of batch 1", {1, 4, 4, 32}, {1, 4, 4, 32}, true, true},
      {"input of three dimensions", {1, 4, 4, 32}, {4, 4, 32}, false, false},
  };
  for (const auto& c : cases) {
    small_graph t;
    // The two constant rows differ in the batch alone, so the refusal of batch 2 cannot come from
    // the other dimensions.
    zor_nn_node_base* b = c.b_constant
                              ? t.constant("b", c.b, ZOR_NN_DATA_UINT8, small_graph::tf8())
                              : t.input("b", c.b, ZOR_NN_DATA_UINT8, small_graph::tf8(), 2);
    zor_nn_node_base* cat = t.op(ZOR_NN_OP_CONCAT, "cat", {t.input("a", c.a), b}, {1, 4, 4, 64});
    EXPECT_EQ(zor_nn_target_concat::is_supported_concat(*cat), c.supported) << c.what;
  }

  small_graph t;
  // Without inputs there is nothing to refuse, so the axis decides: the initial one passes and 2
  // does not.
  zor_nn_node_base* empty = t.op(ZOR_NN_OP_CONCAT, "empty", {}, {1, 4, 4, 64});
  EXPECT_TRUE(zor_nn_target_concat::is_supported_concat(*empty));
  empty->prop_container().set_axis(2);
  EXPECT_FALSE(zor_nn_target_concat::is_supported_concat(*empty));
  // An input port without producer.
  zor_nn_node_base* open = t.op(ZOR_NN_OP_CONCAT, "open", {t.input("a", {1, 4, 4, 32})}, {});
  // Called for its effect, the returned port is not used: input 1 now exists beside the linked
  // input 0.
  open->port(ZOR_NN_PORT_INPUT, 1);
  EXPECT_FALSE(zor_nn_target_concat::is_supported_concat(*open));
}

// 16 channels against 8 are refused, so nothing is broadcast here, and leaving out the batch
// dimension is refused too. A single input is not enough.
TEST(SupportPredicates, ElementwiseNeedsTwoInputsOfOneShape) {
  const struct {
    zor_nn_tensor_shape b;
    bool supported;
  } cases[] = {{{1, 4, 4, 8}, true}, {{1, 4, 4, 16}, false}, {{4, 4, 8}, false}};
  for (const auto& c : cases) {
    small_graph t;
    zor_nn_node_base* add = t.op(
        ZOR_NN_OP_ELEMENTWISE_ADD, "add",
        {t.input("a", {1, 4, 4, 8}), t.input("b", c.b, ZOR_NN_DATA_UINT8, small_graph::tf8(), 2)},
        {1, 4, 4, 8});
    EXPECT_EQ(zor_nn_target_elementwise_op::is_supported_elementwise_op(*add), c.supported)
        << ::testing::PrintToString(c.b);
  }
  small_graph t;
  zor_nn_node_base* add =
      t.op(ZOR_NN_OP_ELEMENTWISE_ADD, "add", {t.input("a", {1, 4, 4, 8})}, {1, 4, 4, 8});
  EXPECT_FALSE(zor_nn_target_elementwise_op::is_supported_elementwise_op(*add));
}

// Without edge alignment the output must be a whole multiple of the input: 8 / 4 = 2 and 12 / 4 =
// 3 pass, 7 / 4 does not. With alignment (7 - 1) / (4 - 1) = 2 passes as well as 8 / 4 = 2, but
// both directions must follow the same rule: 8 rows fit the plain ratio and 7 columns the aligned
// one, so that mix fails. An input size of 0 or -1 is refused, which matters because a ratio would
// divide by it.
TEST(SupportPredicates, BilinearResize) {
  const struct {
    zor_nn_tensor_shape in, out;
    bool edge_aligned;
    bool supported;
  } cases[] = {
      {{1, 4, 4, 8}, {1, 8, 8, 8}, false, true},  {{1, 4, 4, 8}, {1, 8, 12, 8}, false, true},
      {{1, 4, 4, 8}, {1, 7, 7, 8}, false, false}, {{1, 4, 4, 8}, {1, 7, 7, 8}, true, true},
      {{1, 4, 4, 8}, {1, 8, 7, 8}, true, false},  {{1, 4, 4, 8}, {1, 8, 8, 8}, true, true},
      {{1, 0, 4, 8}, {1, 8, 8, 8}, true, false},  {{1, 4, -1, 8}, {1, 8, 8, 8}, true, false},
      {{4, 4, 8}, {1, 8, 8, 8}, true, false},
  };
  for (const auto& c : cases) {
    small_graph t;
    zor_nn_node_base* r = t.op(ZOR_NN_OP_RESIZE_BILINEAR, "r", {t.input("in", c.in)}, c.out);
    zor_nn_resize flags;
    flags.align_corners = c.edge_aligned;
    r->prop_container().set_resize(flags);
    EXPECT_EQ(zor_nn_target_resize_bilinear::is_supported_bilinear_resize(*r), c.supported)
        << ::testing::PrintToString(c.in) << " to " << ::testing::PrintToString(c.out)
        << " edge aligned " << c.edge_aligned;
  }
  small_graph t;
  // Built with node instead of op, so it gets a linked input but no output whose size could be
  // compared.
  zor_nn_node_base* r = t.node(ZOR_NN_NODE_OP, ZOR_NN_OP_RESIZE_BILINEAR, "r", 10);
  t.link(t.input("in", {1, 4, 4, 8}), r, 0);
  EXPECT_FALSE(zor_nn_target_resize_bilinear::is_supported_bilinear_resize(*r));
}

// The second row has the accepted shape and still fails, because its slopes hold no stored data.
// The last two have data and fail on a batch of 2 and on having two dimensions.
TEST(SupportPredicates, PreluNeedsStoredSlopesOfBatchOne) {
  const struct {
    zor_nn_tensor_shape slopes;
    bool data;
    bool supported;
  } cases[] = {{{1, 1, 1, 8}, true, true},
               {{1, 1, 1, 8}, false, false},
               {{2, 1, 1, 8}, true, false},
               {{1, 8}, true, false}};
  for (const auto& c : cases) {
    small_graph t;
    // A graph input stands for slopes without stored data.
    zor_nn_node_base* s = c.data ? t.constant("s", c.slopes)
                                 : t.input("s", c.slopes, ZOR_NN_DATA_UINT8, small_graph::tf8(), 2);
    zor_nn_node_base* p =
        t.op(ZOR_NN_OP_PRELU, "p", {t.input("in", {1, 4, 4, 8}), s}, {1, 4, 4, 8});
    EXPECT_EQ(zor_nn_target_prelu::is_supported_prelu(*p), c.supported)
        << ::testing::PrintToString(c.slopes) << " data " << c.data;
  }
}

}  // namespace
