/*
 * Builds a small graph, runs the shape stage alone on it and checks the returned status together
 * with the shape left on the output tensor. An output created as four zeros counts as unknown and
 * is derived; one that already has sizes is kept. The table holds one operation per row, first
 * valid models and then malformed ones. Two further tests cover a reshape and a node the stage has
 * no rule for.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline_fixture.h"
#include "zor_nn_compiler_shape.h"
#include "zor_nn_status.h"

namespace {

typedef zor_nn_tensor_shape shape;
// Marks an output still to be derived; a row that expects it back says that the stage wrote
// nothing.
const shape PLACEHOLDER = {0, 0, 0, 0};

struct shape_case {
  const char* what;
  zor_nn_op_type op;
  std::vector<shape> inputs;  // input 1 of a convolution is its weights
  // Entries follow the order of the shapes: batch, height, width, channels. An empty list stands
  // for a property without entries.
  zor_nn_dims_info pool, stride, dilation;
  zor_nn_padding_type padding;
  int axis;
  unsigned int status;
  shape expected;  // output after the stage (the placeholder when left)
};

zor_nn_padding padding_of(zor_nn_padding_type type) {
  zor_nn_padding p;
  p.type = type;
  // Height grows by 1 + 1 and width by 2 + 0, so both gain 2 although the width gets it on one
  // side.
  if (type == ZOR_NN_PADDING_CUSTOM) p.custom.pads = {{0, 0}, {1, 1}, {2, 0}, {0, 0}};
  return p;
}

TEST(ShapeInference, RulesPerOperation) {
  // Serves as stride and dilation for a 3 x 3 kernel on 10 x 12. Valid padding gives 10 - 3 + 1 =
  // 8 and 12 - 3 + 1 = 10; the custom pads add 2 and lead back to 10 and 12. The 16 output
  // channels come from the first entry of the weights.
  const zor_nn_dims_info one = {1, 1, 1, 1};
  // As window and stride on 7 x 7, valid padding gives (7 - 2) / 2 + 1 = 3 and custom (7 + 2 - 2)
  // / 2 + 1 = 4, in integer division. As dilation it stretches a kernel of 3 to (3 - 1) * 2 + 1 =
  // 5, so stride 2 gives (10 - 5) / 2 + 1 = 3 and (12 - 5) / 2 + 1 = 4.
  const zor_nn_dims_info two = {1, 2, 2, 1};
  // The pool with same padding has stride 1 and still expects 4, which is 7 / 2 rounded up;
  // dividing by the stride would give 7. Concat adds sizes along the axis, 8 + 24 = 32 or 4 + 2 =
  // 6, and add takes the larger size in each dimension.
  const shape_case cases[] = {
      {"maxpool valid",
       ZOR_NN_OP_MAXPOOL,
       {{1, 7, 7, 8}},
       two,
       two,
       {},
       ZOR_NN_PADDING_VALID,
       3,
       ZOR_NN_OK,
       {1, 3, 3, 8}},
      {"maxpool same divides by the window",
       ZOR_NN_OP_MAXPOOL,
       {{1, 7, 7, 8}},
       two,
       one,
       {},
       ZOR_NN_PADDING_SAME,
       3,
       ZOR_NN_OK,
       {1, 4, 4, 8}},
      {"avgpool custom",
       ZOR_NN_OP_AVGPOOL,
       {{1, 7, 7, 8}},
       two,
       two,
       {},
       ZOR_NN_PADDING_CUSTOM,
       3,
       ZOR_NN_OK,
       {1, 4, 4, 8}},
      {"conv valid",
       ZOR_NN_OP_CONV2D,
       {{1, 10, 12, 3}, {16, 3, 3, 3}},
       {},
       one,
       one,
       ZOR_NN_PADDING_VALID,
       3,
       ZOR_NN_OK,
       {1, 8, 10, 16}},
      {"conv same",
       ZOR_NN_OP_CONV2D,
       {{1, 10, 12, 3}, {16, 3, 3, 3}},
       {},
       one,
       one,
       ZOR_NN_PADDING_SAME,
       3,
       ZOR_NN_OK,
       {1, 10, 12, 16}},
      {"conv dilated stride 2",
       ZOR_NN_OP_CONV2D,
       {{1, 10, 12, 3}, {16, 3, 3, 3}},
       {},
       two,
       two,
       ZOR_NN_PADDING_VALID,
       3,
       ZOR_NN_OK,
       {1, 3, 4, 16}},
      {"conv custom",
       ZOR_NN_OP_CONV2D,
       {{1, 10, 12, 3}, {16, 3, 3, 3}},
       {},
       one,
       one,
       ZOR_NN_PADDING_CUSTOM,
       3,
       ZOR_NN_OK,
       {1, 10, 12, 16}},
      {"concat on channels",
       ZOR_NN_OP_CONCAT,
       {{1, 4, 4, 8}, {1, 4, 4, 24}},
       {},
       {},
       {},
       ZOR_NN_PADDING_NONE,
       3,
       ZOR_NN_OK,
       {1, 4, 4, 32}},
      {"concat on height",
       ZOR_NN_OP_CONCAT,
       {{1, 4, 4, 8}, {1, 2, 4, 8}},
       {},
       {},
       {},
       ZOR_NN_PADDING_NONE,
       1,
       ZOR_NN_OK,
       {1, 6, 4, 8}},
      {"add broadcasts",
       ZOR_NN_OP_ELEMENTWISE_ADD,
       {{1, 4, 4, 8}, {1, 1, 1, 8}},
       {},
       {},
       {},
       ZOR_NN_PADDING_NONE,
       3,
       ZOR_NN_OK,
       {1, 4, 4, 8}},
      {"softmax keeps its input",
       ZOR_NN_OP_SOFTMAX,
       {{1, 1, 1, 10}},
       {},
       {},
       {},
       ZOR_NN_PADDING_NONE,
       3,
       ZOR_NN_OK,
       {1, 1, 1, 10}},
      // Malformed models: 5 for the node, output untouched where nothing was derived.
      {"pool of unknown padding",
       ZOR_NN_OP_MAXPOOL,
       {{1, 7, 7, 8}},
       two,
       two,
       {},
       ZOR_NN_PADDING_UNKNOWN,
       3,
       2,
       {1, 0, 0, 8}},
      {"input of three entries",
       ZOR_NN_OP_MAXPOOL,
       {{7, 7, 8}},
       two,
       two,
       {},
       ZOR_NN_PADDING_VALID,
       3,
       ZOR_NN_ERR_INVALID,
       PLACEHOLDER},
      {"window of two entries",
       ZOR_NN_OP_MAXPOOL,
       {{1, 7, 7, 8}},
       {1, 2},
       two,
       {},
       ZOR_NN_PADDING_VALID,
       3,
       ZOR_NN_ERR_INVALID,
       PLACEHOLDER},
      {"window of zero",
       ZOR_NN_OP_MAXPOOL,
       {{1, 7, 7, 8}},
       {1, 0, 2, 1},
       two,
       {},
       ZOR_NN_PADDING_SAME,
       3,
       ZOR_NN_ERR_INVALID,
       PLACEHOLDER},
      {"stride of zero",
       ZOR_NN_OP_CONV2D,
       {{1, 10, 12, 3}, {16, 3, 3, 3}},
       {},
       {1, 0, 1, 1},
       one,
       ZOR_NN_PADDING_SAME,
       3,
       ZOR_NN_ERR_INVALID,
       PLACEHOLDER},
      {"no dilation",
       ZOR_NN_OP_CONV2D,
       {{1, 10, 12, 3}, {16, 3, 3, 3}},
       {},
       one,
       {},
       ZOR_NN_PADDING_VALID,
       3,
       ZOR_NN_ERR_INVALID,
       {1, 0, 0, 16}},
      {"kernel larger than input",
       ZOR_NN_OP_CONV2D,
       {{1, 2, 2, 3}, {16, 5, 5, 3}},
       {},
       one,
       one,
       ZOR_NN_PADDING_VALID,
       3,
       ZOR_NN_ERR_INVALID,
       {1, 0, 0, 16}},
      {"axis outside the shape",
       ZOR_NN_OP_CONCAT,
       {{1, 4, 4, 8}, {1, 4, 4, 8}},
       {},
       {},
       {},
       ZOR_NN_PADDING_NONE,
       4,
       ZOR_NN_ERR_INVALID,
       PLACEHOLDER},
      {"concat beyond int",
       ZOR_NN_OP_CONCAT,
       {{1, 4, 4, 0x7FFFFFFF}, {1, 4, 4, 1}},
       {},
       {},
       {},
       ZOR_NN_PADDING_NONE,
       3,
       ZOR_NN_ERR_INVALID,
       PLACEHOLDER},
      {"add of a vector",
       ZOR_NN_OP_ELEMENTWISE_ADD,
       {{8}, {8}},
       {},
       {},
       {},
       ZOR_NN_PADDING_NONE,
       3,
       ZOR_NN_ERR_INVALID,
       PLACEHOLDER},
  };
  // Malformed rows differ in what is left behind. A kernel of 5 on an input of 2 fails after batch
  // and channels were set, which leaves {1, 0, 0, 16}; a zero stride or an axis of 4 on a
  // four-entry shape leaves the placeholder. Concat of 0x7FFFFFFF and 1 is refused because the sum
  // does not fit an int.
  for (const shape_case& k : cases) {
    small_graph s;
    std::vector<zor_nn_node_base*> ins;
    for (size_t i = 0; i < k.inputs.size(); ++i) {
      // The second input of a convolution becomes a constant; concat and add get two ordinary
      // inputs.
      const bool weights = i == 1 && k.op == ZOR_NN_OP_CONV2D;
      ins.push_back(weights ? s.constant("w", k.inputs[i])
                            : s.input("in" + std::to_string(i), k.inputs[i], ZOR_NN_DATA_UINT8,
                                      small_graph::tf8(), static_cast<unsigned int>(i + 1)));
    }
    zor_nn_node_base* n = s.op(k.op, "n", ins, PLACEHOLDER);
    zor_nn_prop_container& p = n->prop_container();
    p.set_pooling(k.pool);
    p.set_stride(k.stride);
    p.set_dilation(k.dilation);
    p.set_padding(padding_of(k.padding));
    p.set_axis(k.axis);
    s.output("out", n);
    fake_internal internal;
    zor_nn_compiler_shape stage(internal);
    // Printed text is discarded here. The capture must end in each round, since googletest allows
    // one stdout capture at a time; an ASSERT in between could return with it still open.
    testing::internal::CaptureStdout();
    EXPECT_EQ(k.status, stage.compile(*s.g)) << k.what;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(k.expected, small_graph::out_tensor(n)->shape()) << k.what;
  }
}

TEST(ShapeInference, ReshapeTakesThePropertyAndKnownShapesStay) {
  small_graph s;
  zor_nn_node_base* in = s.input("in", {1, 4, 4, 8});
  zor_nn_node_base* reshape = s.op(ZOR_NN_OP_RESHAPE, "r", {in}, PLACEHOLDER);
  reshape->prop_container().set_reshape({1, 1, 1, 128});
  // These 24 elements do not match the 128 of its input, so an unchanged result proves that the
  // stage left the shape alone. A relu with a known shape therefore needs no rule, unlike the one
  // in the next test.
  zor_nn_node_base* known = s.op(ZOR_NN_OP_RELU, "known", {reshape}, {1, 2, 3, 4});
  s.output("out", known);
  fake_internal internal;
  zor_nn_compiler_shape stage(internal);
  EXPECT_EQ(ZOR_NN_OK, stage.compile(*s.g));
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ((shape{1, 1, 1, 128}), small_graph::out_tensor(reshape)->shape());
  EXPECT_EQ((shape{1, 2, 3, 4}), small_graph::out_tensor(known)->shape());
}

TEST(ShapeInference, NodeWithoutRuleIsReportedAndTheWalkGoesOn) {
  small_graph s;
  zor_nn_node_base* in = s.input("in", {1, 4, 4, 8});
  zor_nn_node_base* relu = s.op(ZOR_NN_OP_RELU, "relu", {in}, PLACEHOLDER);
  zor_nn_node_base* pool = s.op(ZOR_NN_OP_MAXPOOL, "pool", {in}, PLACEHOLDER);
  pool->prop_container().set_pooling({1, 2, 2, 1});
  pool->prop_container().set_stride({1, 2, 2, 1});
  zor_nn_padding valid;
  valid.type = ZOR_NN_PADDING_VALID;
  pool->prop_container().set_padding(valid);
  s.output("o1", relu);
  s.output("o2", pool, 98);
  fake_internal internal;
  zor_nn_compiler_shape stage(internal);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, stage.compile(*s.g));
  // An exact match: one message, with no line break after it.
  EXPECT_EQ("unsupported op_type: RELU", testing::internal::GetCapturedStdout());
  // The pool is still derived, (4 - 2) / 2 + 1 = 2, while the returned status keeps the failure of
  // the relu.
  EXPECT_EQ((shape{1, 2, 2, 8}), small_graph::out_tensor(pool)->shape());
}

}  // namespace
