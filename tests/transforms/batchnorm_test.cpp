/*
 * Tests two graph passes that remove batch normalisations: one folds scale and offset into the
 * convolution in front, the other turns a normalisation that was not folded into a depthwise
 * convolution. Each test builds a tiny graph, runs a pass over it and inspects the edited graph
 * through producer and tensor lookups. The pool behind a normalisation is the fixed point:
 * whatever produces its input afterwards shows what the pass did. The last test runs the fold
 * first and then the transform on the same graph.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pass_fixture.h"
#include "zor_nn_graph_fold_batchnorm.h"
#include "zor_nn_graph_transform_batchnorm.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_status.h"

namespace {

const zor_nn_tensor_shape S{1, 2, 2, 4};
const zor_nn_tensor_shape CH{1, 1, 1, 4};

// Copies the payload out as floats. The payload starts at the storage offset, and the element
// count comes from the byte size, so the tensor must already hold 32-bit floats.
std::vector<float> floats_of(zor_nn_tensor* t) {
  std::vector<float> v(t->storage().size / 4);
  std::memcpy(v.data(), t->storage().data + t->storage().offset, v.size() * 4);
  return v;
}

struct bn_graph : small_graph {
  zor_nn_node_base* in = input("in", S);

  // One value repeated for the four channels of CH, used as a uniform scale or offset.
  zor_nn_node_base* floats(const std::string& name, float v) {
    return constant_of<float>(name, CH, ZOR_NN_DATA_FLOAT32, zor_nn_quant(), {v, v, v, v});
  }
  // 8-bit weights 0 .. 15 over the range 0 .. 1.
  zor_nn_node_base* weights(const std::string& name) {
    // 4 x 1 x 1 x 4 elements of one byte each make the 16 bytes.
    std::vector<uint8_t> bytes(16);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    return constant(name, {4, 1, 1, 4}, ZOR_NN_DATA_UINT8, tf8(0, 1), bytes);
  }
  zor_nn_node_base* bias(const std::string& name) {
    return constant_of<float>(name, CH, ZOR_NN_DATA_FLOAT32, zor_nn_quant(),
                              {0.5f, 1.0f, 1.5f, 2.0f});
  }
  // producer -> bn(scale, offset) -> pool; the pool is returned.
  zor_nn_node_base* normalise(const std::string& name, zor_nn_node_base* producer,
                              zor_nn_node_base* scale, zor_nn_node_base* offset, unsigned int id) {
    zor_nn_node_base* bn =
        op(ZOR_NN_OP_BATCHNORM, name, {producer, scale, offset}, S, ZOR_NN_DATA_UINT8, tf8(), id);
    // The pool keeps a consumer on the normalisation's output, so a test can still find the new
    // producer after the normalisation node is gone.
    return op(ZOR_NN_OP_MAXPOOL, name + "_pool", {bn}, S);
  }
  zor_nn_node_base* conv(const std::string& name, zor_nn_node_base* w, zor_nn_node_base* b) {
    return op(ZOR_NN_OP_CONV2D, name, {in, w, b}, S, ZOR_NN_DATA_UINT8, tf8(), 20);
  }
};

pass_result fold(bn_graph& f) {
  zor_nn_graph_fold_batchnorm pass(*zor_nn_factory::get());
  return run_pass(pass, f);
}

void expect_folded(bn_graph& f, zor_nn_node_base* conv, zor_nn_node_base* pool,
                   unsigned int bn_id) {
  // The pool must now read the convolution directly, and the convolution must record the id of the
  // node it absorbed.
  EXPECT_EQ(conv, f.producer(pool));
  EXPECT_EQ(std::vector<unsigned int>{bn_id}, conv->combined_ids());
  zor_nn_tensor* w = f.in_tensor(conv, 1);
  EXPECT_EQ(ZOR_NN_DATA_UINT8, w->data_type());
  // The largest weight is code 15 of 255, about 0.059, and the scale of 2 makes it about 0.118.
  // Doubling the old range 0 .. 1 would give 2 instead, so this checks that the range was fitted
  // again to the actual values.
  EXPECT_NEAR(2.0f * 15 / 255, w->quantization().max, 1e-3);  // the doubled weights' range
  zor_nn_tensor* b = f.in_tensor(conv, 2);
  EXPECT_EQ(ZOR_NN_DATA_FLOAT32, b->data_type());
  // With scale 2 and offset 1, the bias 0.5 becomes 2 * 0.5 + 1 = 2 and the bias 2.0 becomes 5.
  EXPECT_EQ((std::vector<float>{2.0f, 3.0f, 4.0f, 5.0f}), floats_of(b));  // 2b + 1
}

}  // namespace

TEST(FoldBatchnorm, ScalesWeightsAndBiasAndRemovesTheNormalisationWithItsConstants) {
  bn_graph f;
  zor_nn_node_base* conv = f.conv("conv", f.weights("w"), f.bias("b"));
  zor_nn_node_base* pool = f.normalise("bn", conv, f.floats("s", 2), f.floats("t", 1), 21);
  const pass_result res = fold(f);
  ASSERT_EQ(ZOR_NN_OK, res.status);
  EXPECT_TRUE(res.changed);
  expect_folded(f, conv, pool, 21);
  EXPECT_TRUE(f.ops(ZOR_NN_OP_BATCHNORM).empty());
  // Four constants went in; the scale and the offset have no reader left, so the weights and the
  // bias remain.
  EXPECT_EQ(2u, f.live(ZOR_NN_NODE_CONSTANT_DATA));
}

// Two normalisations read one scale: the first fold only cuts its edge, the second removes it.
TEST(FoldBatchnorm, ASharedScaleStaysUntilItsLastReaderIsFolded) {
  bn_graph f;
  zor_nn_node_base* s = f.floats("s", 2);
  zor_nn_node_base* c1 = f.conv("c1", f.weights("w1"), f.bias("b1"));
  zor_nn_node_base* c2 = f.conv("c2", f.weights("w2"), f.bias("b2"));
  zor_nn_node_base* p1 = f.normalise("bn1", c1, s, f.floats("t1", 1), 31);
  zor_nn_node_base* p2 = f.normalise("bn2", c2, s, f.floats("t2", 1), 32);
  ASSERT_EQ(ZOR_NN_OK, fold(f).status);
  expect_folded(f, c1, p1, 31);
  expect_folded(f, c2, p2, 32);
  // Of seven constants, the shared scale and both offsets are gone, which leaves two weights and
  // two biases.
  EXPECT_EQ(4u, f.live(ZOR_NN_NODE_CONSTANT_DATA));
}

TEST(FoldBatchnorm, LeavesWhatItMustNotChange) {
  // Weights shared by two convolutions: left for the conversion pass, unchanged.
  {
    bn_graph f;
    zor_nn_node_base* w = f.weights("w");
    // Taken before the run so that the check below can tell the original tensor from a scaled
    // copy.
    zor_nn_tensor* wt = f.out_tensor(w);
    zor_nn_node_base* c1 = f.conv("c1", w, f.bias("b1"));
    f.conv("c2", w, f.bias("b2"));
    zor_nn_node_base* pool = f.normalise("bn", c1, f.floats("s", 2), f.floats("t", 1), 21);
    const pass_result res = fold(f);
    EXPECT_EQ(ZOR_NN_OK, res.status);
    EXPECT_FALSE(res.changed);
    EXPECT_EQ(wt, f.in_tensor(c1, 1));
    EXPECT_EQ(ZOR_NN_OP_BATCHNORM, f.producer(pool)->op_type());
  }
  // A scale made by an op node: refused before any edit.
  {
    bn_graph f;
    zor_nn_node_base* b = f.bias("b");
    zor_nn_node_base* c = f.conv("c", f.weights("w"), b);
    // The fold needs scale values it can read while the pass runs, and this relu yields them only
    // when the graph is executed.
    zor_nn_node_base* scale =
        f.op(ZOR_NN_OP_RELU, "scale", {f.in}, CH, ZOR_NN_DATA_FLOAT32, zor_nn_quant());
    f.normalise("bn", c, scale, f.floats("t", 1), 21);
    EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, fold(f).status);
    // The bias edge and the three constants must be as before, which shows that the refusal came
    // before the bias was replaced.
    EXPECT_EQ(f.out_tensor(b), f.in_tensor(c, 2));
    EXPECT_EQ(3u, f.live(ZOR_NN_NODE_CONSTANT_DATA));
  }
  // Per-channel weights: 2.
  {
    bn_graph f;
    zor_nn_node_base* w = f.weights("w");
    // Changes just the type of an otherwise ordinary 8-bit quantization, so the refusal depends on
    // this field.
    f.out_tensor(w)->quantization().type = ZOR_NN_QUANT_TF8_PerChan;
    zor_nn_node_base* c = f.conv("c", w, f.bias("b"));
    f.normalise("bn", c, f.floats("s", 2), f.floats("t", 1), 21);
    EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, fold(f).status);
  }
}

TEST(TransformBatchnorm, ARemainingNormalisationBecomesADepthwiseConvolution) {
  bn_graph f;
  // An average pool has no weights to scale, so the fold leaves the normalisation for the second
  // pass.
  zor_nn_node_base* avg = f.op(ZOR_NN_OP_AVGPOOL, "avg", {f.in}, S);
  zor_nn_node_base* s = f.floats("s", 2);
  zor_nn_node_base* t = f.floats("t", 1);
  zor_nn_node_base* pool = f.normalise("bn", avg, s, t, 21);
  zor_nn_tensor* out = f.in_tensor(pool, 0);
  EXPECT_FALSE(fold(f).changed);
  zor_nn_graph_transform_batchnorm pass(*zor_nn_factory::get());
  const pass_result res = run_pass(pass, f);
  ASSERT_EQ(ZOR_NN_OK, res.status);
  EXPECT_TRUE(res.changed);
  EXPECT_TRUE(f.ops(ZOR_NN_OP_BATCHNORM).empty());
  zor_nn_node_base* dw = f.producer(pool);
  ASSERT_EQ(ZOR_NN_OP_DEPTHWISE_CONV2D, dw->op_type());
  // The replacement takes over id, name and output tensor, so consumers of the old node need no
  // change.
  EXPECT_EQ(21u, dw->id());
  EXPECT_EQ("bn", dw->name());
  EXPECT_EQ(out, f.out_tensor(dw));
  EXPECT_EQ(avg, f.producer(dw, 0));
  // Scale and offset keep their nodes and ports: the scale now serves as the weights and the
  // offset as the bias.
  EXPECT_EQ(s, f.producer(dw, 1));
  EXPECT_EQ(t, f.producer(dw, 2));
  const zor_nn_prop_container& p = dw->prop_container();
  EXPECT_EQ((zor_nn_dims_info{1, 1, 1, 1}), p.stride());
  EXPECT_EQ((zor_nn_dims_info{1, 1, 1, 1}), p.dilation());
  EXPECT_EQ(ZOR_NN_PADDING_CUSTOM, p.padding().type);
  EXPECT_EQ(4u, p.padding().custom.pads.size());
  // The scale was created as float and has been quantized to 8 bits for its role as weights, while
  // the bias stays float.
  EXPECT_EQ(ZOR_NN_DATA_UINT8, f.in_tensor(dw, 1)->data_type());
  EXPECT_EQ(ZOR_NN_QUANT_TF8, f.in_tensor(dw, 1)->quantization().type);
  EXPECT_EQ(ZOR_NN_DATA_FLOAT32, f.in_tensor(dw, 2)->data_type());
}
