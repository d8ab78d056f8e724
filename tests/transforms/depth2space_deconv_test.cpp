/*
 * Tests two rewrites of convolutions. The first joins a convolution and the depth-to-space behind
 * it into one strided deconvolution with rearranged weights; the second turns a depthwise
 * convolution over a single input channel into an ordinary one by relabelling its weights in
 * place. Fixtures fill the weights with counting values in a chosen storage order, so a test can
 * follow single elements through the rewrite. Other cases check which graphs are left alone with
 * an OK status and which are refused with an error.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "pass_runner.h"
#include "zor_nn_graph_transform_channel_multiplier.h"
#include "zor_nn_graph_transform_depth2space_deconv.h"
#include "zor_nn_status.h"

namespace {

// Gives a constant's tensor storage in the given order (innermost first) holding `count` elements
// with values v(i) = i + 1 in the tensor's data type.
void refill(zor_nn_node_base* k, const zor_nn_tensor_layout& order) {
  zor_nn_tensor* t = small_graph::out_tensor(k);
  // The assertion leaves just this helper, not the calling test. Allocation has to come first,
  // because the loop below writes into the new storage.
  ASSERT_EQ(ZOR_NN_OK, zor_nn_helper::alloc_tensor(*t, order));
  zor_nn_data_storage& s = t->storage();
  // The count comes from the allocated size, so the loop covers the storage whatever the data
  // type.
  const uint32_t n = s.size / static_cast<uint32_t>(t->element_size());
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* p = s.data + s.offset + i * static_cast<uint32_t>(t->element_size());
    // In the 8-bit case i + 1 wraps at 256, so the 288 weights of d2s_pair repeat there; as 16-bit
    // or float values they are all distinct.
    if (t->data_type() == ZOR_NN_DATA_FLOAT32) {
      const float v = static_cast<float>(i + 1);
      std::memcpy(p, &v, 4);
    } else if (t->element_size() == 2) {
      const uint16_t v = static_cast<uint16_t>(i + 1);
      std::memcpy(p, &v, 2);
    } else {
      *p = static_cast<uint8_t>(i + 1);
    }
  }
}

// Reads the i-th element in storage order, not by coordinates; the caller works out i from the
// layout. A double holds each of the three types exactly, so results can be compared with ==.
double element(const zor_nn_tensor& t, int64_t i) {
  const uint8_t* p = t.storage().data + t.storage().offset + i * t.element_size();
  if (t.data_type() == ZOR_NN_DATA_FLOAT32) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
  }
  if (t.element_size() == 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  return *p;
}

// Innermost first: neighbouring elements differ in N, then C, then W, then H.
const zor_nn_tensor_layout kChannelMajor{ZOR_NN_DIM_N, ZOR_NN_DIM_C, ZOR_NN_DIM_W, ZOR_NN_DIM_H};

// in (1, 8, 8, ci) -> conv 3x3 of o outputs -> depth-to-space -> out.
struct d2s_pair : small_graph {
  zor_nn_node_base* w;
  zor_nn_node_base* b;
  zor_nn_node_base* conv;
  zor_nn_node_base* d2s;
  zor_nn_node_base* out;
  // The defaults describe a pair that can be rewritten: 8 wide in, 16 wide out, hence a block of
  // 2, and 16 / 4 = 4 output channels. Tests change one argument, or edit the finished graph, to
  // break one condition at a time.
  d2s_pair(zor_nn_padding_type pad, zor_nn_data_type wtype = ZOR_NN_DATA_UINT8, int conv_out = 8,
           int d2s_out = 16, bool with_bias = true) {
    const int o = 16, ci = 2;
    zor_nn_node_base* in = input("in", {1, 8, 8, ci});
    const zor_nn_quant wq = wtype == ZOR_NN_DATA_FLOAT32 ? zor_nn_quant() : tf8();
    w = constant("w", {o, 3, 3, ci}, wtype, wq);
    refill(w, kChannelMajor);
    // A bias of zeros, since a non-zero bias keeps the pair from being rewritten. Without a bias,
    // port 2 stays free for a test to link its own.
    b = with_bias ? constant_of<float>("b", {1, 1, 1, o}, ZOR_NN_DATA_FLOAT32, zor_nn_quant(),
                                       std::vector<float>(static_cast<size_t>(o), 0.0f))
                  : nullptr;
    // The two outputs get different ranges, -1 .. 3 here and 0 .. 9 below, so a test can see which
    // one survives.
    conv = op(ZOR_NN_OP_CONV2D, "conv", {in, w, b}, {1, conv_out, conv_out, o}, ZOR_NN_DATA_UINT8,
              tf8(-1, 3), 30);
    conv->prop_container().set_stride({1, 1, 1, 1});
    zor_nn_padding p;
    p.type = pad;
    conv->prop_container().set_padding(p);
    d2s = op(ZOR_NN_OP_DEPTH2SPACE, "d2s", {conv}, {1, d2s_out, d2s_out, o / 4}, ZOR_NN_DATA_UINT8,
             tf8(0, 9), 31);
    out = output("out", d2s);
  }
  // Returns the first deconvolution, or null when the pair was not rewritten.
  zor_nn_node_base* deconv() {
    const std::vector<zor_nn_node_base*> d = ops(ZOR_NN_OP_DECONV);
    return d.empty() ? nullptr : d[0];
  }
};

TEST(Depth2SpaceDeconv, PairBecomesAStridedDeconvolution) {
  for (zor_nn_data_type type : {ZOR_NN_DATA_UINT8, ZOR_NN_DATA_UINT16, ZOR_NN_DATA_FLOAT32}) {
    d2s_pair f(ZOR_NN_PADDING_SAME, type);
    zor_nn_tensor* Y = small_graph::out_tensor(f.d2s);
    // Copied by value, because the convolution is removed by the pass.
    const zor_nn_quant conv_q = small_graph::out_tensor(f.conv)->quantization();
    zor_nn_tensor* W = small_graph::out_tensor(f.w);
    // The old weights are removed as well, so all 16 * 3 * 3 * 2 = 288 values are saved in storage
    // order first.
    std::vector<double> conv_w;
    for (int64_t i = 0; i < 16 * 3 * 3 * 2; ++i) conv_w.push_back(element(*W, i));

    pass_runner<zor_nn_graph_transform_depth2space_deconv> run;
    ASSERT_EQ(ZOR_NN_OK, run(f)) << type;
    EXPECT_TRUE(run.changed);
    zor_nn_node_base* D = f.deconv();
    ASSERT_NE(nullptr, D);
    EXPECT_EQ(31u, D->id());
    EXPECT_EQ("Deconv_d2s", D->name());
    EXPECT_EQ((std::vector<unsigned int>{30, 31}), D->combined_ids());
    // The deconvolution writes the depth-to-space output tensor, but with the convolution's
    // quantization: its minimum is now -1, no longer 0.
    EXPECT_EQ(Y, small_graph::out_tensor(D));
    EXPECT_FLOAT_EQ(conv_q.min, Y->quantization().min);
    EXPECT_EQ(D, small_graph::producer(f.out));
    EXPECT_EQ(ZOR_NN_NODE_INPUT, small_graph::producer(D)->type());
    EXPECT_TRUE(f.ops(ZOR_NN_OP_CONV2D).empty());
    EXPECT_TRUE(f.ops(ZOR_NN_OP_DEPTH2SPACE).empty());
    // The block size becomes the stride in height and width.
    EXPECT_EQ((zor_nn_dims_info{1, 2, 2, 1}), D->prop_container().stride());
    const zor_nn_padding& pad = D->prop_container().padding();
    EXPECT_EQ(ZOR_NN_PADDING_CUSTOM, pad.type);
    ASSERT_EQ(4u, pad.custom.pads.size());
    // SAME padding of a 3x3 kernel is 1 on each side. With stride 2, a 6 wide kernel and this
    // padding of 2, the output is (8 - 1) * 2 + 6 - 4 = 16 wide, as depth-to-space gave.
    EXPECT_EQ((std::pair<uint32_t, uint32_t>{2, 2}), pad.custom.pads[1]);  // 2 * (3 - 1 - 1)
    EXPECT_EQ((std::pair<uint32_t, uint32_t>{2, 2}), pad.custom.pads[2]);
    EXPECT_EQ(2u, f.live(ZOR_NN_NODE_CONSTANT_DATA));  // the old weights and bias are gone

    zor_nn_tensor* X = small_graph::in_tensor(D, 1);
    // 16 / 4 = 4 outputs, and a kernel of 3 * 2 = 6 in each direction.
    ASSERT_EQ((zor_nn_tensor_shape{4, 6, 6, 2}), X->shape());
    EXPECT_EQ(type, X->data_type());
    zor_nn_tensor* B = small_graph::in_tensor(D, 2);
    EXPECT_EQ((zor_nn_tensor_shape{4, 1, 1, 1}), B->shape());
    // X(k, y, x, c) = W(((y % 2) * 2 + x % 2) * 4 + k, 2 - y / 2, 2 - x / 2, c), both
    // channel-major (N innermost, then C, W, H).
    for (int y = 0; y < 6; ++y) {
      for (int x = 0; x < 6; ++x) {
        for (int c = 0; c < 2; ++c) {
          for (int k = 0; k < 4; ++k) {
            // The remainders of y and x pick the block position and with it a group of four
            // filters; the halves pick the kernel position, mirrored because a deconvolution
            // applies its kernel flipped. For y = 3, x = 0, k = 1: n = (1 * 2 + 0) * 4 + 1 = 9, h
            // = 1, w = 2.
            const int n = ((y % 2) * 2 + x % 2) * 4 + k;
            const int h = 2 - y / 2, w = 2 - x / 2;
            // Both indices follow the channel-major order. For y = 3, x = 0, k = 1, c = 0 the old
            // one is 9 + 16 * 2 * (2 + 3) = 169 and the new one 1 + 4 * 2 * 18 = 145.
            ASSERT_EQ(conv_w[n + 16 * (c + 2 * (w + 3 * h))],
                      element(*X, k + 4 * (c + 2 * (x + 6 * y))))
                << type << " " << k << y << x << c;
          }
        }
      }
    }
  }
}

TEST(Depth2SpaceDeconv, ValidPaddingWidensTheDeconvolutionPadding) {
  // VALID: the convolution's output is 6 wide, the block is 12 / 6 = 2.
  d2s_pair f(ZOR_NN_PADDING_VALID, ZOR_NN_DATA_UINT8, 6, 12);
  pass_runner<zor_nn_graph_transform_depth2space_deconv> run;
  ASSERT_EQ(ZOR_NN_OK, run(f));
  ASSERT_NE(nullptr, f.deconv());
  EXPECT_EQ((zor_nn_dims_info{1, 2, 2, 1}), f.deconv()->prop_container().stride());
  // No padding before gives 2 * (3 - 1 - 0) = 4 on each side, and (8 - 1) * 2 + 6 - 8 = 12, the
  // expected width.
  EXPECT_EQ((std::pair<uint32_t, uint32_t>{4, 4}),
            f.deconv()->prop_container().padding().custom.pads[1]);
}

TEST(Depth2SpaceDeconv, PairsThatAreNoDeconvolutionStay) {
  {  // a non-zero bias, also one of small integers
    d2s_pair f(ZOR_NN_PADDING_SAME);
    float* b = reinterpret_cast<float*>(small_graph::out_tensor(f.b)->storage().data);
    // A single non-zero element is enough to keep the pair.
    b[3] = 0.5f;
    pass_runner<zor_nn_graph_transform_depth2space_deconv> run;
    EXPECT_EQ(ZOR_NN_OK, run(f));
    EXPECT_FALSE(run.changed);
  }
  {  // int32 codes 1 would read as tiny floats
    d2s_pair f(ZOR_NN_PADDING_SAME, ZOR_NN_DATA_UINT8, 8, 16, false);
    // The fixture is built without a bias so that port 2 can take this integer one.
    f.link(f.constant_of<int32_t>("ib", {1, 1, 1, 16}, ZOR_NN_DATA_INT32, zor_nn_quant(),
                                  std::vector<int32_t>(16, 1)),
           f.conv, 2);
    pass_runner<zor_nn_graph_transform_depth2space_deconv> run;
    EXPECT_EQ(ZOR_NN_OK, run(f));
    EXPECT_EQ(nullptr, f.deconv());
  }
  {  // a strided convolution, and an output that is not the block times the input
    d2s_pair strided(ZOR_NN_PADDING_SAME);
    strided.conv->prop_container().set_stride({1, 2, 2, 1});
    // Width 15 is no multiple of the convolution's 8, so no whole block size fits.
    d2s_pair narrow(ZOR_NN_PADDING_SAME, ZOR_NN_DATA_UINT8, 8, 15);
    for (d2s_pair* f : {&strided, &narrow}) {
      pass_runner<zor_nn_graph_transform_depth2space_deconv> run;
      // Neither graph is an error: the pass succeeds and the output still reads the depth-to-space
      // node.
      EXPECT_EQ(ZOR_NN_OK, run(*f));
      EXPECT_EQ(nullptr, f->deconv());
      EXPECT_EQ(f->d2s, small_graph::producer(f->out));
    }
  }
}

TEST(Depth2SpaceDeconv, FailuresAndSharedWeights) {
  {  // uneven custom padding
    d2s_pair f(ZOR_NN_PADDING_CUSTOM);
    zor_nn_padding p;
    p.type = ZOR_NN_PADDING_CUSTOM;
    // One pair per dimension, in the order N, H, W, C. The height has 1 before and 2 after, while
    // the width is even, so the height alone causes the refusal.
    p.custom.pads = {{0, 0}, {1, 2}, {1, 1}, {0, 0}};
    f.conv->prop_container().set_padding(p);
    pass_runner<zor_nn_graph_transform_depth2space_deconv> run;
    EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, run(f));
    EXPECT_EQ(nullptr, f.deconv());
  }
  {  // no bias
    // A missing bias is an error, whereas a non-zero one merely leaves the pair as it is.
    d2s_pair f(ZOR_NN_PADDING_SAME, ZOR_NN_DATA_UINT8, 8, 16, false);
    pass_runner<zor_nn_graph_transform_depth2space_deconv> run;
    EXPECT_EQ(ZOR_NN_ERR_INVALID, run(f));
  }
  {  // weights whose storage is shorter than their shape
    d2s_pair f(ZOR_NN_PADDING_SAME);
    // One byte short of the 288 that the shape needs. The pass must notice this before it reads
    // the weights or edits the graph, so the output still hangs on the depth-to-space node.
    small_graph::out_tensor(f.w)->storage().size -= 1;
    pass_runner<zor_nn_graph_transform_depth2space_deconv> run;
    EXPECT_EQ(ZOR_NN_ERR_INVALID, run(f));
    EXPECT_EQ(nullptr, f.deconv());
    EXPECT_EQ(f.d2s, small_graph::producer(f.out));
  }
  {  // weights shared with another convolution stay for it
    d2s_pair f(ZOR_NN_PADDING_SAME);
    // A second reader of the same weights, on port 1 like the first.
    zor_nn_node_base* other =
        f.op(ZOR_NN_OP_CONV2D, "other", {f.input("i2", {1, 8, 8, 2}), f.w}, {1, 8, 8, 16});
    zor_nn_tensor* W = small_graph::out_tensor(f.w);
    pass_runner<zor_nn_graph_transform_depth2space_deconv> run;
    ASSERT_EQ(ZOR_NN_OK, run(f));
    ASSERT_NE(nullptr, f.deconv());
    EXPECT_EQ(f.w, small_graph::producer(other, 1));
    EXPECT_EQ(W, small_graph::in_tensor(other, 1));
    // The converted pair's edge to the weights is cut, and the other convolution is the single
    // reader left.
    EXPECT_EQ(std::vector<zor_nn_node_base*>{other}, small_graph::children(f.w));
  }
}

// A depthwise convolution over `ci` input channels with weights (1, 3, 3, 8) stored in `order`.
struct multiplier_fixture : small_graph {
  zor_nn_node_base* w;
  zor_nn_node_base* dw;
  zor_nn_node_base* out;
  // The weights hold 72 bytes, so the values 1 to 72 from refill are all distinct and a moved byte
  // would show.
  multiplier_fixture(int ci, int multiplier, const zor_nn_tensor_layout& order) {
    w = constant("w", {1, 3, 3, 8});
    refill(w, order);
    dw = op(ZOR_NN_OP_DEPTHWISE_CONV2D, "dw",
            {input("in", {1, 8, 8, ci}), w, constant("b", {1, 1, 1, 8})}, {1, 8, 8, 8},
            ZOR_NN_DATA_UINT8, tf8(), 40);
    zor_nn_prop_container& p = dw->prop_container();
    p.set_channel_multiplier(multiplier);
    // Stride, padding and activation are set here so that the test can check that they reach the
    // new convolution.
    p.set_stride({1, 2, 2, 1});
    zor_nn_padding pad;
    pad.type = ZOR_NN_PADDING_SAME;
    p.set_padding(pad);
    p.set_dilation({1, 1, 1, 1});
    p.set_fused_activation(ZOR_NN_ACTIVATION_RELU6);
    out = output("out", dw);
  }
};

TEST(ChannelMultiplier, OneChannelDepthwiseBecomesAConvolution) {
  const zor_nn_tensor_layout cnwh{ZOR_NN_DIM_C, ZOR_NN_DIM_N, ZOR_NN_DIM_W, ZOR_NN_DIM_H};
  const zor_nn_tensor_layout cwhn{ZOR_NN_DIM_C, ZOR_NN_DIM_W, ZOR_NN_DIM_H, ZOR_NN_DIM_N};
  for (const zor_nn_tensor_layout& order : {cnwh, cwhn}) {
    multiplier_fixture f(1, 8, order);
    zor_nn_tensor* W = small_graph::out_tensor(f.w);
    // The pass changes this tensor in place, so its bytes and its layout must be copied
    // beforehand.
    const std::vector<uint8_t> bytes(W->storage().data, W->storage().data + W->storage().size);
    zor_nn_data_layout expected = W->storage().layout;
    for (zor_nn_layout_per_dim& r : expected) {
      // The xor swaps the indices 0 and 3, the places of N and C in a shape, and skips W and H,
      // which it would also exchange.
      if (r.dim_index == ZOR_NN_DIM_N || r.dim_index == ZOR_NN_DIM_C) r.dim_index ^= 3;  // N <-> C
    }
    pass_runner<zor_nn_graph_transform_channel_multiplier> run;
    ASSERT_EQ(ZOR_NN_OK, run(f));
    EXPECT_TRUE(run.changed);
    zor_nn_node_base* c = small_graph::producer(f.out);
    ASSERT_EQ(ZOR_NN_OP_CONV2D, c->op_type());
    EXPECT_EQ(40u, c->id());
    EXPECT_EQ("dw", c->name());
    EXPECT_EQ((zor_nn_dims_info{1, 2, 2, 1}), c->prop_container().stride());
    EXPECT_EQ(ZOR_NN_PADDING_SAME, c->prop_container().padding().type);
    EXPECT_EQ(ZOR_NN_ACTIVATION_RELU6, c->prop_container().fused_activation());
    // The same tensor object, not a copy.
    EXPECT_EQ(W, small_graph::in_tensor(c, 1));
    // One filter group of 8 channels becomes 8 filters of one channel. As one of the two extents
    // is 1, the stored bytes already have the right order and just their labels change.
    EXPECT_EQ((zor_nn_tensor_shape{8, 3, 3, 1}), W->shape());
    EXPECT_EQ(bytes,
              std::vector<uint8_t>(W->storage().data, W->storage().data + W->storage().size));
    // Each record keeps its extent; only N and C trade places, so W and H stay described.
    ASSERT_EQ(expected.size(), W->storage().layout.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(expected[i].dim_index, W->storage().layout[i].dim_index) << i;
      EXPECT_EQ(expected[i].valid_size, W->storage().layout[i].valid_size) << i;
      EXPECT_EQ(expected[i].stride, W->storage().layout[i].stride) << i;
    }
    EXPECT_TRUE(f.ops(ZOR_NN_OP_DEPTHWISE_CONV2D).empty());
  }
}

TEST(ChannelMultiplier, OtherDepthwiseConvolutionsStay) {
  const zor_nn_tensor_layout cnwh{ZOR_NN_DIM_C, ZOR_NN_DIM_N, ZOR_NN_DIM_W, ZOR_NN_DIM_H};
  // Three input channels with multiplier 8, then one input channel with multiplier 1: each row
  // breaks one of the two conditions for the rewrite.
  const struct { int ci, multiplier; } rows[] = {{3, 8}, {1, 1}};
  for (const auto& r : rows) {
    multiplier_fixture f(r.ci, r.multiplier, cnwh);
    pass_runner<zor_nn_graph_transform_channel_multiplier> run;
    EXPECT_EQ(ZOR_NN_OK, run(f));
    EXPECT_FALSE(run.changed);
    EXPECT_EQ(f.dw, small_graph::producer(f.out));
  }
}

}  // namespace
