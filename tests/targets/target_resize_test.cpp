/*
 * Checks how a resize is turned into a table of small weight windows, one for each position an
 * output pixel can take between input pixels. initialize() works out the scale,
 * create_subkernel_tensor() builds the table from it, and process() does the whole lowering. The
 * tests compare tables and scales for known ratios, the placement of the weights, and the refusal
 * of ratios that the windows cannot express. The node's resize properties are an output as well,
 * because lowering writes the same-scale flag back.
 */
#include <gtest/gtest.h>

#include <vector>

#include "npu_hw.h"
#include "target_fixture.h"
#include "zor_nn_status.h"
#include "zor_nn_target_resize_bilinear.h"
#include "zor_nn_tensor.h"

namespace {

// in [1, in, in, 32] -> resize -> out [1, out, out, 32].
struct resize_case {
  small_graph s;
  fake_internal internal;
  perf_fixture perf;
  zor_nn_node_base* node;
  resize_case(zor_nn_op_type op, int in_size, int out_size, bool edge_aligned) {
    npu_hw::init(NPU_VERSION_1_1, false);
    zor_nn_node_base* in = s.input("in", {1, in_size, in_size, 32});
    node = s.op(op, "rs", {in}, {1, out_size, out_size, 32});
    zor_nn_resize r;
    // Starts as false although both axes scale alike, so a later true must come from lowering.
    r.same_scale = false;
    r.align_corners = edge_aligned;
    node->prop_container().set_resize(r);
    s.output("out", node);
  }
};

// Returns an empty vector when no table exists; otherwise copies it, so the result does not depend
// on the target's lifetime.
std::vector<uint8_t> table_of(const zor_nn_target_resize_bilinear& t) {
  const zor_nn_tensor* sub = t.get_subkernel_tensor();
  if (sub == nullptr) return {};
  const uint8_t* d = sub->storage().data + sub->storage().offset;
  return std::vector<uint8_t>(d, d + sub->storage().size);
}

// Doubling 4 to 8 gives 2 x 2 positions with 2 x 2 windows, 16 bytes in all. The windows are
// {4,0,0,0} on a pixel, {2,2,0,0} halfway along the row, {2,0,2,0} halfway down and {1,1,1,1} in
// the middle. Each sums to 4, which the scale 1/4 brings back to 1. Tripling gives 1/9 in the same
// way, but a factor of 12 is held at 1/128 and not 1/144. Nearest neighbour puts its whole weight
// on the first tap.
TEST(TargetResize, WindowTablesOfTheWorkedCases) {
  const struct {
    zor_nn_op_type op;
    int in, out;
    float scale;
    std::vector<uint8_t> table;  // empty: only the scale is checked
  } cases[] = {
      {ZOR_NN_OP_RESIZE_BILINEAR, 4, 8, 1.0f / 4, {4, 0, 0, 0, 2, 2, 0, 0, 2, 0, 2, 0, 1, 1, 1, 1}},
      {ZOR_NN_OP_RESIZE_BILINEAR, 4, 12, 1.0f / 9, {}},
      {ZOR_NN_OP_RESIZE_BILINEAR, 2, 24, 1.0f / 128, {}},
      {ZOR_NN_OP_RESIZE_NEAREST_NEIGHBOR,
       4,
       8,
       1.0f,
       {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}},
      {ZOR_NN_OP_RESIZE_BILINEAR, 1, 5, 1.0f, {1}},
  };
  for (const auto& c : cases) {
    resize_case rc(c.op, c.in, c.out, false);
    zor_nn_target_resize_bilinear t(rc.perf.model, *rc.node, rc.internal);
    // The scale must be known before the table can be built, so the two calls keep this order.
    ASSERT_EQ(ZOR_NN_OK, t.initialize()) << c.in << "->" << c.out;
    ASSERT_EQ(ZOR_NN_OK, t.create_subkernel_tensor()) << c.in << "->" << c.out;
    EXPECT_FLOAT_EQ(c.scale, t.get_subkernel_tensor()->quantization().tf.scale) << c.out;
    if (!c.table.empty()) {
      EXPECT_EQ(c.table, table_of(t)) << c.in << "->" << c.out;
    }
  }
}

TEST(TargetResize, LowersAndPlacesItsWeightsInBothModes) {
  for (bool edge : {false, true}) {
    // With edges aligned, 4 to 7 is also a step of one half: (4 - 1) / (7 - 1). Both modes thus
    // enlarge by two but need different windows.
    resize_case rc(ZOR_NN_OP_RESIZE_BILINEAR, 4, edge ? 7 : 8, edge);
    zor_nn_target_resize_bilinear t(rc.perf.model, *rc.node, rc.internal);
    ASSERT_EQ(ZOR_NN_OK, t.process()) << edge;
    int xc = 0, yc = 0, sx = 0, sy = 0;
    t.get_subkernel_size(xc, yc, sx, sy);
    EXPECT_EQ(edge ? 8 : 2, xc);
    EXPECT_EQ(edge ? 3 : 2, sx);
    int px = 9, py = 9, type = 9;
    ASSERT_EQ(ZOR_NN_OK, t.get_scaling_padding(px, py, type));
    // The wider window of the edge-aligned mode comes with one column of padding.
    EXPECT_EQ(edge ? 1 : 0, px);
    EXPECT_EQ(0, type);
    // The flag was false when the node was built; the edge flag must come through unchanged.
    EXPECT_TRUE(rc.node->prop_container().resize().same_scale) << "written back";
    EXPECT_EQ(edge, rc.node->prop_container().resize().align_corners);
    unsigned int st = 0, dy = 0;
    ASSERT_EQ(ZOR_NN_OK, t.get_data_size(st, dy));
    ASSERT_GT(st, 0u);
    std::vector<uint8_t> network(st);
    t.set_data_offset(0, 0);
    ASSERT_EQ(ZOR_NN_OK, t.set_static_base_addr(network.data()));
    EXPECT_EQ(ZOR_NN_OK, t.generate_data());
  }
}

TEST(TargetResize, GeometryTheWindowsCannotExpressIsRefused) {
  // The last flag tells which call has to refuse: the scale calculation, or the table built from
  // it.
  const struct {
    zor_nn_op_type op;
    int in, out;
    bool edge;
    bool at_initialize;
  } cases[] = {
      {ZOR_NN_OP_RESIZE_BILINEAR, 8, 2, false, true},          // scale 0
      {ZOR_NN_OP_RESIZE_BILINEAR, 2, 1, true, true},           // edge-aligned 0 / 0
      {ZOR_NN_OP_RESIZE_NEAREST_NEIGHBOR, 6, 4, true, false},  // nearest row beyond its block
  };
  for (const auto& c : cases) {
    resize_case rc(c.op, c.in, c.out, c.edge);
    zor_nn_target_resize_bilinear t(rc.perf.model, *rc.node, rc.internal);
    if (c.at_initialize) {
      EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, t.initialize()) << c.in << "->" << c.out;
    } else {
      ASSERT_EQ(ZOR_NN_OK, t.initialize());
      EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, t.create_subkernel_tensor()) << c.in << "->" << c.out;
      // A refused table leaves nothing behind that a caller could take for a valid one.
      EXPECT_EQ(nullptr, t.get_subkernel_tensor());
    }
    // The full lowering must fail as well, and without having chosen a kernel.
    EXPECT_NE(ZOR_NN_OK, t.process());
    EXPECT_EQ(nullptr, t.get_kernel());
  }
}

}  // namespace

