/*
 * Checks the element-wise add, subtract and multiply kernels from their coefficients up to the
 * built operators. One shared setup function turns a small layer description into port, placement,
 * activation and rounding settings. The add and subtract tests then set the coefficients before
 * they try a parameter set, run a search or build. Parameter sets are pairs of a number and a
 * value: 15 is the lane, 16 the block, 6 the input buffer count and 8 the output buffer count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "../graph/compiler_log_capture.h"
#include "eltwise/npu_kernel_eltwise.h"
#include "eltwise/npu_kernel_eltwise_mul.h"
#include "npu_section_status.h"
#include "tiled_fixture.h"

namespace {

// One layer for both inputs: they share the shape and the quantization type q, and differ in scale
// (d1, d2), zero point (off1, off2) and address. By default input 1 lies at 0 and input 2 at
// 1048576, so input 1 comes first in memory.
struct eltwise_layer {
  uint32_t x, y, ch;
  double d1, d2;
  int32_t off1, off2;
  uint32_t addr1 = 0, addr2 = 1u << 20;
  npu_quantization_type q = NPU_QUANT_TF8;
};

// The element-wise targets: both inputs and the output in the intermediate buffer.
void configure_eltwise(npu_kernel& k, const eltwise_layer& l) {
  k.config_data(NPU_DATA_INPUT, port_of(l.x, l.y, l.ch, 1, l.q, l.d1, l.off1));
  k.config_data(NPU_DATA_INPUT2, port_of(l.x, l.y, l.ch, 1, l.q, l.d2, l.off2));
  k.config_data(NPU_DATA_OUTPUT, port_of(l.x, l.y, l.ch, 1, l.q, 0.5, 4));
  k.config_data_mem_info(NPU_DATA_INPUT, placed(4294967294u, l.addr1));
  k.config_data_mem_info(NPU_DATA_INPUT2, placed(4294967294u, l.addr2));
  // The output starts at 4194304, above both default input addresses and in the same buffer, so
  // swapping the inputs leaves it alone.
  k.config_data_mem_info(NPU_DATA_OUTPUT, placed(4294967294u, 1u << 22));
  npu_activation_descriptor act;
  act.type = NPU_ACTIVATION_NONE;
  act.m = 3;
  act.p = 4;
  act.k = 5;
  k.configure_activation_data(act);
  k.set_algo_config(NPU_ALGO_ROUNDING_MODE, 1);
  k.set_algo_config(NPU_ALGO_ROUNDING_VALUE, 0);
}

// 8 x 8 x 32 gives 2048 elements. The zero points 3 and 7 differ so that a bias shows which input
// it came from.
const eltwise_layer kSmall = {8, 8, 32, 0.5, 0.5, 3, 7};

}  // namespace

TEST(EltwiseKernel, Coefficients) {
  struct Case {
    const char* what;
    npu_op_type op;
    double d1, d2;
    float f1, f2;
    int32_t status;
    uint32_t c1, c2;
    int32_t bias;
    // The expected bias is c1 * 3 plus or minus c2 * 7, by operation, and the expected scale is
    // the input scale divided by its coefficient. With input 1 scaled by 0, the subtraction gives
    // 0 * 3 - 64 * 7 = -448 and 0.25 / 64.
    float scale;
  } cases[] = {
      {"equal scales", NPU_OP_ELEMENTWISE_ADD, 0.5, 0.5, 1.0f, 1.0f, NPU_SECTION_OK, 1, 1, 3 + 7,
       0.5f},
      {"input 2 scale 0", NPU_OP_ELEMENTWISE_ADD, 0.5, 0.5, 1.0f, 0.0f, NPU_SECTION_OK, 64, 0,
       3 * 64, 0.5f / 64},
      // The zero-scale coefficients still take the subtraction's bias and the output scale.
      {"input 1 scale 0, sub", NPU_OP_ELEMENTWISE_SUB, 0.5, 0.25, 0.0f, 1.0f, 0, 0, 64, -7 * 64,
       0.25f / 64},
      // Searched coefficients (0 here): checked by their ratio and the bias formula.
      {"sub, input 2 big", NPU_OP_ELEMENTWISE_SUB, 0.25, 0.5, 1.0f, 1.0f, 0, 0, 0, 0, 0.0f},
      {"negative factor", NPU_OP_ELEMENTWISE_ADD, 0.5, 0.5, 1.0f, -1.0f, NPU_SECTION_SELECTOR, 0, 0,
       0, 0.0f},
      {"non-finite factor", NPU_OP_ELEMENTWISE_ADD, 0.5, 0.5, NAN, 1.0f, NPU_SECTION_SELECTOR, 0, 0,
       0, 0.0f},
      {"both scales 0", NPU_OP_ELEMENTWISE_ADD, 0.5, 0.5, 0.0f, 0.0f, NPU_SECTION_SELECTOR, 0, 0, 0,
       0.0f},
  };
  for (const Case& c : cases) {
    npu_kernel_eltwise k("add", c.op);
    eltwise_layer l = kSmall;
    l.d1 = c.d1;
    l.d2 = c.d2;
    configure_eltwise(k, l);
    int32_t status = 0;
    compiler_log_of([&] { status = k.set_coeff(c.f1, c.f2); });
    ASSERT_EQ(c.status, status) << c.what;
    // With both factors 0 the case ends at the status; the search below is checked for the other
    // refused factors.
    if (status != 0 && c.f1 == 0.0f && c.f2 == 0.0f) continue;
    if (status != 0) {
      // A refused factor holds for every later initialisation for every later initialisation, so
      // the search finds no candidate.
      npu_mem_model mem;
      npu_perf_model model(mem);
      model.register_kernel(k);
      model.run(false, -1);
      EXPECT_EQ(0u, model.get_candidate_count()) << c.what;
      continue;
    }
    uint32_t first = 0, second = 0;
    int32_t bias = 0;
    k.get_coeff_bias(first, second, bias);
    // Two zero coefficients in a row of the table mean that the exact values are left open. The
    // scales 0.25 and 0.5 still fix the ratio, so the second coefficient must be twice the first,
    // and bias and output scale follow from whatever pair was found.
    if (c.c1 == 0 && c.c2 == 0) {
      EXPECT_EQ(2 * first, second) << c.what;
      EXPECT_EQ(3 * static_cast<int32_t>(first) - 7 * static_cast<int32_t>(second), bias);
      EXPECT_FLOAT_EQ(0.5f / second, k.output_scale()) << c.what;
      continue;
    }
    EXPECT_EQ(c.c1, first) << c.what;
    EXPECT_EQ(c.c2, second) << c.what;
    EXPECT_EQ(c.bias, bias) << c.what;
    EXPECT_FLOAT_EQ(c.scale, k.output_scale()) << c.what;
  }
  // Without configured ports there are no scales to work from, and the call reports that instead
  // of computing a pair.
  npu_kernel_eltwise unconfigured("add", NPU_OP_ELEMENTWISE_ADD);
  EXPECT_EQ(NPU_SECTION_NO_LAYOUT, unconfigured.set_coeff(1.0f, 1.0f));
}

TEST(EltwiseKernel, SearchDeltaShrinksUntilTheOffsetsFit) {
  uint32_t c = 0, c2 = 0;
  // Offsets of opposite sign and equal size make the worst case a sum of magnitudes: 30000 * (c +
  // 0.999 * c) must stay within 2^31 - 1. That holds c to about 35800, well below the 16-bit bound
  // tested first.
  int32_t big = 30000, small = -30000;
  search_delta(c, c2, big, small, 0.999f, 31, 16);
  EXPECT_LT(c, 65535u);
  // The sum is formed in double because the products could wrap in 32 bits and hide an overflow.
  EXPECT_LE(std::abs(static_cast<double>(c) * big) + std::abs(static_cast<double>(c2) * small),
            2147483647.0);
  EXPECT_NEAR(0.999, static_cast<double>(c2) / c, 1e-3);
  // Zero offsets put no bound on the coefficients through the bias, which leaves the ratio alone
  // to decide.
  int32_t zero = 0;
  search_delta(c, c2, zero, zero, 0.5f, 31, 16);
  EXPECT_EQ(2 * c2, c);  // exact: the search ends at once
}

TEST(EltwiseKernel, InputOrderSwapsCoefficientsAndOpcode) {
  hw_version_scope hw(NPU_VERSION_2_0);
  uint32_t forward[2] = {0, 0};
  // The forward pass must run first, since the reversed pass compares against the pair it stored.
  for (bool reversed : {false, true}) {
    probed<npu_kernel_eltwise> k("sub", NPU_OP_ELEMENTWISE_SUB);
    eltwise_layer l = kSmall;
    // Unequal scales give unequal coefficients; with equal ones a missed swap would go unnoticed.
    l.d2 = 0.25;
    if (reversed) std::swap(l.addr1, l.addr2);
    configure_eltwise(k, l);
    ASSERT_EQ(NPU_SECTION_OK, k.set_coeff(1.0f, 1.0f));
    uint32_t first = 0, second = 0;
    int32_t bias = 0;
    k.get_coeff_bias(first, second, bias);
    if (!reversed) {
      forward[0] = first;
      forward[1] = second;
    } else {
      // The first coefficient belongs to the input at the lower address, not to port 0 as
      // configured. This already holds before any search or build.
      EXPECT_EQ(forward[1], first);
      EXPECT_EQ(forward[0], second);
    }
    npu_mem_model mem;
    npu_perf_model model(mem);
    ASSERT_NE(nullptr, search_and_choose(model, k).best);
    ASSERT_EQ(NPU_SECTION_OK, build_and_link(k));
    const npu_cal_data_operator& op = *k.cal()->data_operator;
    // A subtraction is not symmetric, so swapping the inputs has to change the operator kinds as
    // well as the coefficients.
    EXPECT_EQ(reversed ? 8u : 7u, op.ops[0].kind);
    EXPECT_EQ(reversed ? 3u : 4u, op.ops[1].kind);
    npu_mem_info m;
    k.get_data_mem_info(NPU_DATA_INPUT, m);
    EXPECT_EQ(0u, m.addr);  // port 0 names the input that lies first
  }
}

TEST(EltwiseKernel, BlockCountsBeyondTheDmaLimit) {
  struct Case {
    uint32_t x;
    int32_t status;
  } cases[] = {{512, NPU_SECTION_OK},
               {16411, NPU_SECTION_SELECTOR}};  // 32768 = 16384 x 2 blocks; 16411 is prime
  for (const Case& c : cases) {
    npu_kernel_eltwise k("add", NPU_OP_ELEMENTWISE_ADD);
    eltwise_layer l = kSmall;
    l.x = c.x;
    l.y = 1;
    l.ch = 64;
    configure_eltwise(k, l);
    ASSERT_EQ(NPU_SECTION_OK, k.set_coeff(1.0f, 1.0f));
    // With x = 16411 there are 16411 * 64 elements, hence 16411 blocks of 64. A prime count cannot
    // be split into two smaller loop counts, so the set is refused.
    EXPECT_EQ(c.status, try_set(k, {{15, 64}, {16, 64}, {6, 2}, {8, 2}})) << c.x;
    // The offered space has to agree with the direct attempt: when the set is refused, no offered
    // set may start with 64.
    bool listed_64 = false;
    for (const npu_param_value_set& s : k.get_param_space())
      listed_64 = listed_64 || s.values()[0].value == 64;
    EXPECT_EQ(c.status == 0, listed_64) << c.x;
  }
}

TEST(EltwiseKernel, RefusedSetsAndBuffers) {
  hw_version_scope hw(NPU_VERSION_2_0);
  npu_kernel_eltwise k("add", NPU_OP_ELEMENTWISE_ADD);
  configure_eltwise(k, kSmall);
  ASSERT_EQ(NPU_SECTION_OK, k.set_coeff(1.0f, 1.0f));
  // The loop runs over its own copy, so nothing that evaluate does to k can disturb the iteration.
  for (const npu_param_value_set& s : std::vector<npu_param_value_set>(k.get_param_space()))
    EXPECT_EQ(NPU_SECTION_OK, evaluate(k, s));
  // In order: a block of 96 is no multiple of lane 64, a lane of 128 is wider than its block, and
  // a block or a buffer count is zero. Then come 17 output buffers and two input sizes that are
  // too large. The last one, 0x40000000 * 4, is 2^32 and would look like 0 in 32 bits.
  const struct {
    uint32_t lane, block, i_buf, o_buf;
  } bad[] = {{64, 96, 2, 2},  {128, 64, 2, 2},  {64, 0, 2, 2},          {64, 64, 0, 2},
             {64, 64, 2, 17}, {64, 8192, 4, 2}, {64, 0x40000000u, 4, 2}};
  for (const auto& b : bad)
    compiler_log_of([&] {
      EXPECT_EQ(NPU_SECTION_SELECTOR,
                try_set(k, {{15, b.lane}, {16, b.block}, {6, b.i_buf}, {8, b.o_buf}}))
          << b.lane << "/" << b.block << "/" << b.i_buf << "/" << b.o_buf;
    });

  // Input 2 read at a distance from input 1 only works inside one buffer.
  npu_kernel_eltwise split("add", NPU_OP_ELEMENTWISE_ADD);
  configure_eltwise(split, kSmall);
  split.config_data_mem_info(NPU_DATA_INPUT2, placed(7, 0));
  ASSERT_EQ(NPU_SECTION_OK, split.set_coeff(1.0f, 1.0f));
  // A block of 2048 holds the whole tensor, so the set itself is accepted and the refusal can only
  // come from the initialization.
  ASSERT_EQ(NPU_SECTION_OK, try_set(split, {{15, 64}, {16, 2048}, {6, 2}, {8, 2}}));
  compiler_log_of([&] { EXPECT_EQ(NPU_SECTION_SELECTOR, split.initialize(true)); });
}

TEST(EltwiseMul, PaddingLanesAndCost) {
  hw_version_scope hw(NPU_VERSION_2_0);
  // 7x7x32 = 1568 elements in blocks of 1024: the output layout covers the partial block.
  npu_kernel_eltwise_mul k("mul");
  configure_eltwise(k, {7, 7, 32, 0.5, 0.25, 0, 0});
  const std::vector<npu_param_value_set> space = k.get_param_space();
  ASSERT_FALSE(space.empty());
  EXPECT_EQ(1024u, space.front().values()[1].value);  // lane of 8-bit data
  ASSERT_EQ(NPU_SECTION_OK, try_set(k, {{16, 1024}, {15, 1024}, {6, 1}, {8, 1}}));
  npu_data_layout_descriptor out;
  ASSERT_EQ(NPU_SECTION_OK, k.get_data_layout(NPU_DATA_OUTPUT, out));
  // Two blocks of 1024 cover the 1568 elements, and the 480 left over are reserved as header size,
  // one byte per element.
  EXPECT_EQ(2048u - 1568u, out.header_size);
  npu_mem_model mem;
  EXPECT_EQ(400u, k.get_perf(mem).cost);
  // Only the buffer counts are named here. Going from one to two on both sides cuts the cost from
  // 400 to 100.
  ASSERT_EQ(NPU_SECTION_OK, try_set(k, {{6, 2}, {8, 2}}));
  EXPECT_EQ(100u, k.get_perf(mem).cost);
  int32_t bits = 0;
  float scale = 0;
  k.accumulator_info(bits, scale);
  EXPECT_EQ(16, bits);
  // The scale of a product is the product of the input scales, 0.5 * 0.25.
  EXPECT_FLOAT_EQ(0.125f, scale);

  npu_kernel_eltwise_mul wide("mul");
  eltwise_layer l = {7, 7, 32, 0.5, 0.25, 0, 0};
  l.q = NPU_QUANT_TF16;
  configure_eltwise(wide, l);
  ASSERT_FALSE(wide.get_param_space().empty());
  // Elements twice as wide halve the lane, from 1024 to 512.
  EXPECT_EQ(512u, wide.get_param_space().front().values()[1].value);
  compiler_log_of([&] {
    // 1000 lies between one and two lanes of 512, so the block is not a whole number of lanes.
    EXPECT_EQ(NPU_SECTION_SELECTOR, try_set(wide, {{16, 1000}, {15, 512}, {6, 1}, {8, 1}}));
  });
}
