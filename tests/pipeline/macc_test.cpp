/*
 * Checks the multiply-accumulate counts worked out for each node of a graph: one count from the
 * tensor shapes and one, the hardware count, from the extents in the layout records. Most tests
 * use build() to make a graph with a single layer, then analyze() to walk it in topological order
 * and fill a zor_nn_macc_info with one item per visited node and the two totals. Expected values
 * are written as products, so the factors show which dimensions take part.
 */
#include <gtest/gtest.h>

#include <vector>

#include "small_graph.h"
#include "zor_nn_graph_traverser_top.h"
#include "zor_nn_macc.h"
#include "zor_nn_status.h"

namespace {

typedef std::vector<std::pair<uint32_t, uint32_t>> layout;  // (dimension kind, extent)

// Layout records, innermost first.
const layout nhwc(const zor_nn_tensor_shape& s) {
  return {{ZOR_NN_DIM_C, s[3]}, {ZOR_NN_DIM_W, s[2]}, {ZOR_NN_DIM_H, s[1]}, {ZOR_NN_DIM_N, s[0]}};
}
// Channels appear twice, as an inner block of 32 and as the number of blocks rounded up: 33
// channels give (33 + 31) / 32 = 2 blocks and 10 give 1. There is no batch record.
const layout blocked(const zor_nn_tensor_shape& s) {
  return {{ZOR_NN_DIM_C, 32},
          {ZOR_NN_DIM_W, s[2]},
          {ZOR_NN_DIM_C, (s[3] + 31) / 32},
          {ZOR_NN_DIM_H, s[1]}};
}

void set_layout(zor_nn_tensor* t, const layout& records) {
  // Old records are dropped first, so an empty list leaves the tensor without layout, which
  // several cases rely on.
  t->storage().layout.clear();
  for (const auto& r : records) t->storage().layout.push_back({r.first, 0, r.second, r.second});
}

// Empty weights mean that the layer gets no second input. An empty layout contributes no factors,
// so a hardware count with no records at all is the empty product, 1, and not 0.
struct macc_case {
  const char* what;
  zor_nn_op_type op;
  zor_nn_tensor_shape in, weights, out;
  layout in_layout, weights_layout, out_layout;
  uint64_t count, hw_count;
};

// Graph input -> node (weights on input 1 when given) -> graph output.
zor_nn_node_base* build(small_graph& t, const macc_case& c) {
  zor_nn_node_base* in = t.input("in", c.in);
  set_layout(small_graph::out_tensor(in), c.in_layout);
  std::vector<zor_nn_node_base*> ins{in};
  if (!c.weights.empty()) {
    zor_nn_node_base* w = t.constant("w", c.weights);
    set_layout(small_graph::out_tensor(w), c.weights_layout);
    ins.push_back(w);
  }
  // Id 7 is what the test later looks for in the layer's item.
  zor_nn_node_base* n = t.op(c.op, "layer", ins, c.out, ZOR_NN_DATA_UINT8, small_graph::tf8(), 7);
  set_layout(small_graph::out_tensor(n), c.out_layout);
  // Stride and pooling window are set for every kind of layer, though only some counts use them.
  // The convolution cases expect the same number they would have at stride 1.
  n->prop_container().set_stride({1, 2, 2, 1});
  n->prop_container().set_pooling({1, 2, 2, 1});
  t.output("out", n);
  return n;
}

unsigned int analyze(small_graph& t, zor_nn_macc_info& info) {
  // Constants are not among the visited kinds, so a layer with weights still yields three items:
  // input, layer and output.
  zor_nn_graph_traverser_top order(*t.g, TRAVERSE_OP | TRAVERSE_INPUT | TRAVERSE_OUTPUT);
  // The order must be initialised before the analysis walks it.
  EXPECT_EQ(ZOR_NN_OK, order.init());
  zor_nn_macc macc(info);
  return macc.analyze(&order);
}

// In the blocked convolution the shape count is 3 * 3 * 16 * 33 * 8 * 8 = 304128. The hardware
// count takes the 16 * 3 * 3 = 144 weight extents without the kernel number, times 32 * 8 * 2 * 8
// = 4096 allocated output elements, which is 589824. It is larger because 33 channels occupy 64.
TEST(Macc, CountsEachOpFamilyFromShapesAndAllocatedExtents) {
  // Deconvolutions take their two counts from opposite ends: the shape count multiplies by the 4x4
  // input area, the hardware count by the 8x8 output area. The depthwise variants leave out the
  // factor for input channels.
  const zor_nn_tensor_shape o33{1, 8, 8, 33}, k33{33, 3, 3, 16};
  const macc_case cases[] = {
      // 33 output channels are allocated as two blocks of 32.
      {"convolution, blocked output",
       ZOR_NN_OP_CONV2D,
       {1, 8, 8, 16},
       k33,
       o33,
       {},
       nhwc(k33),
       blocked(o33),
       3 * 3 * 16 * 33 * 8 * 8,
       (16 * 3 * 3) * (32 * 8 * 2 * 8)},
      {"convolution without layout records",
       ZOR_NN_OP_CONV2D,
       {1, 8, 8, 16},
       k33,
       o33,
       {},
       {},
       {},
       3 * 3 * 16 * 33 * 8 * 8,
       1},
      {"depthwise convolution",
       ZOR_NN_OP_DEPTHWISE_CONV2D,
       {1, 8, 8, 16},
       {1, 3, 3, 16},
       {1, 8, 8, 16},
       {},
       nhwc({1, 3, 3, 16}),
       nhwc({1, 8, 8, 16}),
       3 * 3 * 16 * 8 * 8,
       (3 * 3) * (16 * 8 * 8)},
      // A 3x3 kernel at stride 2 uses 2x2 taps per output element.
      {"deconvolution 3x3 stride 2",
       ZOR_NN_OP_DECONV,
       {1, 4, 4, 8},
       {16, 3, 3, 8},
       {1, 8, 8, 16},
       {},
       {},
       nhwc({1, 8, 8, 16}),
       3 * 3 * 8 * 16 * 4 * 4,
       (16 * 8 * 8) * 2 * 2 * 8},
      {"depthwise deconvolution 3x3 stride 2",
       ZOR_NN_OP_DEPTHWISE_DECONV,
       {1, 4, 4, 8},
       {16, 3, 3, 1},
       {1, 8, 8, 16},
       {},
       {},
       nhwc({1, 8, 8, 16}),
       3 * 3 * 16 * 4 * 4,
       (16 * 8 * 8) * 2 * 2},
      {"max pool 2x2",
       ZOR_NN_OP_MAXPOOL,
       {1, 8, 8, 8},
       {},
       {1, 4, 4, 8},
       {},
       {},
       nhwc({1, 4, 4, 8}),
       2 * 2 * 8 * 4 * 4,
       (8 * 4 * 4) * 2 * 2},
      {"element-wise add without layout records",
       ZOR_NN_OP_ELEMENTWISE_ADD,
       {1, 4, 4, 8},
       {},
       {1, 4, 4, 8},
       {},
       {},
       {},
       4 * 4 * 8,
       1},
      // Only channel records count for a fully connected layer.
      {"fully connected",
       ZOR_NN_OP_FULLY_CONNECTED,
       {1, 1, 1, 64},
       {10, 1, 1, 64},
       {1, 1, 1, 10},
       nhwc({1, 1, 1, 64}),
       {},
       blocked({1, 1, 1, 10}),
       64 * 10,
       64 * 32},
      {"nearest-neighbour resize",
       ZOR_NN_OP_RESIZE_NEAREST_NEIGHBOR,
       {1, 4, 4, 8},
       {},
       {1, 8, 8, 8},
       {},
       {},
       nhwc({1, 8, 8, 8}),
       8 * 8 * 8,
       8 * 8 * 8},
      {"bilinear resize counts four times nearest",
       ZOR_NN_OP_RESIZE_BILINEAR,
       {1, 4, 4, 8},
       {},
       {1, 8, 8, 8},
       {},
       {},
       nhwc({1, 8, 8, 8}),
       4 * 8 * 8 * 8,
       4 * 8 * 8 * 8},
      {"batch normalisation counts its input",
       ZOR_NN_OP_BATCHNORM,
       {1, 4, 4, 8},
       {},
       {1, 4, 4, 8},
       blocked({1, 4, 4, 8}),
       {},
       {},
       4 * 4 * 8,
       32 * 4 * 4},
      {"concatenation counts nothing",
       ZOR_NN_OP_CONCAT,
       {1, 4, 4, 8},
       {},
       {1, 4, 4, 8},
       {},
       {},
       nhwc({1, 4, 4, 8}),
       0,
       0},
      {"an activation counts nothing",
       ZOR_NN_OP_RELU,
       {1, 4, 4, 8},
       {},
       {1, 4, 4, 8},
       {},
       {},
       nhwc({1, 4, 4, 8}),
       0,
       0},
  };
  for (const macc_case& c : cases) {
    // Graph and record are new for each case, because a reused record would keep the earlier items
    // and shift the indices below.
    small_graph t;
    build(t, c);
    zor_nn_macc_info info;
    EXPECT_EQ(ZOR_NN_OK, analyze(t, info)) << c.what;
    // Stops here on a wrong size, since the checks below index items 0 to 2, which stand in walk
    // order.
    ASSERT_EQ(3u, info.items.size()) << c.what;
    const zor_nn_macc_item_info& layer = info.items[1];
    EXPECT_EQ(7u, layer.node_id) << c.what;
    EXPECT_EQ(c.op, layer.op_type) << c.what;
    EXPECT_EQ("layer", layer.name) << c.what;
    EXPECT_EQ(c.count, layer.count) << c.what;
    EXPECT_EQ(c.hw_count, layer.hw_count) << c.what;
    // The graph input and output count nothing.
    EXPECT_EQ(0u, info.items[0].count + info.items[0].hw_count + info.items[2].count +
                      info.items[2].hw_count)
        << c.what;
    // With input and output at zero, the totals must equal the counts of the one layer.
    EXPECT_EQ(c.count, info.total) << c.what;
    EXPECT_EQ(c.hw_count, info.hw_total) << c.what;
  }
}

// A good addition comes first and a node with unusable shapes or properties is hung behind it.
// This shows both that the error is reported and that what was counted before it survives.
TEST(Macc, AFailingNodeIsListedWithZeroCountsAndStopsTheWalk) {
  // Counts 4 * 4 * 8 = 128 by shape, and 1 in hardware because it has no layout records.
  const macc_case add{
      "", ZOR_NN_OP_ELEMENTWISE_ADD, {1, 4, 4, 8}, {}, {1, 4, 4, 8}, {}, {}, {}, 128, 1};
  const struct {
    const char* what;
    zor_nn_op_type op;
    zor_nn_tensor_shape weights, out;
    zor_nn_dims_info stride, pooling;
  } cases[] = {
      {"convolution without weights", ZOR_NN_OP_CONV2D, {}, {1, 4, 4, 8}, {1, 1, 1, 1}, {}},
      {"output of three dimensions", ZOR_NN_OP_ELEMENTWISE_ADD, {}, {4, 4, 8}, {}, {}},
      {"deconvolution of stride 0",
       ZOR_NN_OP_DECONV,
       {16, 3, 3, 8},
       {1, 8, 8, 16},
       {1, 0, 2, 1},
       {}},
      {"deconvolution of negative stride",
       ZOR_NN_OP_DECONV,
       {16, 3, 3, 8},
       {1, 8, 8, 16},
       {1, 2, -2, 1},
       {}},
      {"deconvolution stride of two entries",
       ZOR_NN_OP_DEPTHWISE_DECONV,
       {16, 3, 3, 1},
       {1, 8, 8, 16},
       {1, 2},
       {}},
      {"pool window of two entries", ZOR_NN_OP_AVGPOOL, {}, {1, 4, 4, 8}, {1, 1, 1, 1}, {1, 2}},
  };
  for (const auto& c : cases) {
    small_graph t;
    zor_nn_node_base* first = build(t, add);
    std::vector<zor_nn_node_base*> ins{first};
    // Leaving the constant out is what makes the first case fail: the convolution then has the
    // addition's output as its only input.
    if (!c.weights.empty()) ins.push_back(t.constant("w", c.weights));
    zor_nn_node_base* bad = t.op(c.op, "bad", ins, c.out);
    bad->prop_container().set_stride(c.stride);
    bad->prop_container().set_pooling(c.pooling);
    t.output("out2", bad);
    zor_nn_macc_info info;
    EXPECT_EQ(ZOR_NN_ERR_INVALID, analyze(t, info)) << c.what;
    ASSERT_FALSE(info.items.empty()) << c.what;
    // The failing node is the last item only if nothing behind it, such as its own output, was
    // visited. Checking the back avoids depending on how many nodes came before.
    EXPECT_EQ("bad", info.items.back().name) << c.what;
    EXPECT_EQ(0u, info.items.back().count) << c.what;
    EXPECT_EQ(0u, info.items.back().hw_count) << c.what;
    // Both totals come from the addition alone, so the failing node added nothing and they were
    // not reset on the error.
    EXPECT_EQ(128u, info.total) << c.what;
    EXPECT_EQ(1u, info.hw_total) << c.what;
  }
}

TEST(Macc, ASecondAnalysisAppendsItemsAndRestartsTheTotals) {
  small_graph t;
  build(t, {"", ZOR_NN_OP_ELEMENTWISE_ADD, {1, 4, 4, 8}, {}, {1, 4, 4, 8}, {}, {}, {}, 128, 1});
  zor_nn_macc_info info;
  ASSERT_EQ(ZOR_NN_OK, analyze(t, info));
  ASSERT_EQ(ZOR_NN_OK, analyze(t, info));
  // Three items from each run. The totals are those of one run, so after a repeat they no longer
  // equal the sum over all items.
  EXPECT_EQ(6u, info.items.size());
  EXPECT_EQ(128u, info.total);
  EXPECT_EQ(1u, info.hw_total);

  small_graph empty;
  zor_nn_macc_info none;
  // A leftover total must be cleared even when the graph has no node to count.
  none.total = 5;
  EXPECT_EQ(ZOR_NN_OK, analyze(empty, none));
  EXPECT_TRUE(none.items.empty());
  EXPECT_EQ(0u, none.total);
  // A null order is reported as an error, unlike the empty graph above, which is a valid input.
  zor_nn_macc macc(none);
  EXPECT_EQ(ZOR_NN_ERR_INVALID, macc.analyze(nullptr));
}

}  // namespace
