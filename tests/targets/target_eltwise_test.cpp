/*
 * Checks how a two-input elementwise operation is lowered: the operation chosen from the
 * coefficient signs, the largest distance between the inputs, and the filling and dumping of the
 * constant blocks. Each test builds an eltwise_case graph, sets any compile property before
 * creating the target, and calls process() before asking for a kernel or setting addresses.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "eltwise/npu_kernel_eltwise.h"
#include "npu_hw.h"
#include "target_fixture.h"
#include "zor_nn_status.h"
#include "zor_nn_target_elementwise_op.h"

namespace {

struct eltwise_case {
  small_graph s;
  fake_internal internal;
  perf_fixture perf;
  zor_nn_node_base* a;
  zor_nn_node_base* b;
  zor_nn_node_base* node;
  eltwise_case(zor_nn_op_type op, const std::vector<float>& coeff) {
    npu_hw::init(NPU_VERSION_1_1, false);
    a = s.input("a", {1, 8, 8, 32});
    b = s.input("b", {1, 8, 8, 32}, ZOR_NN_DATA_UINT8, small_graph::tf8(), 2);
    node = s.op(op, "add", {a, b}, {1, 8, 8, 32});
    node->prop_container().set_elementwise_coefficient(coeff);
    s.output("out", node);
  }
};

TEST(TargetEltwise, NegativeSecondCoefficientRunsTheOtherOperation) {
  // The sign of the second coefficient moves into the operation: a + (-1)b runs as SUB, and a -
  // (-1)b as ADD. A negative first coefficient or a NaN is unsupported, and one coefficient for
  // two inputs is invalid. In the refused rows kernel_op is only a filler that is not compared.
  struct {
    zor_nn_op_type op;
    std::vector<float> coeff;
    unsigned int status;
    npu_op_type kernel_op;
  } cases[] = {
      {ZOR_NN_OP_ELEMENTWISE_ADD, {1.0f, 1.0f}, ZOR_NN_OK, NPU_OP_ELEMENTWISE_ADD},
      {ZOR_NN_OP_ELEMENTWISE_ADD, {1.0f, -1.0f}, ZOR_NN_OK, NPU_OP_ELEMENTWISE_SUB},
      {ZOR_NN_OP_ELEMENTWISE_SUB, {1.0f, -1.0f}, ZOR_NN_OK, NPU_OP_ELEMENTWISE_ADD},
      {ZOR_NN_OP_ELEMENTWISE_ADD, {-1.0f, 1.0f}, ZOR_NN_ERR_NOT_SUPPORTED, NPU_OP_ELEMENTWISE_ADD},
      {ZOR_NN_OP_ELEMENTWISE_ADD, {1.0f, NAN}, ZOR_NN_ERR_NOT_SUPPORTED, NPU_OP_ELEMENTWISE_ADD},
      {ZOR_NN_OP_ELEMENTWISE_ADD, {1.0f}, ZOR_NN_ERR_INVALID, NPU_OP_ELEMENTWISE_ADD},
  };
  for (const auto& k : cases) {
    eltwise_case c(k.op, k.coeff);
    zor_nn_target_elementwise_op t(c.perf.model, *c.node, c.internal);
    EXPECT_EQ(k.status, t.process()) << k.coeff.size();
    if (k.status != 0) {
      EXPECT_EQ(nullptr, t.get_kernel());
      continue;
    }
    ASSERT_NE(nullptr, t.get_kernel());
    EXPECT_EQ(k.kernel_op, t.get_kernel()->get_op_type());
  }
}

TEST(TargetEltwise, InputsMayLieAtMost32MiBApartOnTheFirstGeneration) {
  struct {
    unsigned int generation;
    uint32_t distance;
    unsigned int status;
  } cases[] = {
      {0, 0x2000000, ZOR_NN_OK}, {0, 0x2000001, 9}, {1, 0x2000001, ZOR_NN_OK}, {1, 0x4000001, 9}};
  for (const auto& k : cases) {
    eltwise_case c(ZOR_NN_OP_ELEMENTWISE_ADD, {1.0f, 1.0f});
    c.internal.props[ZOR_NN_COMPILE_HW_GENERATION] = k.generation;
    zor_nn_target_elementwise_op t(c.perf.model, *c.node, c.internal);
    ASSERT_EQ(ZOR_NN_OK, t.process());
    // The offsets are set after process() because the distance is judged when the dynamic base
    // address is set. With `a` at 0, the offset of `b` is the distance.
    small_graph::out_tensor(c.a)->storage().offset = 0;
    small_graph::out_tensor(c.b)->storage().offset = k.distance;
    t.set_data_offset(0, 0);
    // Far smaller than the offsets in use, so the calls below must work out addresses without
    // touching memory there.
    uint8_t buffer[4];
    EXPECT_EQ(k.status, t.set_dynamic_base_addr(buffer, 0, 2)) << k.distance;
    EXPECT_EQ(ZOR_NN_OK, t.set_dynamic_base_addr(buffer, 0, 1));  // the output side alone
  }
}

TEST(TargetEltwise, BlocksAreFilledAndDumpedUnderARunningNumber) {
  eltwise_case c(ZOR_NN_OP_ELEMENTWISE_ADD, {1.0f, 1.0f});
  c.internal.props[ZOR_NN_COMPILE_DUMP_DATA] = 1;
  zor_nn_target_elementwise_op t(c.perf.model, *c.node, c.internal);
  ASSERT_EQ(ZOR_NN_OK, t.process());
  unsigned int st = 0, dy = 0;
  ASSERT_EQ(ZOR_NN_OK, t.get_data_size(st, dy));
  // The 0xEE fill marks untouched bytes. The block sits at offset 0, so coeff.addr later serves as
  // an index into this buffer.
  std::vector<uint8_t> network(st, 0xEE);
  t.set_data_offset(0, 0);
  ASSERT_EQ(ZOR_NN_OK, t.set_static_base_addr(network.data()));
  npu_mem_info bias, coeff;
  t.get_kernel()->get_data_mem_info(NPU_DATA_BIAS, bias);
  t.get_kernel()->get_data_mem_info(NPU_DATA_COEFF, coeff);
  EXPECT_EQ("$_4294967295+0", bias.addr_symbol);
  EXPECT_EQ(0u, coeff.addr % 256);
  EXPECT_GT(coeff.addr, 0u);
  // Dump files already in the working directory are noted before generate_data(), so leftovers
  // from an earlier run are not counted as new.
  std::vector<std::string> before;
  for (int i = 1; i < 64; ++i) {
    const std::string f = std::to_string(i) + "_element_coeff.bin";
    if (std::ifstream(f).good()) before.push_back(f);
  }
  EXPECT_EQ(ZOR_NN_OK, t.generate_data());
  uint32_t c0 = 0, c1 = 0;
  int32_t b = 0;
  static_cast<npu_kernel_eltwise*>(t.get_kernel())->get_coeff_bias(c0, c1, b);
  EXPECT_NE(0xEE, network[coeff.addr]);
  int written = 0;
  // The running number must lie in 1 to 63 to be found. Exactly one new coefficient file is
  // expected, with a bias file under the same number.
  for (int i = 1; i < 64; ++i) {
    const std::string f = std::to_string(i) + "_element_coeff.bin";
    const std::string g = std::to_string(i) + "_element_b.bin";
    if (std::ifstream(f).good() && std::find(before.begin(), before.end(), f) == before.end()) {
      ++written;
      EXPECT_TRUE(std::ifstream(g).good());
      // Both files are removed, as a leftover would land in `before` on the next run and hide a
      // new dump that reused its number.
      std::remove(f.c_str());
      std::remove(g.c_str());
    }
  }
  EXPECT_EQ(1, written);
}

}  // namespace
