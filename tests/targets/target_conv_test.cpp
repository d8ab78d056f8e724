/*
 * Checks how one 3x3 convolution is lowered to a hardware kernel: which kernel family is picked,
 * where bias and weights are placed, and which geometry is refused. Each test builds a fresh
 * conv_case graph, adjusts properties if needed, then gives the node and internal state to a
 * target and calls process(). Placement then runs in a fixed order, since the buffer is sized from
 * the reported static size: data size, offset, base address, data generation.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conv/npu_kernel_conv_loopb_tnti.h"
#include "conv/npu_kernel_conv_loopc_tnti_kxky.h"
#include "conv/npu_kernel_conv_loopc_txtn.h"
#include "conv/npu_kernel_conv_loopc_txtn_xtiling.h"
#include "npu_hw.h"
#include "npu_section_status.h"
#include "target_fixture.h"
#include "zor_nn_status.h"
#include "zor_nn_target_conv2d.h"

namespace {

const zor_nn_quant kBiasQuant(ZOR_NN_QUANT_TF32, -1000.0f, 1000.0f, true, false);

// in (or a pool) -> conv 3x3 stride sx -> out
struct conv_case {
  small_graph s;
  fake_internal internal;
  perf_fixture perf;
  zor_nn_node_base* in;
  zor_nn_node_base* conv;
  conv_case(int ni, int no, int sx = 1, int consumers = 1, int size = 16) {
    npu_hw::init(NPU_VERSION_1_1, false);
    in = s.input("in", {1, size, size, ni});
    zor_nn_node_base* w =
        s.constant("w", {no, 3, 3, ni}, ZOR_NN_DATA_UINT8, small_graph::tf8(-1, 1));
    zor_nn_node_base* b = s.constant("b", {1, 1, 1, no}, ZOR_NN_DATA_INT32, kBiasQuant);
    // SAME padding gives the input size divided by the stride, rounded up: 16 at stride 2 is (16 -
    // 1) / 2 + 1 = 8. An sx of 0 would divide by zero here, so a zero stride has to be set on the
    // node after construction.
    const int out = (size - 1) / sx + 1;
    conv = s.op(ZOR_NN_OP_CONV2D, "conv", {in, w, b}, {1, out, out, no}, ZOR_NN_DATA_UINT8,
                small_graph::tf8(0, 6));
    zor_nn_padding same;
    same.type = ZOR_NN_PADDING_SAME;
    conv->prop_container().set_stride({1, sx, sx, 1});
    conv->prop_container().set_padding(same);
    // Counting from 1 makes the convolution the first consumer: 1 adds nothing, 2 adds one max
    // pool that also reads `in`.
    for (int i = 1; i < consumers; ++i) {
      s.op(ZOR_NN_OP_MAXPOOL, "other" + std::to_string(i), {in}, {1, size, size, ni});
    }
    s.output("out", conv);
  }
};

TEST(TargetConv2d, ConvolutionFamiliesByPropertyAndProducer) {
  struct {
    unsigned int families;
    int ni, consumers, size;
    const char* expected;
  } cases[] = {
      {0, 3, 1, 16, "tnti"},  {1, 3, 1, 16, "txtn"}, {2, 3, 1, 224, "txtn_xtiling"},
      {2, 3, 2, 16, "tnti"},   // x tiling alone under a shared input: the tnti pair instead
      {3, 16, 1, 16, "tnti"},  // too many channels for txtn
  };
  for (const auto& k : cases) {
    conv_case c(k.ni, 32, 1, k.consumers, k.size);
    c.internal.props[ZOR_NN_COMPILE_CONV_KERNELS] = k.families;
    zor_nn_target_conv2d t(c.perf.model, *c.conv, c.internal);
    ASSERT_EQ(ZOR_NN_OK, t.process()) << k.families;
    npu_kernel* kernel = t.get_kernel();
    std::string family = "tnti";
    // The xtiling type is tried first, so an object that is also a txtn kernel still gets the
    // narrower name. A kernel matching neither cast keeps the default, tnti.
    if (dynamic_cast<npu_kernel_conv_loopc_txtn_xtiling*>(kernel) != nullptr) {
      family = "txtn_xtiling";
    } else if (dynamic_cast<npu_kernel_conv_loopc_txtn*>(kernel) != nullptr) {
      family = "txtn";
    }
    EXPECT_EQ(k.expected, family) << k.families << " " << k.consumers;
    EXPECT_GT(t.get_candidate_count(), 0u);
    unsigned int st = 0, dy = 0;
    ASSERT_EQ(ZOR_NN_OK, t.get_data_size(st, dy));
    EXPECT_EQ(0u, st % 256);
    EXPECT_GT(st, 0u);
  }
}

TEST(TargetConv2d, HardwareTensorsAndTheirPlacement) {
  conv_case c(16, 32);
  zor_nn_target_conv2d t(c.perf.model, *c.conv, c.internal);
  ASSERT_EQ(ZOR_NN_OK, t.process());
  unsigned int st = 0, dy = 0;
  ASSERT_EQ(ZOR_NN_OK, t.get_data_size(st, dy));
  std::vector<uint8_t> network(st);
  t.set_data_offset(0, 0);
  ASSERT_EQ(ZOR_NN_OK, t.set_static_base_addr(network.data()));
  npu_mem_info bias, weights;
  t.get_kernel()->get_data_mem_info(NPU_DATA_BIAS, bias);
  t.get_kernel()->get_data_mem_info(NPU_DATA_WEIGHT, weights);
  EXPECT_EQ("$_4294967295+0", bias.addr_symbol);
  // The static offset was set to 0, so an address above 0 means the weights do not start the
  // block.
  EXPECT_EQ(0u, weights.addr % 256);
  EXPECT_GT(weights.addr, 0u);
  EXPECT_EQ(ZOR_NN_OK, t.generate_data());
}

TEST(TargetConv2d, GeometryTheKernelsCannotTake) {
  struct {
    const char* what;
    zor_nn_dims_info stride;
    zor_nn_dims_info dilation;
    unsigned int status;
  } cases[] = {
      {"stride 0", {1, 0, 1, 1}, {1, 1, 1, 1}, ZOR_NN_ERR_INVALID},
      {"dilation 2", {1, 1, 1, 1}, {1, 2, 2, 1}, ZOR_NN_ERR_NOT_SUPPORTED},
  };
  for (const auto& k : cases) {
    conv_case c(16, 32);
    // Replaces the valid stride from conv_case. Each row spoils one property only, which ties the
    // returned status to it.
    c.conv->prop_container().set_stride(k.stride);
    c.conv->prop_container().set_dilation(k.dilation);
    zor_nn_target_conv2d t(c.perf.model, *c.conv, c.internal);
    EXPECT_EQ(k.status, t.process()) << k.what;
    EXPECT_EQ(nullptr, t.get_kernel());
  }
}

TEST(TargetConv2d, BiasFollowsTheAccumulator) {
  conv_case c(16, 32);
  zor_nn_target_conv2d t(c.perf.model, *c.conv, c.internal);
  ASSERT_EQ(ZOR_NN_OK, t.process());
  npu_tensor_descriptor d;
  ASSERT_EQ(NPU_SECTION_OK, t.get_kernel()->get_data_tensor_info(NPU_DATA_BIAS, d));
  EXPECT_EQ(NPU_QUANT_TF32, d.quant);
  EXPECT_EQ(0, d.offset);
  // Overwrites `d`, so the bias checks must come before this call.
  ASSERT_EQ(NPU_SECTION_OK, t.get_kernel()->get_data_tensor_info(NPU_DATA_WEIGHT, d));
  EXPECT_EQ(NPU_QUANT_TF8, d.quant);
}

}  // namespace
