/*
 * Takes pooling and depthwise convolution from a one-operation graph through lowering, sizing and
 * placement to the bytes written into the network buffer. Pooling is checked through its weight
 * scale and through the address symbol of a constant input, depthwise convolution through the
 * position of each filter byte. The order of calls matters, because generate_data() writes to
 * addresses that the placement calls have set. The hardware description is process-wide, so it is
 * set before any target is lowered.
 */
#include <gtest/gtest.h>

#include <vector>

#include "npu_hw.h"
#include "npu_section_status.h"
#include "target_fixture.h"
#include "zor_nn_status.h"
#include "zor_nn_target_depthwise_conv.h"
#include "zor_nn_target_pool.h"

namespace {

struct pool_case {
  small_graph s;
  fake_internal internal;
  perf_fixture perf;
  zor_nn_node_base* node;
  // Gives a 3 x 3 window at stride 1 with SAME padding, so the 16 x 16 size is kept. A source
  // node, when passed, replaces the usual graph input.
  pool_case(zor_nn_op_type op, zor_nn_node_base* source = nullptr) {
    npu_hw::init(NPU_VERSION_1_1, false);
    zor_nn_node_base* in = source != nullptr ? source : s.input("in", {1, 16, 16, 32});
    node = s.op(op, "pool", {in}, {1, 16, 16, 32});
    zor_nn_padding same;
    same.type = ZOR_NN_PADDING_SAME;
    node->prop_container().set_stride({1, 1, 1, 1});
    node->prop_container().set_pooling({1, 3, 3, 1});
    node->prop_container().set_padding(same);
    // Padded places count in the divisor, so the average divides by 9 at the borders too.
    node->prop_container().set_include_padding(true);
    s.output("out", node);
  }
};

TEST(TargetPool, AverageWeightsCarryTheWindowAreaMaxPoolReservesNothing) {
  for (zor_nn_op_type op : {ZOR_NN_OP_AVGPOOL, ZOR_NN_OP_MAXPOOL}) {
    pool_case c(op);
    zor_nn_target_pool t(c.perf.model, *c.node, c.internal);
    ASSERT_EQ(ZOR_NN_OK, t.process()) << op;
    npu_tensor_descriptor w;
    ASSERT_EQ(NPU_SECTION_OK, t.get_kernel()->get_data_tensor_info(NPU_DATA_WEIGHT, w));
    // The average is a sum of taps with stored weight 1, scaled by 1/9 through the weight's delta.
    // Max pooling has nothing to divide and keeps a delta of 1.
    EXPECT_NEAR(op == ZOR_NN_OP_AVGPOOL ? 1.0 / 9.0 : 1.0, w.delta, 1e-7);
    unsigned int st = 9, dy = 0;
    ASSERT_EQ(ZOR_NN_OK, t.get_data_size(st, dy));
    EXPECT_GT(dy, 0u);
    if (op == ZOR_NN_OP_MAXPOOL) {
      // st is a size in bytes, compared with ZOR_NN_OK as zero. The loop moves on because there
      // are no static bytes to place or generate.
      EXPECT_EQ(ZOR_NN_OK, st);
      continue;
    }
    ASSERT_GT(st, 0u);
    // The 0xEE filling differs from both values expected below, so the 1 and the 0 must have been
    // written by generate_data().
    std::vector<uint8_t> network(st, 0xEE);
    t.set_data_offset(0, 0);
    ASSERT_EQ(ZOR_NN_OK, t.set_static_base_addr(network.data()));
    EXPECT_EQ(ZOR_NN_OK, t.generate_data());
    EXPECT_EQ(1, network[0]);
    EXPECT_EQ(0, network[1]);
  }
}

TEST(TargetPool, ConstantInputTravelsAsAConvertedCopy) {
  small_graph probe;
  pool_case c(ZOR_NN_OP_MAXPOOL, nullptr);
  zor_nn_node_base* constant = c.s.constant("k", {1, 16, 16, 32});
  zor_nn_node_base* p = c.s.op(ZOR_NN_OP_MAXPOOL, "cpool", {constant}, {1, 16, 16, 32});
  p->prop_container().set_stride({1, 1, 1, 1});
  p->prop_container().set_pooling({1, 3, 3, 1});
  zor_nn_padding same;
  same.type = ZOR_NN_PADDING_SAME;
  p->prop_container().set_padding(same);
  c.s.output("out2", p);
  zor_nn_target_pool t(c.perf.model, *p, c.internal);
  ASSERT_EQ(ZOR_NN_OK, t.process());
  unsigned int st = 0, dy = 0;
  ASSERT_EQ(ZOR_NN_OK, t.get_data_size(st, dy));
  // Max pooling needs no static bytes for weights, as the test above shows, so these 16 x 16 x 32
  // = 8192 bytes are the room for the copied input.
  EXPECT_GE(st, 16u * 16 * 32);
  std::vector<uint8_t> network(st);
  t.set_data_offset(0, 0);
  ASSERT_EQ(ZOR_NN_OK, t.set_static_base_addr(network.data()));
  npu_mem_info in;
  t.get_kernel()->get_data_mem_info(NPU_DATA_INPUT, in);
  // The number after the plus sign is the offset in the buffer; the copy sits at its start.
  EXPECT_EQ("$_4294967295+0", in.addr_symbol);
  uint8_t intermediate[4];
  t.set_data_offset(0, 0);
  ASSERT_EQ(ZOR_NN_OK, t.set_dynamic_base_addr(intermediate, 0, 2));
  t.get_kernel()->get_data_mem_info(NPU_DATA_INPUT, in);
  EXPECT_EQ("$_4294967295+0", in.addr_symbol) << "the input side stays on the copy";
  EXPECT_EQ(ZOR_NN_OK, t.generate_data());
}

TEST(TargetPool, WindowOrStrideBelowOneIsRefused) {
  for (const zor_nn_dims_info& stride :
       {zor_nn_dims_info{1, 0, 1, 1}, zor_nn_dims_info{1, 1, 1, 1}}) {
    pool_case c(ZOR_NN_OP_AVGPOOL);
    c.node->prop_container().set_stride(stride);
    // The first round is refused for its height stride of 0. The second has valid strides, so the
    // window width of 0 is what fails.
    if (stride[1] == 1) c.node->prop_container().set_pooling({1, 3, 0, 1});
    zor_nn_target_pool t(c.perf.model, *c.node, c.internal);
    EXPECT_EQ(ZOR_NN_ERR_INVALID, t.process());
  }
}

// in -> 3x3 depthwise convolution (SAME) -> out over `channels` channels; without filter data
// the weights are zeros.
struct depthwise_case {
  small_graph s;
  fake_internal internal;
  perf_fixture perf;
  zor_nn_node_base* weights;
  zor_nn_node_base* node;
  depthwise_case(int channels, const std::vector<uint8_t>& filters = {}, bool bias = true) {
    const zor_nn_quant bias_q(ZOR_NN_QUANT_TF32, -1000.0f, 1000.0f, true, false);
    zor_nn_node_base* in = s.input("in", {1, 16, 16, channels});
    // One 3 x 3 filter per channel, with the channel as the outermost dimension: tap (h, x) of
    // filter f is byte f * 9 + h * 3 + x.
    weights =
        s.constant("w", {channels, 3, 3, 1}, ZOR_NN_DATA_UINT8, small_graph::tf8(-1, 1), filters);
    zor_nn_node_base* b =
        bias ? s.constant("b", {1, 1, 1, channels}, ZOR_NN_DATA_INT32, bias_q) : nullptr;
    // Without a bias the third input is passed as null and not left out.
    node = s.op(ZOR_NN_OP_DEPTHWISE_CONV2D, "dw", {in, weights, b}, {1, 16, 16, channels});
    zor_nn_padding same;
    same.type = ZOR_NN_PADDING_SAME;
    node->prop_container().set_stride({1, 1, 1, 1});
    node->prop_container().set_padding(same);
    s.output("out", node);
  }
};

TEST(TargetDepthwise, LowersAndPlacesItsBiasFirst) {
  // Unlike pool_case, depthwise_case does not set the hardware description, so the test has to.
  npu_hw::init(NPU_VERSION_1_1, false);
  depthwise_case c(32);
  zor_nn_target_depthwise_conv t(c.perf.model, *c.node, c.internal);
  std::vector<uint8_t> network;
  ASSERT_TRUE(process_and_place(t, network));
  npu_mem_info bias;
  t.get_kernel()->get_data_mem_info(NPU_DATA_BIAS, bias);
  // Offset 0 is the start of the static area, so the weights come after the bias.
  EXPECT_EQ("$_4294967295+0", bias.addr_symbol);

  // Without a bias nothing is chosen.
  depthwise_case c2(32, {}, false);
  zor_nn_target_depthwise_conv t2(c2.perf.model, *c2.node, c2.internal);
  EXPECT_EQ(ZOR_NN_ERR_INVALID, t2.process());
  EXPECT_EQ(nullptr, t2.get_kernel());
}

TEST(TargetDepthwise, FiltersLandInTheKernelsGroupsInTheNetworkBuffer) {
  // 40 filters: the kernel's groups leave filter places past the last one, which get the fill.
  std::vector<uint8_t> filters(40 * 9);
  // Neighbouring bytes differ by 7 modulo 256, so a shifted or swapped tap shows up. Tap (0, 1) of
  // filter 1 is byte 10 and holds 71.
  for (size_t i = 0; i < filters.size(); ++i) filters[i] = static_cast<uint8_t>(i * 7 + 1);
  for (npu_version version : {NPU_VERSION_1_1, NPU_VERSION_2_0}) {
    npu_hw::init(version, false);
    depthwise_case c(40, filters);
    zor_nn_target_depthwise_conv t(c.perf.model, *c.node, c.internal);
    std::vector<uint8_t> network;
    ASSERT_TRUE(process_and_place(t, network));
    ASSERT_EQ(ZOR_NN_OK, t.generate_data());

    npu_data_layout_descriptor layout;
    ASSERT_EQ(NPU_SECTION_OK, t.get_kernel()->get_data_layout(NPU_DATA_WEIGHT, layout));
    ASSERT_EQ(4, layout.num_dims);
    // The innermost record is the number of filters interleaved in a group and the outermost the
    // number of groups; both depend on the kernel chosen.
    const uint32_t group = layout.dims[0].size, groups = layout.dims[3].size;
    ASSERT_GE(group * groups, 40u);
    npu_mem_info where;
    t.get_kernel()->get_data_mem_info(NPU_DATA_WEIGHT, where);
    const size_t at = std::stoul(where.addr_symbol.substr(where.addr_symbol.find('+') + 1));
    // Checked before the loops so that no index below can run past the buffer.
    ASSERT_LE(at + group * 9 * groups, network.size());
    // The negated offset of the weight quantisation, cut to a byte: an offset of -128 gives a fill
    // of 128.
    const uint8_t fill =
        static_cast<uint8_t>(-small_graph::out_tensor(c.weights)->quantization().tf.offset);
    for (uint32_t g = 0; g < groups; ++g)
      for (uint32_t h = 0; h < 3; ++h)
        for (uint32_t x = 0; x < 3; ++x)
          for (uint32_t n = 0; n < group; ++n) {
            // The filter index runs fastest, then column, row and group. With groups of 32, filter
            // 35 is place 3 of group 1, and its first tap lies 3 + 32 * 9 = 291 bytes after the
            // start.
            const uint32_t f = g * group + n;
            const uint8_t want = f < 40 ? filters[f * 9 + h * 3 + x] : fill;
            ASSERT_EQ(want, network[at + n + group * (x + 3 * (h + 3 * g))])
                << version << " filter " << f << " tap " << h << "," << x;
          }
  }
  // The loop ends on version 2.0, so the shared description is put back for the tests that follow.
  npu_hw::init(NPU_VERSION_1_1, false);
}

}  // namespace
