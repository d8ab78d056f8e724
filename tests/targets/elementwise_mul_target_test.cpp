/*
 * Follows the two inputs of an element-wise multiply through size, placement and data generation.
 * A constant input is copied into the network buffer in the kernel's layout, while a computed one
 * stays in its producer's storage, which process() enlarges. The calls build on each other:
 * process() picks the kernel and makes the copies, get_data_size() reports the space,
 * set_data_offset() and set_static_base_addr() place the copies, and generate_data() fills them.
 * The tests read the result back from the kernel's address symbols, the tensors' storage and the
 * buffer's bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "eltwise/npu_kernel_eltwise_mul.h"
#include "npu_hw.h"
#include "npu_section_status.h"
#include "target_fixture.h"
#include "zor_nn_status.h"
#include "zor_nn_target_elementwise_mul.h"

namespace {

const zor_nn_tensor_shape kShape = {1, 3, 5, 7};  // 105 elements: the last block is partial

// a (computed, or constant) * b (constant, or computed) -> out
struct mul_case {
  small_graph s;
  fake_internal internal;
  perf_fixture perf;
  zor_nn_node_base* a;
  zor_nn_node_base* b;
  zor_nn_node_base* mul;
  // Each computed() call overwrites this, so it belongs to the last computed input and stays null
  // when both are constant.
  probe_target* producer = nullptr;
  mul_case(bool a_const, bool b_const, const zor_nn_tensor_shape& b_shape = kShape) {
    npu_hw::init(NPU_VERSION_1_1, false);
    a = a_const ? constant("a", kShape, 3) : computed("a", kShape);
    b = b_const ? constant("b", b_shape, 5) : computed("b", b_shape);
    mul = s.op(ZOR_NN_OP_ELEMENTWISE_MUL, "mul", {a, b}, kShape, ZOR_NN_DATA_UINT8,
               small_graph::tf8(0, 4));
    s.output("out", mul);
  }
  zor_nn_node_base* constant(const std::string& name, const zor_nn_tensor_shape& shape,
                             uint8_t seed) {
    // The batch dimension is left out of the count, so shape[0] must be 1.
    std::vector<uint8_t> bytes(static_cast<size_t>(shape[1]) * shape[2] * shape[3]);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i);
    return s.constant(name, shape, ZOR_NN_DATA_UINT8, small_graph::tf8(0, 2), bytes);
  }
  // A pool producer without kernel whose output is stored channel-blocked, as the
  // accelerator's kernels write.
  zor_nn_node_base* computed(const std::string& name, const zor_nn_tensor_shape& shape) {
    zor_nn_node_base* in = s.input(name + "_in", shape);
    zor_nn_node_base* p = s.op(ZOR_NN_OP_MAXPOOL, name, {in}, shape);
    zor_nn_data_storage& st = small_graph::out_tensor(p)->storage();
    const uint32_t cus = npu_hw::NUM_CUS, w = shape[2], h = shape[1];
    const uint32_t blocks = (shape[3] + cus - 1) / cus;
    // Innermost record first: the channels of one block, then x, then the blocks, then y. One row
    // therefore holds whole blocks of cus * w bytes, one after another.
    st.layout = {{ZOR_NN_DIM_C, 0, cus, cus},
                 {ZOR_NN_DIM_W, 0, w, w},
                 {ZOR_NN_DIM_C, 0, blocks, blocks},
                 {ZOR_NN_DIM_H, 0, h, h}};
    // Whole blocks are counted, at one byte per element. If cus were 16, kShape's 7 channels would
    // need (7 + 15) / 16 = 1 block, and the size would be 16 * 5 * 1 * 3 = 240 bytes for 105
    // elements.
    st.size = cus * w * blocks * h;
    producer = internal.add_target<probe_target>(p);
    return p;
  }
};

// Rounds up to a multiple of 256: 240 gives 256, 256 stays 256 and 257 gives 512.
uint64_t aligned(uint64_t x) { return (x + 255) / 256 * 256; }

TEST(TargetElementwiseMul, ConstantInputsGetCopiesInTheNetworkBuffer) {
  mul_case c(true, true);
  zor_nn_target_elementwise_mul t(c.perf.model, *c.mul, c.internal);
  ASSERT_EQ(ZOR_NN_OK, t.process());
  ASSERT_NE(nullptr, t.const_copy(0));
  ASSERT_NE(nullptr, t.const_copy(1));
  EXPECT_EQ("const_mul_input", t.const_copy(1)->name());
  npu_data_layout_descriptor out_layout;
  ASSERT_EQ(NPU_SECTION_OK, t.get_kernel()->get_data_layout(NPU_DATA_OUTPUT, out_layout));
  // With a zero here the slot sizes below could not show that the padding is counted.
  EXPECT_GT(out_layout.header_size, 0u);
  // Each copy's slot holds the block padding the kernel reads past the data.
  const uint64_t slot1 = aligned(t.const_copy(0)->storage().size + out_layout.header_size);
  // The padding is added before rounding, so it can push a copy into another 256 bytes: 250 bytes
  // of data with 10 of padding would take 512.
  const uint64_t slot2 = aligned(t.const_copy(1)->storage().size + out_layout.header_size);
  unsigned int st = 0, dy = 0;
  ASSERT_EQ(ZOR_NN_OK, t.get_data_size(st, dy));
  EXPECT_EQ(slot1 + slot2, st);
  EXPECT_EQ(aligned(small_graph::out_tensor(c.mul)->storage().size), dy);

  std::vector<uint8_t> network(st);
  // A nonzero static offset proves that it is added to both copies: the first lands at 512, the
  // second slot1 bytes after it.
  t.set_data_offset(512, 0);
  ASSERT_EQ(ZOR_NN_OK, t.set_static_base_addr(network.data()));
  npu_mem_info m1, m2;
  t.get_kernel()->get_data_mem_info(NPU_DATA_INPUT, m1);
  t.get_kernel()->get_data_mem_info(NPU_DATA_INPUT2, m2);
  EXPECT_EQ("$_4294967295+512", m1.addr_symbol);
  EXPECT_EQ("$_4294967295+" + std::to_string(512 + slot1), m2.addr_symbol);
  // The copy's data pointer must agree with the symbol, because generate_data() writes the bytes
  // through host memory.
  EXPECT_EQ(network.data() + 512 + slot1, t.const_copy(1)->storage().data);
}

TEST(TargetElementwiseMul, ConstantCopiesHoldTheConvertedData) {
  mul_case c(false, true);
  zor_nn_target_elementwise_mul t(c.perf.model, *c.mul, c.internal);
  ASSERT_EQ(ZOR_NN_OK, t.process());
  EXPECT_EQ(nullptr, t.const_copy(0));
  zor_nn_tensor* copy = t.const_copy(1);
  ASSERT_NE(nullptr, copy);
  unsigned int st = 0, dy = 0;
  ASSERT_EQ(ZOR_NN_OK, t.get_data_size(st, dy));
  // The 0xEE fill differs from both values checked below, so a byte that was never written cannot
  // pass.
  std::vector<uint8_t> network(st, 0xEE);
  t.set_data_offset(0, 0);
  ASSERT_EQ(ZOR_NN_OK, t.set_static_base_addr(network.data()));
  ASSERT_EQ(ZOR_NN_OK, t.generate_data());
  // The constant's elements, in the kernel's layout: channel (c % cus) innermost, then x.
  const uint32_t cus = copy->storage().layout[0].stride;
  const uint8_t* p = network.data();
  EXPECT_EQ(5, p[0]);                    // (y 0, x 0, c 0)
  // In the source, channels are innermost with 7 per pixel, so x 1, c 2 is element 7 * 1 + 2 = 9
  // and holds 5 + 9 = 14. In the copy, x advances by a whole block width, hence cus + 2.
  EXPECT_EQ(5 + 7 * 1 + 2, p[cus + 2]);  // (y 0, x 1, c 2)
}

TEST(TargetElementwiseMul, ComputedInputGrowsByTheLastBlocksPadding) {
  mul_case c(false, true);
  zor_nn_target_elementwise_mul t(c.perf.model, *c.mul, c.internal);
  zor_nn_tensor* a = small_graph::out_tensor(c.a);
  // Taken before process(), which changes this same storage in place.
  const uint32_t before = a->storage().size;
  ASSERT_EQ(ZOR_NN_OK, t.process());
  npu_data_layout_descriptor out_layout;
  ASSERT_EQ(NPU_SECTION_OK, t.get_kernel()->get_data_layout(NPU_DATA_OUTPUT, out_layout));
  EXPECT_EQ(before + out_layout.header_size, a->storage().size);
  // The producer's target sized its buffer again.
  unsigned int st = 0, dy = 0;
  ASSERT_EQ(ZOR_NN_OK, c.producer->get_data_size(st, dy));
  EXPECT_EQ(aligned(a->storage().size), dy);

  // The intermediate buffer holds only the computed input; the constant stays where the
  // network buffer put it.
  std::vector<uint8_t> network(256 * 8), intermediate(8);
  t.set_data_offset(0, 1024);
  ASSERT_EQ(ZOR_NN_OK, t.set_static_base_addr(network.data()));
  // Set by hand before the dynamic base address is applied, as the input's symbol below must carry
  // this offset.
  a->storage().offset = 4096;
  ASSERT_EQ(ZOR_NN_OK, t.set_dynamic_base_addr(intermediate.data(), 0, 2));
  npu_mem_info m1, m2, mo;
  t.get_kernel()->get_data_mem_info(NPU_DATA_INPUT, m1);
  t.get_kernel()->get_data_mem_info(NPU_DATA_INPUT2, m2);
  t.get_kernel()->get_data_mem_info(NPU_DATA_OUTPUT, mo);
  EXPECT_EQ("$_4294967294+4096", m1.addr_symbol);
  EXPECT_EQ("$_4294967295+0", m2.addr_symbol);
  // A graph output is its own buffer.
  const unsigned int out_id = small_graph::out_tensor(c.mul)->id();
  // The dynamic offset of 1024 passed above does not appear here; the symbol names the output
  // tensor's id and starts at 0.
  EXPECT_EQ("$_" + std::to_string(out_id) + "+0", mo.addr_symbol);
}

TEST(TargetElementwiseMul, RefusalsLeaveNoKernel) {
  {
    // b has height 1 against the output's 3. This is refused as unsupported, whereas calls made
    // too early below return the invalid error.
    mul_case c(false, true, {1, 1, 5, 7});  // a broadcast
    zor_nn_target_elementwise_mul t(c.perf.model, *c.mul, c.internal);
    EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, t.process());
    EXPECT_EQ(nullptr, t.get_kernel());
  }
  mul_case c(true, false);
  zor_nn_target_elementwise_mul t(c.perf.model, *c.mul, c.internal);
  uint8_t base[8];
  EXPECT_EQ(ZOR_NN_ERR_INVALID, t.set_static_base_addr(base));  // no kernel yet
  ASSERT_EQ(ZOR_NN_OK, t.process());
  // process() has succeeded, but no offset was given through set_data_offset(), so the constant
  // copy has no place yet.
  EXPECT_EQ(ZOR_NN_ERR_INVALID, t.set_static_base_addr(base));  // not placed
}

}  // namespace
