/*
 * Checks two passes that change number formats around convolutions: one turns per-channel weights
 * into per-tensor weights with a float bias, the other widens the output of a certain first
 * convolution to 16 bits. The fixtures build a one-convolution graph, a pass_runner edits it in
 * place, and the tests then read the tensors through the convolution's input slots, 1 for weights
 * and 2 for bias. Tensor pointers saved before a run tell a tensor that was left alone from one
 * that was replaced. One test chains the zero-bias pass ahead of the weight conversion, because
 * the second must be able to read the record the first writes.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "../graph/compiler_log_capture.h"
#include "pass_runner.h"
#include "zor_nn_graph_add_zero_bias.h"
#include "zor_nn_graph_lumo_txtn_conv_fix.h"
#include "zor_nn_graph_per_channel_weights.h"
#include "zor_nn_status.h"

namespace {

// Signed 8-bit weights (2, 1, 1, 4) quantised per output channel with the given ranges.
zor_nn_quant per_channel(float r0, float r1) {
  // The ranges are symmetric about zero and are stored before the helper runs, since the record is
  // all it has to derive the channel scales from.
  zor_nn_quant q;
  q.type = ZOR_NN_QUANT_TF8_PerChan;
  q.is_signed = true;
  q.pc.channel_range = {{-r0, r0}, {-r1, r1}};
  zor_nn_helper::compute_per_channel_delta_offset(q, true);
  return q;
}

// A convolution over an 8-bit input of scale 0.5 with per-channel weights and a 32-bit bias
// quantised per channel at scale 0.01 (codes 100 and -200).
struct conv_fixture : small_graph {
  // The scale follows from the range: 127.5 spread over 255 steps is 0.5. It is written out
  // because the bias conversion multiplies by it.
  zor_nn_node_base* in = input("in", {1, 4, 4, 4}, ZOR_NN_DATA_UINT8,
                               zor_nn_quant(ZOR_NN_QUANT_TF8, 0, 127.5f, false, 0, 0.5f, false));
  zor_nn_node_base* w;
  // Stays null when no bias is asked for, and the null in the input list then leaves slot 2 of the
  // convolution empty.
  zor_nn_node_base* b = nullptr;
  zor_nn_node_base* conv;

  conv_fixture(float r0, float r1, bool with_bias = true, bool float_bias = false) {
    // The first dimension is the output channel, so the first four codes belong to the range of r0
    // and the last four to that of r1.
    w = constant_of<int8_t>("w", {2, 1, 1, 4}, ZOR_NN_DATA_INT8, per_channel(r0, r1),
                            {10, -20, 30, -40, 50, -60, 70, -80});
    if (with_bias) {
      if (float_bias) {
        // The same real values the quantised bias stands for, 0.5 and -1, with a default record,
        // so a float bias needs no conversion.
        b = constant_of<float>("b", {1, 1, 1, 2}, ZOR_NN_DATA_FLOAT32, zor_nn_quant(), {0.5f, -1});
      } else {
        zor_nn_quant bq;
        // The two channel scales are set by hand and not derived from the ranges, which keeps the
        // expected result easy to work out: 100 x 0.01 x 0.5 = 0.5 and -200 x 0.01 x 0.5 = -1.
        bq.type = ZOR_NN_QUANT_TF32_PerChan;
        bq.pc.channel_tf.resize(2);
        for (zor_nn_quant_tf& tf : bq.pc.channel_tf) tf.scale = 0.01f;
        bq.pc.channel_range = {{-1, 1}, {-1, 1}};
        b = constant_of<int32_t>("b", {1, 1, 1, 2}, ZOR_NN_DATA_INT32, bq, {100, -200});
      }
    }
    conv = op(ZOR_NN_OP_CONV2D, "conv", {in, w, b}, {1, 4, 4, 2});
  }
  zor_nn_tensor* weights() { return in_tensor(conv, 1); }
  zor_nn_tensor* bias() { return in_tensor(conv, 2); }
};

// The ratio of the two channel ranges picks the new weight type. At 1.0 and 1.005 the channels
// differ by half a percent and one 8-bit scale serves both; at 1.0 and 4.0 a shared 8-bit scale
// would cost the narrow channel about three quarters of its codes, so 16 bits are expected.
TEST(PerChannelWeights, WeightsBecomePerTensorAndBiasFloat) {
  struct row {
    float r1;
    zor_nn_data_type type;
    zor_nn_quant_type quant;
  } rows[] = {
      {1.005f, ZOR_NN_DATA_INT8, ZOR_NN_QUANT_TF8},  // scales within 1 %
      {4.0f, ZOR_NN_DATA_INT16, ZOR_NN_QUANT_TF16},  // widely apart: 16 bits keep accuracy
  };
  for (const row& r : rows) {
    conv_fixture f(1.0f, r.r1);
    pass_runner<zor_nn_graph_per_channel_weights> run;
    ASSERT_EQ(ZOR_NN_OK, run(f)) << r.r1;
    EXPECT_TRUE(run.changed);
    zor_nn_tensor* W = f.weights();
    EXPECT_EQ("w_t_transformed", W->name());
    EXPECT_EQ(r.type, W->data_type());
    EXPECT_EQ(r.quant, W->quantization().type);
    EXPECT_TRUE(W->quantization().is_symmetric_quant());
    EXPECT_EQ(W, small_graph::out_tensor(f.w));  // the constant itself holds the new weights
    zor_nn_tensor* B = f.bias();
    EXPECT_EQ(ZOR_NN_DATA_FLOAT32, B->data_type());
    float v[2];
    // The values start at the storage offset, not at the data pointer itself. Copying the bytes
    // out avoids reading them through a cast pointer.
    std::memcpy(v, B->storage().data + B->storage().offset, sizeof v);
    // codes times the channel scale times the input scale
    EXPECT_FLOAT_EQ(0.5f, v[0]);
    EXPECT_FLOAT_EQ(-1.0f, v[1]);
  }
}

// Two cases of leaving things alone. Per-tensor weights make the pass report no change at all; a
// float bias beside per-channel weights keeps its tensor while the weights are still converted.
TEST(PerChannelWeights, PerTensorWeightsAndFloatBiasAreLeft) {
  {
    small_graph sg;
    zor_nn_node_base* w = sg.constant("w", {2, 1, 1, 4}, ZOR_NN_DATA_UINT8, small_graph::tf8());
    zor_nn_node_base* conv =
        sg.op(ZOR_NN_OP_CONV2D, "conv",
              {sg.input("in", {1, 4, 4, 4}), w, sg.constant("b", {1, 1, 1, 2})}, {1, 4, 4, 2});
    zor_nn_tensor* before = small_graph::in_tensor(conv, 1);
    pass_runner<zor_nn_graph_per_channel_weights> run;
    EXPECT_EQ(ZOR_NN_OK, run(sg));
    EXPECT_FALSE(run.changed);
    EXPECT_EQ(before, small_graph::in_tensor(conv, 1));
  }
  {
    conv_fixture f(1.0f, 1.0f, true, true);
    zor_nn_tensor* bias = f.bias();
    pass_runner<zor_nn_graph_per_channel_weights> run;
    EXPECT_EQ(ZOR_NN_OK, run(f));
    EXPECT_TRUE(run.changed);
    EXPECT_EQ(bias, f.bias());
    // Equal channel ranges need no wider type, so the weights stay at 8 bits.
    EXPECT_EQ(ZOR_NN_DATA_INT8, f.weights()->data_type());
  }
}

// The bias conversion needs the input scale, so an unknown one has to stop the pass while the
// graph is still whole. The unchanged weights pointer shows that the weights were not swapped
// before the error came back.
TEST(PerChannelWeights, UnknownInputScaleIsRefusedBeforeAnyEdit) {
  conv_fixture f(1.0f, 1.0f);
  small_graph::out_tensor(f.in)->quantization() = zor_nn_quant();  // NaN scale
  zor_nn_tensor* weights = f.weights();
  pass_runner<zor_nn_graph_per_channel_weights> run;
  int st = 0;
  const std::string log = compiler_log_of([&] { st = run(f); }, 1);
  EXPECT_EQ(ZOR_NN_ERR_INVALID, st);
  EXPECT_NE(std::string::npos, log.find("input scale"));
  EXPECT_EQ(weights, f.weights());
}

TEST(PerChannelWeights, InsertedBiasOfPerChannelWeightsConverts) {
  // Without a bias the zero-bias pass gives one; its record must be one the conversion reads.
  conv_fixture f(1.0f, 1.0f, false);
  pass_runner<zor_nn_graph_add_zero_bias> bias;
  // The zero-bias pass must run first: it fills slot 2, which the fixture left empty, and the
  // conversion then works on that tensor.
  ASSERT_EQ(ZOR_NN_OK, bias(f));
  ASSERT_NE(nullptr, f.bias());
  EXPECT_EQ(ZOR_NN_QUANT_TF8, f.bias()->quantization().type);
  EXPECT_EQ((zor_nn_tensor_shape{1, 1, 1, 2}), f.bias()->shape());  // one per output channel
  pass_runner<zor_nn_graph_per_channel_weights> weights;
  ASSERT_EQ(ZOR_NN_OK, weights(f));
  zor_nn_tensor* B = f.bias();
  EXPECT_EQ(ZOR_NN_DATA_FLOAT32, B->data_type());
  // Starts at one so that the zeros checked below can only come from the bias storage.
  float v[2] = {1, 1};
  std::memcpy(v, B->storage().data + B->storage().offset, sizeof v);
  EXPECT_EQ(0.0f, v[0]);
  EXPECT_EQ(0.0f, v[1]);
}

// A graph input with three channels feeding a convolution that takes the txtn kernel.
struct txtn_fixture : small_graph {
  zor_nn_node_base* in = input("in", {1, 16, 16, 3});
  zor_nn_node_base* conv;
  explicit txtn_fixture(int stride_x = 1) {
    conv = op(ZOR_NN_OP_CONV2D, "conv", {in, constant("w", {32, 3, 3, 3})}, {1, 16, 16, 32},
              ZOR_NN_DATA_UINT8, tf8(0, 6));
    // Only the third entry, the width stride, varies; the height stride stays 1. A value of 4 is
    // enough to make the pass skip this convolution.
    conv->prop_container().set_stride({1, 1, stride_x, 1});
  }
};

// The readers of the convolution decide how it is widened. If they can take 16 bits they read the
// wide tensor directly; if one of them cannot, an 8-bit max pool is put between the convolution
// and its readers. The convolution's own output is 16-bit in both cases.
TEST(LumoTxtnFix, TxtnConvolutionOutputGoesSixteenBit) {
  {
    txtn_fixture f;
    zor_nn_node_base* relu = f.op(ZOR_NN_OP_RELU, "relu", {f.conv}, {1, 16, 16, 32});
    pass_runner<zor_nn_graph_lumo_txtn_conv_fix> run;
    ASSERT_EQ(ZOR_NN_OK, run(f));
    EXPECT_TRUE(run.changed);
    zor_nn_tensor* T = small_graph::out_tensor(f.conv);
    EXPECT_EQ(ZOR_NN_DATA_UINT16, T->data_type());
    EXPECT_EQ(ZOR_NN_QUANT_TF16, T->quantization().type);
    // The top code of an unsigned 16-bit type, 2^16 - 1, which shows that the record was widened
    // together with the data type.
    EXPECT_EQ(65535, T->quantization().tf.qmax);
    EXPECT_EQ(f.conv, small_graph::producer(relu));
    EXPECT_TRUE(f.ops(ZOR_NN_OP_MAXPOOL).empty());
  }
  {  // a CONV2D consumer cannot read 16 bits: it reads an 8-bit pool copy
    txtn_fixture f;
    zor_nn_node_base* relu = f.op(ZOR_NN_OP_RELU, "relu", {f.conv}, {1, 16, 16, 32});
    zor_nn_node_base* next = f.op(ZOR_NN_OP_CONV2D, "next", {f.conv}, {1, 16, 16, 32});
    pass_runner<zor_nn_graph_lumo_txtn_conv_fix> run;
    ASSERT_EQ(ZOR_NN_OK, run(f));
    // Exactly one pool is expected, shared by the readers. This must hold before the first entry
    // is used.
    ASSERT_EQ(1u, f.ops(ZOR_NN_OP_MAXPOOL).size());
    zor_nn_node_base* pool = f.ops(ZOR_NN_OP_MAXPOOL)[0];
    // The relu could read 16 bits on its own, as the case above shows, but once a pool is needed
    // it is moved behind it as well.
    EXPECT_EQ(pool, small_graph::producer(relu));
    EXPECT_EQ(pool, small_graph::producer(next));
    EXPECT_EQ(ZOR_NN_DATA_UINT8, small_graph::out_tensor(pool)->data_type());
    EXPECT_EQ(ZOR_NN_DATA_UINT16, small_graph::out_tensor(f.conv)->data_type());
  }
  {  // a stride of 4 keeps the convolution off the txtn kernel
    txtn_fixture f(4);
    pass_runner<zor_nn_graph_lumo_txtn_conv_fix> run;
    ASSERT_EQ(ZOR_NN_OK, run(f));
    EXPECT_FALSE(run.changed);
    EXPECT_EQ(ZOR_NN_DATA_UINT8, small_graph::out_tensor(f.conv)->data_type());
  }
}

}  // namespace
