#include <gtest/gtest.h>

#include <climits>

#include "small_graph.h"
#include "zor_nn_target_conv2d.h"
#include "zor_nn_target_pool.h"

namespace {

// A convolution with weights (no, k, k, ni) reading `source`, stride x as given.
struct conv_case {
  small_graph sg;
  zor_nn_node_base* conv = nullptr;

  zor_nn_node_base* make(zor_nn_node_base* source, int no, int k, int ni, int stride_x,
                         int out_w = 16, zor_nn_op_type op = ZOR_NN_OP_CONV2D) {
    zor_nn_node_base* w = sg.constant("w", {no, k, k, ni});
    conv = sg.op(op, "conv", {source, w}, {1, 16, out_w, no});
    conv->prop_container().set_stride({1, 1, stride_x, 1});
    return conv;
  }
};

TEST(TxtnPredicate, FewChannelConvolutionOnAGraphInput) {
  struct row {
    int no, k, ni, stride_x;
    bool expected;
  } rows[] = {
      {32, 3, 3, 2, true},    // footprint 3*3*3*1*64 = 1728 bytes
      {32, 3, 16, 2, false},  // too many input channels
      {32, 3, 15, 3, true},
      {32, 3, 3, 4, false},   // horizontal stride too wide
      {64, 7, 15, 1, false},  // 7*7*15*2*64 = 94080 bytes of weights do not fit TCM 2
      {32, 8, 8, 1, true},    // 8*8*8*1*64 = 32768 bytes: exactly TCM 2
      {33, 8, 8, 1, false},   // the output channels round up to two blocks of 32
      // Products beyond int: with 32-bit arithmetic this footprint would wrap below the limit.
      {INT_MAX, 1, 3, 1, false},
  };
  for (const row& r : rows) {
    conv_case c;
    zor_nn_node_base* in = c.sg.input("in", {1, 16, 16, r.ni});
    c.make(in, r.no, r.k, r.ni, r.stride_x);
    EXPECT_EQ(zor_nn_target_conv2d::will_use_txtn_kernel(*c.conv), r.expected)
        << r.no << " " << r.k << " " << r.ni << " " << r.stride_x;
  }
}

TEST(TxtnPredicate, RefusesOtherNodesAndIncompleteTensors) {
  {  // the producer is an operation, not a graph input
    conv_case c;
    zor_nn_node_base* in = c.sg.input("in", {1, 16, 16, 3});
    zor_nn_node_base* pool = c.sg.op(ZOR_NN_OP_MAXPOOL, "pool", {in}, {1, 16, 16, 3});
    c.make(pool, 32, 3, 3, 1);
    EXPECT_FALSE(zor_nn_target_conv2d::will_use_txtn_kernel(*c.conv));
  }
  {  // a fully connected layer qualifies like a convolution; a depthwise one never does
    conv_case fc, dw;
    fc.make(fc.sg.input("in", {1, 16, 16, 3}), 32, 1, 3, 1, 16, ZOR_NN_OP_FULLY_CONNECTED);
    dw.make(dw.sg.input("in", {1, 16, 16, 3}), 1, 3, 3, 1, 16, ZOR_NN_OP_DEPTHWISE_CONV2D);
    EXPECT_TRUE(zor_nn_target_conv2d::will_use_txtn_kernel(*fc.conv));
    EXPECT_FALSE(zor_nn_target_conv2d::will_use_txtn_kernel(*dw.conv));
  }
  {  // weights missing, weights of three dimensions
    small_graph sg;
    zor_nn_node_base* in = sg.input("in", {1, 16, 16, 3});
    zor_nn_node_base* bare = sg.op(ZOR_NN_OP_CONV2D, "bare", {in}, {1, 16, 16, 32});
    bare->prop_container().set_stride({1, 1, 1, 1});
    EXPECT_FALSE(zor_nn_target_conv2d::will_use_txtn_kernel(*bare));
    zor_nn_node_base* w3 = sg.constant("w3", {32, 3, 3});
    zor_nn_node_base* flat = sg.op(ZOR_NN_OP_CONV2D, "flat", {in, w3}, {1, 16, 16, 32});
    flat->prop_container().set_stride({1, 1, 1, 1});
    EXPECT_FALSE(zor_nn_target_conv2d::will_use_txtn_kernel(*flat));
  }
}

TEST(TxtnPredicate, SharedInputMustLeaveRoomInTcm0) {
  // Two consumers: ceil(out_w / 32) * 1024 + no * 4 must fit the 32768 bytes of TCM 0.
  struct row {
    int out_w;
    bool expected;
  } rows[] = {{992, true}, {1024, false}};
  for (const row& r : rows) {
    conv_case c;
    zor_nn_node_base* in = c.sg.input("in", {1, 16, r.out_w, 3});
    c.make(in, 32, 3, 3, 1, r.out_w);
    c.sg.op(ZOR_NN_OP_MAXPOOL, "other", {in}, {1, 16, r.out_w, 3});
    EXPECT_TRUE(zor_nn_target_conv2d::parent_has_multiple_consumer(*c.conv));
    EXPECT_EQ(zor_nn_target_conv2d::will_use_txtn_kernel(*c.conv), r.expected) << r.out_w;
  }
}

TEST(TxtnPredicate, ParentWithMultipleConsumer) {
  small_graph sg;
  zor_nn_node_base* in = sg.input("in", {1, 4, 4, 3});
  zor_nn_node_base* a = sg.op(ZOR_NN_OP_RELU, "a", {in}, {1, 4, 4, 3});
  EXPECT_FALSE(zor_nn_target_conv2d::parent_has_multiple_consumer(*a));
  zor_nn_node_base* b = sg.op(ZOR_NN_OP_RELU, "b", {in}, {1, 4, 4, 3});
  EXPECT_TRUE(zor_nn_target_conv2d::parent_has_multiple_consumer(*a));
  EXPECT_TRUE(zor_nn_target_conv2d::parent_has_multiple_consumer(*b));
  zor_nn_node_base* lone = sg.op(ZOR_NN_OP_RELU, "lone", {}, {1, 4, 4, 3});
  EXPECT_FALSE(zor_nn_target_conv2d::parent_has_multiple_consumer(*lone));
}

TEST(GlobalPoolPredicate, WindowAgainstTcm1) {
  struct row {
    int w, h;
    bool expected;
  } rows[] = {
      {32, 63, true},
      {32, 64, false},  // 65536 bytes are not below the 65536 of TCM 1
      {1, 1, true},
      {64, 64, false},
      {65536, 65536, false},  // 2^37 bytes: wraps to 0 in 32-bit arithmetic
      // A model file's window: 2^62 elements times 32 bytes overflow even 64 bits.
      {INT_MIN, INT_MIN, false},
      {INT_MAX, INT_MAX, false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(zor_nn_target_pool::supports_global_pool(r.w, r.h), r.expected) << r.w << "x" << r.h;
  }
}

}  // namespace
