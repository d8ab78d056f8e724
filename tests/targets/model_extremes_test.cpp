// Shapes and windows a model file may carry at the edge of int: the target predicates answer them
// with the arithmetic of the whole values, never a wrapped one.
#include <gtest/gtest.h>

#include "small_graph.h"
#include "zor_nn_target_deconv.h"

namespace {

// Found by the compile fuzzer: output extent plus the stride's remainder passes INT_MAX.
TEST(ModelExtremes, DeconvolutionCroppingNearIntMax) {
  small_graph f;
  const int stride = 100663296, out = 2050175233;
  zor_nn_node_base* w = f.constant("w", {4, 3, 3, 4});
  zor_nn_node_base* d = f.op(ZOR_NN_OP_DECONV, "deconv", {f.input("in", {1, 4, 4, 4}), w}, {1, out, out, 4});
  zor_nn_padding valid;
  valid.type = ZOR_NN_PADDING_VALID;
  d->prop_container().set_padding(valid);
  d->prop_container().set_stride({1, stride, stride, 1});
  bool required = false;
  // 22 strides cover more than the output: a crop, not the "short of the output" refusal.
  EXPECT_EQ(0u, zor_nn_target_deconv::is_cropping_required(*d, required));
  EXPECT_TRUE(required);
}

}  // namespace
