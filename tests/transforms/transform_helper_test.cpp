/*
 * Checks the helper that inserts 1x1 max pools, constants and 1x1 convolutions into a graph. The
 * tests call it directly on small graphs and then follow producers, children and tensors to see
 * which edges moved. For the convolution they also read the generated weights back and compare the
 * positions of the ones with positions worked out by hand. Refused calls are checked for what they
 * leave behind, since some leave the graph as it was and one leaves an unconnected constant.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "small_graph.h"
#include "zor_nn_graph_transform_helper.h"
#include "zor_nn_status.h"

namespace {

zor_nn_port_base* out0(zor_nn_node_base* n) { return n->get_port(ZOR_NN_PORT_OUTPUT, 0); }

// Element positions holding a one in the convolution's weights.
template <typename T>
std::vector<int> ones_of(zor_nn_node_base* conv) {
  // Input 1 is the weights port; input 2, used further down, is the bias.
  zor_nn_tensor* w = small_graph::in_tensor(conv, 1);
  const zor_nn_data_storage& s = w->storage();
  std::vector<int> at;
  // The storage size is in bytes, so it is divided by the element size and the positions returned
  // count elements.
  for (uint32_t i = 0; i < s.size / sizeof(T); ++i) {
    T v;
    // Copying the bytes avoids reading a float through a pointer that may not be aligned for it.
    std::memcpy(&v, s.data + s.offset + i * sizeof(T), sizeof(T));
    // Anything that is not a one must be an exact zero, so the returned positions describe the
    // whole weight array.
    if (v == T(1))
      at.push_back(static_cast<int>(i));
    else
      EXPECT_EQ(T(0), v);
  }
  return at;
}

}  // namespace

TEST(TransformHelper, MaxPoolAfterAPortTakesEveryConsumerAndBeforeAPortOnlyThatOne) {
  small_graph f;
  zor_nn_graph_transform_helper h(*zor_nn_factory::get());
  zor_nn_node_base* in = f.input("in", {1, 3, 3, 8}, ZOR_NN_DATA_UINT8, small_graph::tf8(0, 2));
  std::vector<zor_nn_node_base*> users;
  for (const char* n : {"a", "b", "c"})
    users.push_back(f.op(ZOR_NN_OP_RELU, n, {in}, {1, 3, 3, 8}));
  // Inserting after the output port moves all three consumers to the new pool at once.
  ASSERT_EQ(ZOR_NN_OK, h.insert_1x1_maxpool_after(*f.g, *out0(in)));
  ASSERT_EQ(1u, f.ops(ZOR_NN_OP_MAXPOOL).size());
  zor_nn_node_base* pool = f.ops(ZOR_NN_OP_MAXPOOL)[0];
  zor_nn_tensor* pt = f.out_tensor(pool);
  EXPECT_EQ("MaxPool", pt->name());
  EXPECT_EQ(f.out_tensor(in)->shape(), pt->shape());
  EXPECT_FLOAT_EQ(2.0f, pt->quantization().max);
  EXPECT_EQ(0xFFFFFFFFu, pool->id());
  EXPECT_EQ(ZOR_NN_PADDING_SAME, pool->prop_container().padding().type);
  EXPECT_EQ((zor_nn_dims_info{1, 1, 1, 1}), pool->prop_container().pooling());
  for (zor_nn_node_base* u : users) {
    EXPECT_EQ(pool, f.producer(u));
    EXPECT_EQ(pt, f.in_tensor(u, 0));
  }
  // The input now feeds the pool alone; none of the old edges remain beside it.
  EXPECT_EQ(std::vector<zor_nn_node_base*>{pool}, f.children(in));

  // No consumers: the port only feeds the new pool.
  zor_nn_node_base* lone = f.op(ZOR_NN_OP_RELU, "lone", {in}, {1, 3, 3, 8});
  ASSERT_EQ(ZOR_NN_OK, h.insert_1x1_maxpool_after(*f.g, *out0(lone)));
  // With no consumer to move, the pool must still be connected, otherwise it would hang loose in
  // the graph.
  EXPECT_EQ(1u, lone->children().size());

  // Before one input port: only that consumer moves.
  zor_nn_node_base* b = users[1];
  // b already reads from the first pool, so the second one goes between that pool and b, and the
  // sibling users[0] keeps its producer.
  ASSERT_EQ(ZOR_NN_OK, h.insert_1x1_maxpool(*f.g, *b->get_port(ZOR_NN_PORT_INPUT, 0)));
  zor_nn_node_base* p2 = f.producer(b);
  EXPECT_EQ(ZOR_NN_OP_MAXPOOL, p2->op_type());
  EXPECT_EQ(pool, f.producer(p2));
  EXPECT_EQ(f.out_tensor(p2), f.in_tensor(b, 0));
  EXPECT_EQ(pool, f.producer(users[0]));
  // This port has no partner, so there is no edge to put a pool on and the call is refused.
  zor_nn_port_base free_in(ZOR_NN_PORT_INPUT, b);
  EXPECT_EQ(ZOR_NN_ERR_INVALID, h.insert_1x1_maxpool(*f.g, free_in));
}

TEST(TransformHelper, ConstantsCheckTheirKindTypeAndShape) {
  small_graph f;
  zor_nn_graph_transform_helper h(*zor_nn_factory::get());
  zor_nn_node_base* in = f.input("in", {1, 1, 1, 8});
  zor_nn_node_base* conv = f.op(ZOR_NN_OP_CONV2D, "conv", {in}, {1, 1, 1, 8});
  zor_nn_tensor_shape shape{8, 1, 1, 8};
  // Port 3 is neither weights nor bias. The refusal comes before a node is created, as the count
  // of zero shows.
  EXPECT_EQ(ZOR_NN_ERR_INVALID, h.create_const_node(*f.g, *conv, shape, 3));
  EXPECT_EQ(0u, f.live(ZOR_NN_NODE_CONSTANT_DATA));
  struct row {
    zor_nn_tensor_shape shape;
    // In order: an empty shape, a zero dimension, three dimensions instead of four, and 65536 x
    // 65536 = 2^32 elements, one more than a 32-bit count can hold. Only the last row is accepted,
    // so the weights examined below come from it.
    int status;
  } rows[] = {{{}, ZOR_NN_ERR_INVALID},
              {{8, 0, 1, 8}, ZOR_NN_ERR_INVALID},
              {{8, 1, 1}, ZOR_NN_ERR_INVALID},
              {{65536, 65536, 1, 1}, ZOR_NN_ERR_INVALID},
              {{8, 1, 1, 8}, ZOR_NN_OK}};
  for (row& r : rows) EXPECT_EQ(r.status, h.create_const_node(*f.g, *conv, r.shape, 1));
  zor_nn_tensor* w = f.in_tensor(conv, 1);
  ASSERT_NE(nullptr, w);
  EXPECT_EQ("Weights", w->name());
  // 8 x 1 x 1 x 8 elements of one byte each.
  EXPECT_EQ(64u, w->storage().size);
  EXPECT_EQ(ZOR_NN_QUANT_TF8, w->quantization().type);
  EXPECT_FALSE(w->quantization().is_signed);
  EXPECT_FLOAT_EQ(1.0f, w->quantization().tf.scale);
  ASSERT_EQ(4u, w->storage().layout.size());
  EXPECT_EQ(static_cast<uint32_t>(ZOR_NN_DIM_C), w->storage().layout[0].dim_index);
  zor_nn_tensor_shape bias{8, 1, 1, 1};
  // The same call makes a bias when given port 2, and its storage layout then starts with N where
  // the weights start with C.
  ASSERT_EQ(ZOR_NN_OK, h.create_const_node(*f.g, *conv, bias, 2));
  EXPECT_EQ(static_cast<uint32_t>(ZOR_NN_DIM_N),
            f.in_tensor(conv, 2)->storage().layout[0].dim_index);

  // 32-bit signed output: unsupported, an unconnected constant stays behind.
  zor_nn_node_base* wide = f.op(ZOR_NN_OP_CONV2D, "wide", {in}, {1, 1, 1, 8}, ZOR_NN_DATA_INT32);
  // Constants made earlier in this test are still in the graph, so the leftover is measured
  // against this count.
  const size_t before = f.live(ZOR_NN_NODE_CONSTANT_DATA);
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, h.create_const_node(*f.g, *wide, shape, 1));
  EXPECT_EQ(before + 1, f.live(ZOR_NN_NODE_CONSTANT_DATA));
  EXPECT_EQ(0, wide->get_port(ZOR_NN_PORT_INPUT, 1)->pair_count());
}

TEST(TransformHelper, WeightsPlaceGroupsOnThirtyTwoChannelBoundaries) {
  small_graph f;
  zor_nn_graph_transform_helper h(*zor_nn_factory::get());
  zor_nn_node_base* in = f.input("in", {1, 2, 2, 8});
  zor_nn_node_base* user = f.op(ZOR_NN_OP_RELU, "user", {in}, {1, 2, 2, 8});
  // The last number of a group is its channel count; here one group covers all 8 channels.
  std::vector<std::vector<int>> identity{{0, 0, 0, 8}};
  ASSERT_EQ(ZOR_NN_OK, h.insert_1x1_conv2d(*f.g, *in, nullptr, identity, 8, 8));
  zor_nn_node_base* conv = f.ops(ZOR_NN_OP_CONV2D)[0];
  EXPECT_EQ(conv, f.producer(user));
  EXPECT_EQ(in, f.producer(conv));
  EXPECT_EQ((zor_nn_tensor_shape{1, 2, 2, 8}), f.out_tensor(conv)->shape());
  EXPECT_EQ("Conv2D", f.out_tensor(conv)->name());
  // Weights are stored output by output with 8 inputs each, so output o reading input o sits at o
  // * 8 + o = 9 * o.
  EXPECT_EQ((std::vector<int>{0, 9, 18, 27, 36, 45, 54, 63}), ones_of<uint8_t>(conv));

  // 16 + 16 of 48 input channels in float: the second group starts at input channel 32.
  zor_nn_node_base* fin = f.input("fin", {1, 1, 1, 48}, ZOR_NN_DATA_FLOAT32, zor_nn_quant());
  std::vector<zor_nn_port_base*> none;
  // Two groups of 16 outputs. The first fills input channels 0 to 15, and the second skips ahead
  // to 32, so channels 16 to 31 are read by nothing.
  std::vector<std::vector<int>> two{{0, 0, 0, 16}, {0, 0, 0, 16}};
  ASSERT_EQ(ZOR_NN_OK, h.insert_1x1_conv2d(*f.g, *fin, none, two, 32, 48));
  zor_nn_node_base* fconv = f.ops(ZOR_NN_OP_CONV2D)[1];
  EXPECT_EQ(fin, f.producer(fconv));  // connected though no consumer moved
  std::vector<int> expect;
  for (int o = 0; o < 16; ++o) expect.push_back(o * 49);
  // Output 16 + o reads input 32 + o, which is (16 + o) * 48 + 32 + o = 800 + 49 * o. The
  // expression gives the same: 16 * 49 + 16 = 800.
  for (int o = 0; o < 16; ++o) expect.push_back(16 * 49 + 16 + o * 49);
  EXPECT_EQ(expect, ones_of<float>(fconv));
  EXPECT_EQ(32 * 48, static_cast<int>(f.in_tensor(fconv, 1)->storage().size / 4));
  EXPECT_EQ(32u * 4, f.in_tensor(fconv, 2)->storage().size);

  // Refused before anything is written: a short group, a write past the end.
  std::vector<uint8_t> before(f.in_tensor(fconv, 1)->storage().data,
                              f.in_tensor(fconv, 1)->storage().data + 32 * 48 * 4);
  std::vector<std::vector<int>> short_group{{0, 0, 16}};
  // 33 channels would need a 33rd output, but the weights hold only 32.
  std::vector<std::vector<int>> too_many{{0, 0, 0, 33}};
  EXPECT_EQ(ZOR_NN_ERR_INVALID, h.generate_weights_data(*fconv, short_group));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, h.generate_weights_data(*fconv, too_many));
  // Comparing all the bytes shows that the groups are checked before the first write, so a refused
  // call leaves the earlier weights intact.
  EXPECT_EQ(0, std::memcmp(before.data(), f.in_tensor(fconv, 1)->storage().data, before.size()));
}
