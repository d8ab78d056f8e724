/*
 * Checks which tensors of a custom op its target passes on to the kernel's command section.
 * custom_case builds a two-input RESHAPE graph, lists that op type as custom in fake_internal and
 * gives both producers probe targets. A test builds the target from the case and calls process(),
 * which lays out the tensors and creates the kernel; sizes, data and extra parameters are asked
 * for only afterwards. The second test leaves out one tensor and expects an error and no kernel.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "custom/npu_custom_kernel.h"
#include "npu_hw.h"
#include "target_fixture.h"
#include "zor_nn_status.h"
#include "zor_nn_target_custom.h"

namespace {

// in {1, 4, 8, 40} and a second input -> RESHAPE (a custom op) -> out
struct custom_case {
  small_graph s;
  fake_internal internal;
  perf_fixture perf;
  zor_nn_node_base* in;
  zor_nn_node_base* op;
  explicit custom_case(bool with_input = true, bool with_output = true) {
    npu_hw::init(NPU_VERSION_1_1, false);
    internal.custom.insert(ZOR_NN_OP_RESHAPE);
    in = s.input("in", {1, 4, 8, 40});
    zor_nn_node_base* side =
        s.input("side", {1, 4, 8, 40}, ZOR_NN_DATA_UINT8, small_graph::tf8(), 2);
    op = s.node(ZOR_NN_NODE_OP, ZOR_NN_OP_RESHAPE, "custom", 10);
    if (with_input) s.link(in, op, 0);
    // Port 1 is linked in every case, so leaving out port 0 tests a missing first input, not an op
    // without inputs.
    s.link(side, op, 1);
    if (with_output) s.produce(op, {1, 4, 8, 40}, ZOR_NN_DATA_UINT8, small_graph::tf8(-2, 2));
    // The graph inputs' own targets, as the target stage makes them: no kernel.
    internal.add_target<probe_target>(in);
    internal.add_target<probe_target>(side);
  }
};

TEST(TargetCustom, OnlyInputZeroAndTheOutputReachTheCommand) {
  custom_case c;
  zor_nn_target_custom t(c.perf.model, *c.op, c.internal);
  ASSERT_EQ(ZOR_NN_OK, t.process());
  npu_custom_kernel* k = dynamic_cast<npu_custom_kernel*>(t.get_kernel());
  ASSERT_NE(nullptr, k);
  EXPECT_EQ(0u, t.get_candidate_count());  // no search
  const npu_custom_cmd_section& cmd = k->custom_section();
  EXPECT_EQ(static_cast<uint32_t>(ZOR_NN_OP_RESHAPE), cmd.opcode);
  ASSERT_EQ(1u, cmd.outputs.size());
  EXPECT_EQ(1, cmd.inputs[0].valid);
  // The side input is linked to port 1, yet its slot must stay invalid like the unused ones.
  for (size_t slot = 1; slot < cmd.inputs.size(); ++slot) EXPECT_EQ(0, cmd.inputs[slot].valid);
  EXPECT_TRUE(cmd.params.empty());

  // The input had no storage records: it takes the kernel's channel-blocked layout, and the
  // command describes the tensors as laid out.
  const zor_nn_tensor& input = *small_graph::out_tensor(c.in);
  const zor_nn_tensor& output = *small_graph::out_tensor(c.op);
  ASSERT_EQ(4u, input.storage().layout.size());
  const npu_custom_tensor& ci = cmd.inputs[0];
  const npu_custom_tensor& co = cmd.outputs[0];
  EXPECT_EQ(static_cast<int32_t>(input.id()), ci.tensor_id);
  EXPECT_EQ(static_cast<int32_t>(output.id()), co.tensor_id);
  EXPECT_EQ(static_cast<uint32_t>(NPU_DATA_OUTPUT), co.tensor_type);
  EXPECT_EQ((std::vector<uint32_t>{1, 4, 8, 40}), co.shape);
  EXPECT_EQ(static_cast<uint32_t>(ZOR_NN_QUANT_TF8), co.quant_type);
  EXPECT_EQ(output.quantization().tf.offset, co.quant_offset);
  EXPECT_FLOAT_EQ(output.quantization().tf.scale, co.quant_scale);
  ASSERT_EQ(output.storage().layout.size(), co.layout.size());
  EXPECT_EQ(output.storage().layout[2].valid_size, co.layout[2].valid_size);
  EXPECT_EQ(output.storage().size, co.mem_size);
  EXPECT_EQ(input.storage().size, ci.mem_size);

  // st starts at 9 so that a call which leaves it untouched fails the check below.
  unsigned int st = 9, dy = 0;
  ASSERT_EQ(ZOR_NN_OK, t.get_data_size(st, dy));
  EXPECT_EQ(ZOR_NN_OK, st);
  // Only the output's storage, rounded up by align(), counts as dynamic; neither input adds to it.
  EXPECT_EQ(t.align(output.storage().size), dy);
  EXPECT_EQ(ZOR_NN_OK, t.generate_data());

  std::vector<uint32_t> params = {7, 9};
  EXPECT_EQ(ZOR_NN_OK, t.configure_op_params(*k, params));
  EXPECT_EQ(params, k->custom_section().params);
}

TEST(TargetCustom, MissingTensorsLeaveNoKernel) {
  // The output flag is the negation of with_input, so exactly one tensor is missing per pass:
  // input 0 first, then the output.
  for (bool with_input : {false, true}) {
    custom_case c(with_input, !with_input);
    zor_nn_target_custom t(c.perf.model, *c.op, c.internal);
    EXPECT_EQ(ZOR_NN_ERR_INVALID, t.process()) << with_input;
    EXPECT_EQ(nullptr, t.get_kernel()) << with_input;
  }
}

}  // namespace
