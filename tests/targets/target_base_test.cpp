/*
 * Exercises the behaviour of the target base class through a probe target and scripted kernels:
 * address symbols, lazy kernel initialisation, the search over candidates, layouts passed from
 * producer to consumer, quantisation and activation setup, dump files and size rounding. base_case
 * supplies a one-pool graph, fake compiler internals and a performance model. A test hands the
 * target a kernel or lets find_best_kernel pick one, makes the calls in question, then reads the
 * kernel or the tensors back. Several tests also pin the status a call returns while the target
 * has no kernel yet.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "../graph/compiler_log_capture.h"
#include "npu_section_status.h"
#include "target_fixture.h"
#include "zor_nn_logging.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor_base.h"

namespace {

// Reads back the symbol that addressing a port left in the kernel. The tests below expect an empty
// text for a port that was not configured.
std::string symbol_of(npu_kernel& k, npu_data_type port) {
  npu_mem_info info;
  k.get_data_mem_info(port, info);
  return info.addr_symbol;
}

// The members build on each other in declaration order: in is created in s, and op takes in as its
// input, so s has to come first and op last. Nothing consumes the pool's output; tests that need a
// consumer add one.
struct base_case {
  small_graph s;
  fake_internal internal;
  perf_fixture perf;
  zor_nn_node_base* in = s.input("in", {1, 4, 4, 32}, ZOR_NN_DATA_UINT8, small_graph::tf8(), 3);
  zor_nn_node_base* op = s.op(ZOR_NN_OP_MAXPOOL, "pool", {in}, {1, 4, 4, 32});
};

TEST(TargetBase, MemorySymbolsNameTheBufferAndTheOffset) {
  base_case c;
  zor_nn_tensor* out = small_graph::out_tensor(c.op);
  // A record holds the dimension, left pad, size and stride. Here 32 pad bytes and 32 channels in
  // a stride of 96 leave another 32 behind them; the cases expect the pad back as channel offset
  // and the stride as channel extent.
  out->storage().layout = {{ZOR_NN_DIM_C, 32, 32, 96}, {ZOR_NN_DIM_W, 0, 4, 4}};
  zor_nn_tensor* input = small_graph::out_tensor(c.in);
  ASSERT_NE(0u, input->flag());  // a graph input
  // Without a buffer number, weights are named by 4294967295, the pool's output by 4294967294 and
  // a graph input by its tensor id, followed by the offset: 4672 + 32 = 4704 in the first row. An
  // explicit buffer puts its own number and +0 in the symbol while addr keeps the 64. A base
  // address leaves the symbol empty and is added to the address: 0x1000 + 64 = 0x1040.
  struct {
    int port;
    zor_nn_tensor* tensor;
    unsigned int offset, buffer, base;
    std::string symbol;
    uint32_t addr, channel_offset, channel_extent;
  } cases[] = {
      // The channel left pad (32) is part of the symbol's number.
      {NPU_DATA_WEIGHT, out, 4672, 0, 0, "$_4294967295+4704", 4672, 32, 96},
      {NPU_DATA_OUTPUT, out, 0, 0, 0, "$_4294967294+32", 0, 32, 96},
      {NPU_DATA_INPUT, input, 0, 0, 0, "$_" + std::to_string(input->id()) + "+0", 0, 0, 1},
      {NPU_DATA_INPUT, out, 64, 7, 0, "$_7+0", 64, 32, 96},
      {NPU_DATA_OUTPUT, out, 64, 0, 0x1000, "", 0x1040, 32, 96},
  };
  for (const auto& k : cases) {
    c.internal.props[ZOR_NN_COMPILE_BASE_ADDRESS] = k.base;
    probe_target t(c.perf.model, *c.op, c.internal);
    scripted_kernel kernel("k", NPU_OP_MAX_POOL);
    EXPECT_EQ(ZOR_NN_OK, t.config_mem(kernel, k.port, k.tensor, k.offset, k.buffer));
    npu_mem_info info;
    kernel.get_data_mem_info(static_cast<npu_data_type>(k.port), info);
    EXPECT_EQ(k.symbol, info.addr_symbol) << k.offset;
    EXPECT_EQ(k.addr, info.addr);
    EXPECT_EQ(k.channel_offset, info.channel_offset);
    EXPECT_EQ(k.channel_extent, info.channel_extent);
    // A missing tensor and an offset still at NOT_PLACED are both refused, so a kernel is not
    // given an address before memory planning has set one.
    EXPECT_EQ(ZOR_NN_ERR_INVALID, t.config_mem(kernel, k.port, nullptr, 0, 0));
    EXPECT_EQ(ZOR_NN_ERR_INVALID,
              t.config_mem(kernel, k.port, k.tensor, zor_nn_target_base::NOT_PLACED, 0));
  }
}

TEST(TargetBase, ReferenceTensorOfAGraphOutputNamesItsBuffer) {
  base_case c;
  zor_nn_tensor* mid = small_graph::out_tensor(c.op);
  unsigned int id = 0;
  EXPECT_EQ(ZOR_NN_OK, zor_nn_target_base::get_buffer_id(mid, id, false));
  // The same number as 4294967294 in the output symbols above.
  EXPECT_EQ(0xFFFFFFFEu, id);
  // Once a reference tensor is set, the id comes from that tensor, so both names lead to one
  // buffer.
  dynamic_cast<zor_nn_tensor_base*>(mid)->set_ref_tensor(small_graph::out_tensor(c.in));
  EXPECT_EQ(ZOR_NN_OK, zor_nn_target_base::get_buffer_id(mid, id, false));
  EXPECT_EQ(small_graph::out_tensor(c.in)->id(), id);
  EXPECT_EQ(ZOR_NN_ERR_INVALID, zor_nn_target_base::get_buffer_id(nullptr, id, false));
}

TEST(TargetBase, DynamicAddressModesConfigureTheirSides) {
  // Mode 0 configures the input side, mode 1 the output side and mode 2 both.
  for (int mode : {0, 1, 2}) {
    base_case c;
    zor_nn_node_base* tail = c.s.op(ZOR_NN_OP_MAXPOOL, "tail", {c.op}, {1, 4, 4, 32});
    zor_nn_node_base* out_node = c.s.output("out", tail);
    const std::string input_symbol =
        "$_" + std::to_string(small_graph::out_tensor(c.in)->id()) + "+0";
    probe_target t(c.perf.model, *c.op, c.internal);
    // There is no kernel to configure yet, which is a state to wait out and not an invalid
    // argument.
    EXPECT_EQ(ZOR_NN_ERR_NOT_READY, t.set_dynamic_base_addr(nullptr, 0, mode));
    scripted_kernel* k = new scripted_kernel("k", NPU_OP_MAX_POOL);
    // The target takes the kernel over; the pointer is kept only to look at what was configured.
    t.adopt(k);
    ASSERT_EQ(ZOR_NN_OK, t.process());
    t.set_data_offset(0, 256);
    uint8_t buffer[4];
    // The output lands at the base offset plus the planned one, 16 + 256 = 272. That sum shows up
    // in the symbol and is also stored in the output tensor; in mode 0 both stay untouched.
    EXPECT_EQ(ZOR_NN_OK, t.set_dynamic_base_addr(buffer, 16, mode));
    const bool input_side = mode != 1, output_side = mode != 0;
    EXPECT_EQ(input_side ? input_symbol : "", symbol_of(*k, NPU_DATA_INPUT));
    EXPECT_EQ(output_side ? "$_4294967294+272" : "", symbol_of(*k, NPU_DATA_OUTPUT));
    EXPECT_EQ(output_side ? 272u : 0u, small_graph::out_tensor(c.op)->storage().offset);

    // An output node never places an output.
    probe_target o(c.perf.model, *out_node, c.internal);
    scripted_kernel* ko = new scripted_kernel("o", NPU_OP_MAX_POOL);
    o.adopt(ko);
    ASSERT_EQ(ZOR_NN_OK, o.process());
    EXPECT_EQ(ZOR_NN_OK, o.set_dynamic_base_addr(buffer, 16, mode));
    EXPECT_EQ("", symbol_of(*ko, NPU_DATA_OUTPUT));
  }
}

TEST(TargetBase, FullInitialisationRunsOnceWhateverAsksFirst) {
  base_case c;
  probe_target t(c.perf.model, *c.op, c.internal);
  std::ostringstream os;
  npu_bin_obj obj;
  // Without a kernel each of the three generating calls fails, and none of them may count as the
  // one initialisation.
  EXPECT_FALSE(t.can_generate_code());
  EXPECT_EQ(ZOR_NN_ERR_INVALID, t.generate_code(os));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, t.generate_config(os));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, t.get_npu_object(obj));
  scripted_kernel* k = new scripted_kernel("k", NPU_OP_MAX_POOL);
  t.adopt(k);
  EXPECT_TRUE(t.can_generate_code());
  EXPECT_EQ(ZOR_NN_OK, t.generate_config(os));
  EXPECT_EQ(ZOR_NN_OK, t.generate_code(os));
  EXPECT_EQ(ZOR_NN_OK, t.get_npu_object(obj));
  // Three calls that each need an initialised kernel leave one run of the steps, in this order:
  // the first call does the work and the later ones find it done.
  EXPECT_EQ((std::vector<std::string>{"dma", "cal", "cpc"}), k->steps);
}

TEST(TargetBase, FailedInitialisationIsReportedByCodeAndKeptByTheOthers) {
  base_case c;
  probe_target code(c.perf.model, *c.op, c.internal);
  scripted_kernel* k = new scripted_kernel("k", NPU_OP_MAX_POOL);
  k->on_cal = [](scripted_kernel&) { return NPU_SECTION_NO_LAYOUT; };
  code.adopt(k);
  std::ostringstream os;
  const std::string log =
      compiler_log_of([&] { EXPECT_EQ(static_cast<unsigned int>(-5), code.generate_code(os)); });
  EXPECT_NE(std::string::npos, log.find("Error: Failed to initialize kernel during codegen."));
  // generate_code leaves the flag unset after a failure, while generate_config below sets it
  // despite the same failure.
  EXPECT_FALSE(code.kernel_initialized());

  probe_target config(c.perf.model, *c.op, c.internal);
  scripted_kernel* k2 = new scripted_kernel("k", NPU_OP_MAX_POOL);
  k2->on_cal = [](scripted_kernel&) { return NPU_SECTION_NO_LAYOUT; };
  config.adopt(k2);
  EXPECT_EQ(static_cast<unsigned int>(-5), config.generate_config(os));
  EXPECT_TRUE(config.kernel_initialized());
  npu_bin_obj obj;
  // Because the flag is set, this call skips initialisation and returns OK although the layout
  // step failed. A caller has to act on the status of the first call; a later one no longer shows
  // the error.
  EXPECT_EQ(ZOR_NN_OK, config.get_npu_object(obj));  // not tried again
  EXPECT_EQ(1u, std::count(k2->steps.begin(), k2->steps.end(), "cal"));
}

// Three candidates of costs 30, 10, 20 over two kernels.
std::vector<npu_kernel*> candidates(std::vector<scripted_kernel*>& made, bool refuse) {
  made.clear();
  for (int i = 0; i < 2; ++i) {
    scripted_kernel* k = new scripted_kernel("k" + std::to_string(i), NPU_OP_MAX_POOL);
    // Parameter 0 identifies the candidate: the first kernel holds the sets 1 and 2, the second
    // kernel the set 3.
    k->add_set({{0, static_cast<uint32_t>(i * 2 + 1)}});
    if (i == 0) k->add_set({{0, 2}});
    k->cost = [](const scripted_kernel& s) {
      npu_perf_data d;
      const uint32_t v = s.get_param(0);
      d.cost = v == 1 ? 30 : v == 2 ? 10 : 20;
      return d;
    };
    // The check fails for every parameter set, so the kernels exist but offer no usable candidate.
    if (refuse) k->check = [](const scripted_kernel&) { return NPU_SECTION_SELECTOR; };
    made.push_back(k);
  }
  // made and the returned list point to the same kernels. A search that takes the list over
  // deletes the losers, after which their pointers in made must not be followed.
  return {made.begin(), made.end()};
}

TEST(TargetBase, KernelChoiceBestOrForced) {
  struct {
    unsigned int forced;
    int kernel;
    uint32_t param;
  } cases[] = {{0xFFFFFFFFu, 0, 2}, {1, 0, 2}, {2, 1, 3}, {0, 0, 1}};
  for (const auto& k : cases) {
    base_case c;
    c.internal.props[ZOR_NN_COMPILE_KERNEL_CHOICE] = k.forced;
    probe_target t(c.perf.model, *c.op, c.internal);
    std::vector<scripted_kernel*> made;
    std::vector<npu_kernel*> list = candidates(made, false);
    // Saved before the search, which sets the entries of the list to null.
    npu_kernel* expected = list[k.kernel];
    EXPECT_EQ(ZOR_NN_OK, t.find_best_kernel(list));
    EXPECT_EQ(expected, t.get_kernel());
    EXPECT_EQ(k.param, t.get_kernel()->get_param(0));
    // A forced choice still counts all three candidates.
    EXPECT_EQ(3u, t.get_candidate_count());
    for (npu_kernel* p : list) EXPECT_EQ(nullptr, p);  // the loser is deleted (ASan)
  }
}

TEST(TargetBase, EveryCandidateRefusedGives13WithTheMessageAndTheLevelBack) {
  base_case c;
  probe_target t(c.perf.model, *c.op, c.internal);
  std::vector<scripted_kernel*> made;
  std::vector<npu_kernel*> list = candidates(made, true);
  unsigned int r = 0;
  // The capture runs at level 2 so that the check below can tell a restored level from one the
  // search left changed.
  const std::string log = compiler_log_of([&] { r = t.find_best_kernel(list); }, 2);
  EXPECT_EQ(ZOR_NN_ERR_NO_KERNEL, r);
  EXPECT_NE(std::string::npos, log.find("Error: Failed to find any perf candidate"));
  EXPECT_EQ(nullptr, t.get_kernel());
  EXPECT_EQ(2u, zor_nn_logging::level()) << "set by the capture and restored after the search";

  // Without an input tensor nothing is evaluated.
  small_graph s;
  zor_nn_node_base* lone = s.node(ZOR_NN_NODE_OP, ZOR_NN_OP_MAXPOOL, "lone", 5);
  probe_target u(c.perf.model, *lone, c.internal);
  std::vector<npu_kernel*> none = candidates(made, false);
  EXPECT_EQ(ZOR_NN_ERR_INVALID, u.find_best_kernel(none));
  // This early refusal happens before the target takes the kernels over, so they still belong to
  // the caller and are deleted here.
  for (npu_kernel* p : none) delete p;
}

// The model refuses the first registration, as it does when it runs out of memory.
struct refusing_model : npu_perf_model {
  using npu_perf_model::npu_perf_model;
  bool refused = false;
  int32_t register_kernel(npu_kernel& k) override {
    // The comma operator sets the flag and then returns -1. Later calls go to the real model, so
    // just one of the two candidates cannot be registered.
    if (!refused) return refused = true, -1;
    return npu_perf_model::register_kernel(k);
  }
};

TEST(TargetBase, CandidateTheModelCannotRegisterFailsTheSearch) {
  base_case c;
  refusing_model model(c.perf.memory);
  probe_target t(model, *c.op, c.internal);
  std::vector<scripted_kernel*> made;
  std::vector<npu_kernel*> list = candidates(made, false);
  // The other candidate alone would pass: choosing it would hide the failure.
  EXPECT_NE(ZOR_NN_OK, t.find_best_kernel(list));
  EXPECT_EQ(nullptr, t.get_kernel());
  for (npu_kernel* p : list) EXPECT_EQ(nullptr, p);  // both deleted (ASan)
}

TEST(TargetBase, StorageRecordsBecomeTheKernelInputLayout) {
  base_case c;
  zor_nn_tensor* in = small_graph::out_tensor(c.in);
  in->storage().layout = {{ZOR_NN_DIM_C, 0, 32, 32}, {ZOR_NN_DIM_W, 2, 56, 60}};
  // The records describe 32 x 60 = 1920 bytes; the 8 bytes beyond them are expected back as the
  // header size.
  in->storage().size = 32 * 60 + 8;
  probe_target t(c.perf.model, *c.op, c.internal);
  scripted_kernel k("k", NPU_OP_MAX_POOL);
  k.config_data(NPU_DATA_INPUT, port_desc(56, 1, 32, 1, NPU_QUANT_TF8));
  // The input node has no target here: a non-constant input is refused.
  EXPECT_EQ(ZOR_NN_ERR_INVALID, t.setup_input_layout(k, 0));
  c.internal.add_target(c.in);  // a target without kernel: its tensor's records are used
  EXPECT_EQ(ZOR_NN_OK, t.setup_input_layout(k, 0));
  npu_data_layout_descriptor d;
  ASSERT_EQ(NPU_SECTION_OK, k.get_data_layout(NPU_DATA_INPUT, d));
  ASSERT_EQ(2, d.num_dims);
  EXPECT_EQ(NPU_LAYOUT_DIM_CHANNEL, d.dims[0].dim);
  EXPECT_EQ((std::vector<uint32_t>{32, 0, 0}),
            (std::vector<uint32_t>{d.dims[0].size, d.dims[0].pad_before, d.dims[0].pad_after}));
  EXPECT_EQ(NPU_LAYOUT_DIM_X, d.dims[1].dim);
  EXPECT_EQ((std::vector<uint32_t>{56, 2, 2}),
            (std::vector<uint32_t>{d.dims[1].size, d.dims[1].pad_before, d.dims[1].pad_after}));
  EXPECT_EQ(8u, d.header_size);

  struct {
    zor_nn_data_layout layout;
    uint32_t size;
  } bad[] = {
      {zor_nn_data_layout(13, {ZOR_NN_DIM_C, 0, 1, 1}), 64},  // more than the descriptor holds
      {{{ZOR_NN_DIM_C, 4, 32, 32}}, 64},                      // stride below pad + size
      {{{ZOR_NN_DIM_C, 0, 32, 32}}, 16},                      // storage smaller than the layout
  };
  // The target, the kernel and the producer stay as they were in the accepted case, so the records
  // and the size alone cause each refusal.
  for (const auto& b : bad) {
    in->storage().layout = b.layout;
    in->storage().size = b.size;
    EXPECT_EQ(ZOR_NN_ERR_INVALID, t.setup_input_layout(k, 0));
  }
  EXPECT_EQ(ZOR_NN_ERR_INVALID, t.setup_input_layout(k, 1));  // no such port
}

TEST(TargetBase, ProducerKernelOutputLayoutIsHandedOn) {
  base_case c;
  zor_nn_node_base* next = c.s.op(ZOR_NN_OP_MAXPOOL, "next", {c.op}, {1, 4, 4, 32});
  probe_target* producer = c.internal.add_target<probe_target>(c.op, fake_behaviour());
  // The producer has a kernel here, so its output layout is the source; the tensor's own records
  // are never filled in by this test.
  producer->adopt(kernel_with_layout("p", NPU_DATA_OUTPUT, blocked_layout(32, 4, 1, 4)));
  probe_target t(c.perf.model, *next, c.internal);
  scripted_kernel k("k", NPU_OP_MAX_POOL);
  k.config_data(NPU_DATA_INPUT2, port_desc(4, 4, 32, 1, NPU_QUANT_TF8));
  EXPECT_EQ(ZOR_NN_OK, t.setup_input_layout(k, 0));
  EXPECT_TRUE(k.layout_configured(NPU_DATA_INPUT));
  // Port 0 means NPU_DATA_INPUT only. The second input has a tensor description but must not
  // receive a layout along with it.
  EXPECT_FALSE(k.layout_configured(NPU_DATA_INPUT2));
}

TEST(TargetBase, InputStorageOfAGraphInputFollowsTheConsumerKernel) {
  base_case c;
  probe_target t(c.perf.model, *c.op, c.internal);
  unsigned int size = 0;
  // The layout is taken from the consumer's kernel, so without one there is nothing to derive the
  // storage from.
  EXPECT_EQ(ZOR_NN_ERR_INVALID, t.setup_input_tensor_storage(size, 0));
  t.adopt(kernel_with_layout("k", NPU_DATA_INPUT, blocked_layout(32, 4, 1, 4)));
  EXPECT_EQ(ZOR_NN_OK, t.setup_input_tensor_storage(size, 0));
  // 32 channels by 4 columns by 4 rows, one byte each: 512 bytes. The kernel's layout also becomes
  // the tensor's storage records, innermost dimension first.
  EXPECT_EQ(32u * 4 * 4, size);
  const zor_nn_data_layout& l = small_graph::out_tensor(c.in)->storage().layout;
  ASSERT_EQ(4u, l.size());
  EXPECT_EQ(ZOR_NN_DIM_C, l[0].dim_index);
  EXPECT_EQ(ZOR_NN_DIM_W, l[1].dim_index);
  EXPECT_EQ(ZOR_NN_DIM_H, l[3].dim_index);
}

TEST(TargetBase, DescriptorsActivationAndMultiplier) {
  base_case c;
  probe_target t(c.perf.model, *c.op, c.internal);
  scripted_kernel k("k", NPU_OP_MAX_POOL);
  EXPECT_EQ(ZOR_NN_OK, t.setup_in_out(k));
  npu_tensor_descriptor d;
  ASSERT_EQ(NPU_SECTION_OK, k.get_data_tensor_info(NPU_DATA_INPUT, d));
  EXPECT_EQ((std::vector<uint32_t>{4, 4, 32, 1}), (std::vector<uint32_t>{d.x, d.y, d.ni, d.no}));
  EXPECT_EQ(NPU_QUANT_TF8, d.quant);
  // A shape of two dimensions cannot fill x, y and channels. Shape and quantisation are each put
  // back before the next check, so that every refusal has a single cause.
  small_graph::out_tensor(c.op)->shape() = {4, 32};
  EXPECT_EQ(ZOR_NN_ERR_INVALID, t.setup_in_out(k));
  small_graph::out_tensor(c.op)->shape() = {1, 4, 4, 32};
  zor_nn_quant none;
  small_graph::out_tensor(c.op)->set_quantization(none);
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, t.setup_in_out(k));
  small_graph::out_tensor(c.op)->set_quantization(small_graph::tf8(0.0f, 6.0f));

  int m = 0, p = 0, kk = 0, bits = 0;
  float scale = 0.0f;
  EXPECT_EQ(ZOR_NN_ERR_INVALID, t.get_m_p_k(m, p, kk, bits, scale));  // no accumulator width yet
  // The accumulator's scale is a quarter of the output's 6/255, and its width of 32 is expected
  // back in bits.
  t.set_accumulator(32, 6.0f / 255.0f / 4.0f);
  EXPECT_EQ(ZOR_NN_OK, t.get_m_p_k(m, p, kk, bits, scale));
  EXPECT_EQ(32, bits);
  zor_nn_cubic_base* cubic = nullptr;
  // No cubic was set up on this target, so there is none to hand out.
  EXPECT_EQ(ZOR_NN_ERR_NOT_READY, t.get_cubic_info(&cubic));

  c.op->prop_container().set_fused_activation(ZOR_NN_ACTIVATION_RELU6);
  EXPECT_EQ(ZOR_NN_OK, t.setup_activation(k));
  c.op->prop_container().set_fused_activation(ZOR_NN_ACTIVATION_INVALID);
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, t.setup_activation(k));
}

TEST(TargetBase, CubicNeedsAnEightOrSixteenBitOutput) {
  base_case c;
  c.op->prop_container().set_fused_activation(ZOR_NN_ACTIVATION_SIGMOID);
  probe_target t(c.perf.model, *c.op, c.internal);
  t.set_accumulator(32, 1.0f / 1024.0f);
  zor_nn_quant q32(ZOR_NN_QUANT_TF32, 0.0f, 1.0f, false, false);
  small_graph::out_tensor(c.op)->set_quantization(q32);
  // The 32-bit output is refused with a message. The same target then succeeds once the output is
  // 8 bits wide, so a failed attempt does not block a later one.
  const std::string log = compiler_log_of([&] { EXPECT_EQ(6u, t.setup_cubic()); });
  EXPECT_NE(std::string::npos,
            log.find("cubic approximation initialization failed: quantization format not "
                     "supported."));
  small_graph::out_tensor(c.op)->set_quantization(small_graph::tf8(0.0f, 1.0f));
  c.op->prop_container().set_cubic_input_range({-6.0f, 6.0f});
  EXPECT_EQ(ZOR_NN_OK, t.setup_cubic());
  zor_nn_cubic_base* cubic = nullptr;
  EXPECT_EQ(ZOR_NN_ERR_INVALID, t.get_cubic_info(nullptr));
  EXPECT_EQ(ZOR_NN_OK, t.get_cubic_info(&cubic));
  EXPECT_NE(nullptr, cubic);
}

TEST(TargetBase, DumpFilesStayInTheFolderAndNeverOverwrite) {
  const std::string stem = "../x/y:z";
  // Each dot, slash and colon of the stem becomes one underscore, so "../" turns into three and
  // the name can no longer lead out of the working folder. The suffix is appended as it is.
  const std::string path = "___x_y_z_w.bin";
  // A file left by an earlier run would make the first dump refuse to write, so it is removed up
  // front.
  std::remove(path.c_str());
  const uint8_t first[] = {1, 2, 3};
  probe_target::dump_file(stem, "_w.bin", first, 3);
  const uint8_t second[] = {9};
  const std::string log =
      compiler_log_of([&] { probe_target::dump_file(stem, "_w.bin", second, 1); });
  // The refused second dump names the file in the log, and the bytes read below are still those of
  // the first.
  EXPECT_NE(std::string::npos, log.find(path));
  std::ifstream f(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::string("\1\2\3", 3), bytes);
  std::remove(path.c_str());
}

TEST(TargetBase, UpdateDynamicSizeRoundsTheOutputStorage) {
  base_case c;
  probe_target t(c.perf.model, *c.op, c.internal);
  // 257 is one byte past 256 and is expected to round up to 512.
  small_graph::out_tensor(c.op)->storage().size = 257;
  EXPECT_EQ(ZOR_NN_OK, t.update_dynamic_size());
  ASSERT_EQ(ZOR_NN_OK, t.process());
  unsigned int st = 0, dy = 0;
  t.get_data_size(st, dy);
  EXPECT_EQ(512u, dy);
  EXPECT_EQ(0u, zor_nn_target_base::align(0));
  // Rounding this 32-bit value up gives 2 to the power of 32, so the result needs a wider type; in
  // 32 bits it would wrap to 0 and look like an empty buffer.
  EXPECT_EQ(0x100000000ull, zor_nn_target_base::align(0xFFFFFF01u));
}

}  // namespace
