// Shapes and windows a model file may carry at the edge of int: the target predicates answer them
// with the arithmetic of the whole values, never a wrapped one.
#include <gtest/gtest.h>

#include <climits>
#include <memory>

#include "capped_allocator.h"
#include "compiler_globals_kept.h"
#include "small_graph.h"
#include "zor_nn_compiler.h"
#include "zor_nn_status.h"
#include "zor_nn_target_deconv.h"

namespace {

// A compilation through the factory over a 64 MiB heap, at log level 0.
unsigned int compile_quietly(zor_nn_graph& g) {
  compiler_globals_kept globals;
  capped_allocator allocator(64ull << 20);
  std::unique_ptr<zor_nn_compiler> compiler(zor_nn_factory::get()->create_compiler());
  compiler->set_property(ZOR_NN_COMPILE_LOG_LEVEL, 0);
  const unsigned int r = compiler->init(allocator);
  return r != 0 ? r : compiler->compile(g);
}

// Found by the compile fuzzer: output extent plus the stride's remainder passes INT_MAX.
TEST(ModelExtremes, DeconvolutionCroppingNearIntMax) {
  small_graph f;
  const int stride = 100663296, out = 2050175233;
  zor_nn_node_base* w = f.constant("w", {4, 3, 3, 4});
  zor_nn_node_base* d =
      f.op(ZOR_NN_OP_DECONV, "deconv", {f.input("in", {1, 4, 4, 4}), w}, {1, out, out, 4});
  zor_nn_padding valid;
  valid.type = ZOR_NN_PADDING_VALID;
  d->prop_container().set_padding(valid);
  d->prop_container().set_stride({1, stride, stride, 1});
  bool required = false;
  // 22 strides cover more than the output: a crop, not the "short of the output" refusal.
  EXPECT_EQ(ZOR_NN_OK, zor_nn_target_deconv::is_cropping_required(*d, required));
  EXPECT_TRUE(required);
}

// Found by the compile fuzzer: a few-channel graph input whose zero point is INT_MIN; the zero
// padding value is its negation, taken without overflow (the sanitizer stage shows it).
TEST(ModelExtremes, FewChannelInputWithTheMostNegativeOffset) {
  small_graph f;
  const zor_nn_quant q(ZOR_NN_QUANT_TF8, 0.0f, 1.0f, false, INT_MIN, 1.0f / 255, false);
  zor_nn_node_base* in = f.input("in", {1, 16, 16, 3}, ZOR_NN_DATA_UINT8, q);
  zor_nn_node_base* w = f.constant("w", {32, 3, 3, 3}, ZOR_NN_DATA_UINT8, small_graph::tf8(-1, 1));
  zor_nn_node_base* c = f.op(ZOR_NN_OP_CONV2D, "conv", {in, w}, {1, 8, 8, 32});
  c->prop_container().set_stride({1, 2, 2, 1});
  zor_nn_padding same;
  same.type = ZOR_NN_PADDING_SAME;
  c->prop_container().set_padding(same);
  f.output("out", c);
  compile_quietly(*f.g);  // any status; no overflow on the way
}

// Found by the compile fuzzer: a PRELU whose slopes come from a graph input that the model file
// gave four bytes of data. The input's accelerator layout would have declared 32 bytes over those
// four, and the slope conversion read past them (the sanitizer stage shows it): a tensor that
// holds bytes keeps a layout they fill, or the compilation fails.
TEST(ModelExtremes, SlopesFromAGraphInputWithDataAreNotReadPastTheirBytes) {
  small_graph f;
  zor_nn_node_base* in = f.input("in", {1, 8, 8, 4});
  zor_nn_node_base* alpha =
      f.input("alpha", {1, 1, 1, 4}, ZOR_NN_DATA_UINT8, small_graph::tf8(), 2);
  zor_nn_tensor* slopes = small_graph::out_tensor(alpha);
  slopes->storage().data = new uint8_t[4]{64, 96, 128, 200};
  slopes->storage().size = 4;
  slopes->set_data_ownership(true);
  zor_nn_node_base* p = f.op(ZOR_NN_OP_PRELU, "prelu", {in, alpha}, {1, 8, 8, 4});
  p->prop_container().set_fused_activation(ZOR_NN_ACTIVATION_PRELU);
  f.output("out", p);
  EXPECT_NE(ZOR_NN_OK, compile_quietly(*f.g));
  EXPECT_LE(slopes->storage().size, 4u);
}

}  // namespace