// Scale ratios beyond what the comparison's integer holds (100 x ratio past 2^31) saturate: two
// such ratios compare equal, one against an ordinary ratio does not. A 1 x 1 input keeps the
// window table to one entry, so only the comparison has work to do.
TEST(TargetResize, ExtremeScaleRatiosCompareSaturated) {
  const struct {
    int out_h, out_w;
    bool same;
  } cases[] = {
      {1 << 25, 1 << 26, true},
      {2, 1 << 25, false},
      {4, 4, true},
  };
  for (const auto& c : cases) {
    npu_hw::init(NPU_VERSION_1_1, false);
    small_graph s;
    fake_internal internal;
    perf_fixture perf;
    zor_nn_node_base* in = s.input("in", {1, 1, 1, 32});
    zor_nn_node_base* node = s.op(ZOR_NN_OP_RESIZE_BILINEAR, "rs", {in}, {1, c.out_h, c.out_w, 32});
    zor_nn_resize r;
    // Starts as the opposite of the expected answer, so a flag left untouched fails the test.
    r.same_scale = !c.same;
    r.align_corners = false;
    node->prop_container().set_resize(r);
    s.output("out", node);
    zor_nn_target_resize_bilinear t(perf.model, *node, internal);
    // The status is left out of account, since the flag written back to the node is what is
    // tested.
    t.process();
    EXPECT_EQ(c.same, node->prop_container().resize().same_scale) << c.out_h << "x" << c.out_w;
  }
}
