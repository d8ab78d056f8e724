/*
 * Builds small layers on tiled pooling, depthwise and resize kernels and compares the records,
 * layouts, weights and biases they produce with expected figures. The usual path is to pin a
 * hardware version, configure a kernel, settle on one parameter set by search or by evaluating a
 * chosen set, and then build or query it. That order matters because the checked values derive
 * from the settled set. Where the built records themselves are inspected, the kernel is wrapped in
 * probed, whose cal() gives access to them.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "../graph/compiler_log_capture.h"
#include "npu_section_status.h"
#include "tiled/npu_ti_kernel_avg_pool.h"
#include "tiled/npu_ti_kernel_depthwise_conv.h"
#include "tiled/npu_ti_kernel_max_pool.h"
#include "tiled/npu_ti_kernel_resize.h"
#include "tiled_fixture.h"

namespace {

// Runs the search with models that live just for this call, so later steps rely on what the search
// left in k itself. A failed ASSERT here leaves this helper alone; the calling test carries on to
// its next statement.
template <typename K>
void choose(K& k) {
  npu_mem_model mem;
  npu_perf_model model(mem);
  const search_outcome o = search_and_choose(model, k);
  ASSERT_NE(nullptr, o.best) << k.get_name();
}

// The operator fields that vary between kernels. src_a and rnd_mode have the same expected value
// in every record, so expect_ops checks them against constants instead.
struct op_row {
  uint32_t kind;
  int32_t src_b, src_c;
  uint8_t intlv;
  bool neg;
};

// Compares the operator list row by row, in order. The label and the row index go into the message
// because the same helper serves many table cases.
void expect_ops(const cal_probe& cal, const std::vector<op_row>& rows, const std::string& what) {
  ASSERT_TRUE(cal.data_operator) << what;
  // The counts must agree before the loop, which indexes ops by the number of expected rows and
  // would otherwise look at entries that were not filled.
  ASSERT_EQ(static_cast<int32_t>(rows.size()), cal.data_operator->op_count) << what;
  for (size_t i = 0; i < rows.size(); ++i) {
    const npu_cal_operation& op = cal.data_operator->ops[i];
    EXPECT_EQ(rows[i].kind, op.kind) << what << " " << i;
    EXPECT_EQ(0, op.src_a) << what;
    EXPECT_EQ(rows[i].src_b, op.src_b) << what << " " << i;
    EXPECT_EQ(rows[i].src_c, op.src_c) << what << " " << i;
    EXPECT_EQ(rows[i].intlv, op.op_c_intlv) << what << " " << i;
    EXPECT_EQ(rows[i].neg, op.predicate.neg) << what << " " << i;
    EXPECT_EQ(1, op.rnd_mode) << what;
  }
}

// Gives -1 for a loader that was not built, so a table column can state either an opcode or the
// absence of a loader.
int32_t loader_opcode(const cal_probe& cal, int id) {
  return cal.data_loader[id] ? static_cast<int32_t>(cal.data_loader[id]->opcode) : -1;
}

}  // namespace

// What each tiled kernel hands the compute array: loaders, operators, activation and store.
TEST(TiledSections, PoolingAndDepthwiseRecords) {
  // One kernel setup with the records it should yield. The three loader columns stand for loader
  // ids 0, 1 and 2, with -1 meaning no loader; max pooling, for instance, expects one at id 0 and
  // none at the other two.
  struct Case {
    const char* what;
    uint32_t version;
    int kind;  // 0 max, 1 avg, 2 depthwise
    npu_quantization_type in_q, out_q;
    int32_t in_loader, w_loader, b_loader;
    std::vector<op_row> ops;
    uint32_t valid_count, rnd1, store_imm;
  } cases[] = {
      {"max 16-bit",
       NPU_VERSION_1_1,
       0,
       NPU_QUANT_TF16,
       NPU_QUANT_TF16,
       1,
       -1,
       -1,
       {{1, 5, 5, 0, false}, {0, 5, 5, 0, true}},
       16,
       2,
       1},
      {"avg 16-bit",
       NPU_VERSION_1_1,
       1,
       NPU_QUANT_TF16,
       NPU_QUANT_TF16,
       5,
       1,
       -1,
       {{5, 1, 2, 1, false}, {6, 1, 5, 0, true}},
       32,
       2,
       2},
      {"avg 8-bit",
       NPU_VERSION_2_0,
       1,
       NPU_QUANT_TF8,
       NPU_QUANT_TF8,
       4,
       1,
       -1,
       {{5, 1, 2, 1, false}, {6, 1, 5, 0, true}},
       32,
       2,
       1},
      {"depthwise 1.1",
       NPU_VERSION_1_1,
       2,
       NPU_QUANT_TF8,
       NPU_QUANT_TF8,
       4,
       4,
       6,
       {{9, 1, 2, 1, false}, {6, 1, 5, 0, true}},
       32,
       7,
       1},
      {"depthwise 2.0 16-bit MACs",
       NPU_VERSION_2_0,
       2,
       NPU_QUANT_TF8,
       NPU_QUANT_TF8,
       10,
       9,
       12,
       {{7, 1, 2, 1, false}, {3, 1, 5, 0, true}},
       64,
       2,
       2},
  };
  for (const Case& c : cases) {
    // Declared ahead of the kernels, so the version is set before they are constructed and the
    // scope ends after they are destroyed.
    hw_version_scope hw(c.version);
    // Stride 1 and padding 1 keep the size under a 3x3 window: 16 + 2 - 3 + 1 = 16 wide and 8 + 2
    // - 3 + 1 = 8 high.
    const tiled_layer l = {16, 8, 32, 16, 8, 3, 3, 1, 1, 1, 1, c.in_q, c.out_q};
    probed<npu_ti_kernel_max_pool> mp("mp");
    probed<npu_ti_kernel_avg_pool> ap("ap", NPU_OP_AVERAGE_POOL);
    probed<npu_ti_kernel_depthwise_conv> dw("dw");
    npu_ti_kernel* k = nullptr;
    // k is held as the common base type, while cal() is reached through the concrete probed type.
    // Each branch therefore stores a cast that matches the object it assigned to k; the two
    // assignments have to stay in step, or the cast would name the wrong type.
    cal_probe* (*cal)(npu_ti_kernel*) = nullptr;
    if (c.kind == 0) {
      configure_pool(mp, l);
      k = &mp;
      cal = [](npu_ti_kernel* p) { return static_cast<probed<npu_ti_kernel_max_pool>*>(p)->cal(); };
    } else if (c.kind == 1) {
      configure_pool(ap, l);
      k = &ap;
      cal = [](npu_ti_kernel* p) { return static_cast<probed<npu_ti_kernel_avg_pool>*>(p)->cal(); };
    } else {
      configure_depthwise(dw, l);
      k = &dw;
      cal = [](npu_ti_kernel* p) {
        return static_cast<probed<npu_ti_kernel_depthwise_conv>*>(p)->cal();
      };
    }
    choose(*k);
    ASSERT_EQ(NPU_SECTION_OK, build_and_link(*k)) << c.what;
    const cal_probe& probe = *cal(k);
    EXPECT_EQ(c.in_loader, loader_opcode(probe, 0)) << c.what;
    EXPECT_EQ(c.w_loader, loader_opcode(probe, 1)) << c.what;
    EXPECT_EQ(c.b_loader, loader_opcode(probe, 2)) << c.what;
    expect_ops(probe, c.ops, c.what);
    // The entry is dereferenced next, so a missing record has to end the test here.
    ASSERT_TRUE(probe.activation[6]) << c.what;
    const npu_cal_activation_entry& e = probe.activation[6]->entries[0];
    EXPECT_EQ(2u, e.kind) << c.what;
    EXPECT_EQ(c.valid_count, e.params.nl.valid_count) << c.what;
    EXPECT_EQ(c.rnd1, e.params.nl.rnd1_val) << c.what;
    EXPECT_EQ(1000u, e.params.nl.ccmb_scale) << c.what;
    ASSERT_EQ(2u, e.predicate.count);
    EXPECT_EQ(5u, e.predicate.conditions[0].loop);
    EXPECT_EQ(1u, e.predicate.conditions[0].condition);
    ASSERT_TRUE(probe.data_store[6]);
    EXPECT_EQ(c.store_imm, probe.data_store[6]->op_imm) << c.what;
  }
}

TEST(TiledSections, ResizeRatesWindowsAndBlockLimit) {
  hw_version_scope hw(NPU_VERSION_2_0);
  // 7x7 from 4x4 with align corners: rates 2, the scaled 8x8 output is computed.
  probed<npu_ti_kernel_resize> k("rs", NPU_OP_SCALING);
  // With align corners the rate follows from the distances between corner samples: (7 - 1) / (4 -
  // 1) = 2. Scaling 4 by 2 gives 8, one more than the 7 asked for in each direction.
  configure_resize(k, {4, 4, 32, 7, 7, 3, 3}, true);
  choose(k);
  EXPECT_EQ(2u, k.layer_param().x_rate);
  EXPECT_EQ(2u, k.layer_param().y_rate);
  EXPECT_EQ(8u, k.layer_param().out_x);
  EXPECT_EQ(8u, k.layer_param().out_y);
  EXPECT_EQ(5, k.get_loop_order());
  ASSERT_EQ(NPU_SECTION_OK, build_and_link(k));
  expect_ops(*k.cal(), {{2, 1, 5, 1, false}, {3, 1, 5, 0, true}}, "resize");
  // The first operator is tied to two loops, 8 and 9, and both conditions are checked because
  // expect_ops compares just the neg flag of a predicate.
  EXPECT_EQ(8u, k.cal()->data_operator->ops[0].predicate.conditions[0].loop);
  EXPECT_EQ(9u, k.cal()->data_operator->ops[0].predicate.conditions[1].loop);
  EXPECT_EQ(1, loader_opcode(*k.cal(), 0));
  EXPECT_EQ(4, loader_opcode(*k.cal(), 1));
  EXPECT_EQ(32u, k.cal()->activation[6]->entries[0].params.nl.valid_count);

  npu_ti_kernel_resize rate("rr", NPU_OP_SCALING);
  configure_resize(rate, {4, 4, 32, 8, 8, 2, 2}, false);
  // No search has run on this kernel, so the loop order still reads -1, although its parameter
  // space can already be listed.
  EXPECT_EQ(-1, rate.get_loop_order());
  ASSERT_FALSE(rate.get_param_space().empty());
  EXPECT_EQ(16u, rate.get_kernel_tiling_size(32));  // 2x2 window per phase, 2x2 phases

  // Per-position weights of more than 16384 output tiles cannot be read: those sets fail.
  npu_ti_kernel_resize big("rb", NPU_OP_SCALING);
  // The 800x400 output makes small tiles exceed the limit. Tiles of 4x4 would give 200 * 100 =
  // 20000, which is over 16384, while 8x4 would give 100 * 100 = 10000, which is under it.
  configure_resize(big, {400, 200, 32, 800, 400, 3, 3}, true);
  uint32_t refused = 0;
  // Walks a copy of the space, so the loop does not depend on what evaluate does to the kernel
  // that owns the original.
  for (const npu_param_value_set& s : std::vector<npu_param_value_set>(big.get_param_space())) {
    int32_t status = 0;
    compiler_log_of([&] { status = evaluate(big, s); }, 0);
    // One factor is widened first, so the product is formed in 64 bits and cannot wrap below the
    // limit.
    const uint64_t tiles = uint64_t{big.tiled_param().xout_blocks} * big.tiled_param().yout_blocks;
    // Sets at or under the limit may pass or fail for other reasons, so their status is not
    // judged.
    if (tiles > 16384) {
      EXPECT_EQ(NPU_SECTION_VALUE, status);
      ++refused;
    }
  }
  // Without this the test would also pass if no set ever crossed the limit.
  EXPECT_GT(refused, 0u);
}

TEST(TiledSections, DepthwiseBiasesShiftAndDilation) {
  hw_version_scope hw(NPU_VERSION_2_0);
  // The mode is the value of parameter 16. Mode 2 leaves the biases as they are with shift 0; mode
  // 1 multiplies them by 32 and reports shift 5, so 3 becomes 3 << 5 = 96.
  for (uint32_t mode : {1u, 2u}) {
    npu_ti_kernel_depthwise_conv k("dw");
    configure_depthwise(k, {16, 8, 32, 16, 8, 3, 3, 1, 1, 1, 1}, 2, 1);
    bool found = false;
    for (const npu_param_value_set& s : std::vector<npu_param_value_set>(k.get_param_space())) {
      // Stops at the first accepted set, because evaluating another would replace the one the
      // checks below depend on.
      if (found) break;
      for (const npu_param_value& v : s.values())
        if (v.id == 16 && v.value == mode) found = evaluate(k, s) == 0;
    }
    ASSERT_TRUE(found) << mode;
    std::vector<int32_t> bias(32, 3);
    // Both extremes leave the 32-bit range when multiplied by 32: the first reaches about 16 times
    // INT32_MAX, the second 8 times INT32_MIN.
    bias[0] = INT32_MAX / 2;
    bias[1] = INT32_MIN / 4;
    EXPECT_EQ(NPU_SECTION_OK, k.customize_biases(bias.data()));
    int32_t shift = -1;
    EXPECT_EQ(NPU_SECTION_OK, k.activation_shift(shift));
    if (mode == 2) {
      EXPECT_EQ(3, bias[2]);
      EXPECT_EQ(0, shift);
    } else {
      EXPECT_EQ(INT32_MAX, bias[0]);  // held to 32 bits, not wrapped
      EXPECT_EQ(INT32_MIN, bias[1]);
      EXPECT_EQ(96, bias[2]);
      EXPECT_EQ(5, shift);
    }
    npu_op_info info = {};
    k.get_op_info(info);
    // The upper half of quant_bits holds 2 in its top byte and 1 in the next, 0x02010000, matching
    // the two values passed last to configure_depthwise.
    EXPECT_EQ((2u << 24) | (1u << 16), static_cast<uint32_t>(info.quant_bits >> 32));
    EXPECT_EQ(32u, info.weight[2]);  // the weight's no, then ni
    EXPECT_EQ(1u, info.weight[3]);
  }
}

TEST(TiledSections, WantedLayouts) {
  hw_version_scope hw(NPU_VERSION_1_1);
  // A configured input layout is kept; weight and bias layouts are always the kernel's.
  npu_ti_kernel_depthwise_conv k("dw");
  // No padding here, so the output shrinks: 16 - 3 + 1 = 14 wide and 9 - 3 + 1 = 7 high.
  configure_depthwise(k, {16, 9, 64, 14, 7, 3, 3});
  npu_data_layout_descriptor given;
  // Three dimensions set this layout apart from the four expected of the output, so reading 3 back
  // for the input shows that the given one was kept.
  given.num_dims = 3;
  given.dims[0] = {3, 64, 0, 0};
  given.dims[1] = {1, 16, 0, 0};
  given.dims[2] = {2, 9, 0, 0};
  k.config_data_layout(NPU_DATA_INPUT, given);
  bool found = false;
  for (const npu_param_value_set& s : std::vector<npu_param_value_set>(k.get_param_space())) {
    uint32_t ycheck = 0, xs = 0;
    for (const npu_param_value& v : s.values()) {
      if (v.id == 11) ycheck = v.value;
      if (v.id == 0) xs = v.value;
    }
    // Parameters 11 and 0 are pinned to 4 and 14 because the padding expected below follows from
    // the step of 4: two steps cover 8 rows, one more than the 7 needed. Testing found first keeps
    // a later match from being evaluated over the accepted set.
    if (!found && ycheck == 4 && xs == 14) found = evaluate(k, s) == 0;
  }
  ASSERT_TRUE(found);
  npu_data_layout_descriptor l;
  ASSERT_EQ(NPU_SECTION_OK, k.get_data_layout(NPU_DATA_INPUT, l));
  EXPECT_EQ(3, l.num_dims);
  ASSERT_EQ(NPU_SECTION_OK, k.get_data_layout(NPU_DATA_OUTPUT, l));
  ASSERT_EQ(4, l.num_dims);
  EXPECT_EQ(7u, l.dims[3].size);  // 7 rows computed in steps of 4: one row of padding after
  EXPECT_EQ(1u, l.dims[3].pad_after);
  ASSERT_EQ(NPU_SECTION_OK, k.get_data_layout(NPU_DATA_WEIGHT, l));
  EXPECT_EQ(4, l.num_dims);
  EXPECT_EQ(4u, l.dims[0].dim);
  // The weight layout starts with a dimension of 32 although the layer has 64 channels, whereas
  // the bias layout below spans all 64.
  EXPECT_EQ(32u, l.dims[0].size);
  ASSERT_EQ(NPU_SECTION_OK, k.get_data_layout(NPU_DATA_BIAS, l));
  EXPECT_EQ(64u, l.dims[0].size);
}

// A failing step stops its chain after one line naming it; nothing after it is built.
TEST(TiledSections, ChainsStopAtTheFirstFailure) {
  // Replaces the result of one build step with an error code and forwards the others to the real
  // kernel. fail_at is read at each call, so the same object can fail in one run and succeed in
  // the next.
  struct failing : probed<npu_ti_kernel_avg_pool> {
    using probed<npu_ti_kernel_avg_pool>::probed;
    int fail_at = 0;
    int32_t init_dma_weight() override {
      return fail_at == 1 ? -7 : npu_ti_kernel_avg_pool::init_dma_weight();
    }
    int32_t init_cal_weight_data_source() override {
      return fail_at == 2 ? -3 : npu_ti_kernel_avg_pool::init_cal_weight_data_source();
    }
    int32_t init_cal_data_operator() override {
      return fail_at == 3 ? -6 : npu_ti_kernel_avg_pool::init_cal_data_operator();
    }
  };
  hw_version_scope hw(NPU_VERSION_2_0);
  // The third step returns a literal -6 and the table expects NPU_SECTION_PACK_OVERFLOW, so the
  // case also depends on that constant being -6.
  const struct {
    int fail_at;
    int32_t status;
    const char* line;
  } cases[] = {{1, -7, "Error: init_dma_weight return -7"},
               {2, -3, "Error: cal_weight_data_source return -3"},
               {3, NPU_SECTION_PACK_OVERFLOW, "Error: init_cal_operator return -6"}};
  for (const auto& c : cases) {
    failing k("ap", NPU_OP_AVERAGE_POOL);
    configure_pool(k, {16, 8, 32, 8, 4, 2, 2, 2, 2});
    choose(k);
    // The fault is armed after the search, which thus runs on the unaltered kernel and leaves a
    // valid choice behind.
    k.fail_at = c.fail_at;
    const std::string log = compiler_log_of([&] { EXPECT_EQ(c.status, k.initialize(true)); });
    EXPECT_EQ(1, count_of(log, c.line)) << log;
    EXPECT_EQ(2, count_of(log, "Error: ")) << log;  // the step, then the layer
    EXPECT_EQ(1, count_of(log, "failed with return code")) << log;
    npu_bin_obj obj;
    k.get_npu_obj(obj);
    EXPECT_EQ(nullptr, obj.cpc_section) << c.line;
    // The weight DMA step failing means the output DMA section must be absent too. The other two
    // cases make no claim about that section.
    if (c.fail_at == 1) {
      EXPECT_EQ(nullptr, obj.dma_section[NPU_DATA_OUTPUT]);
    }
    // A later full run without the fault gives a whole layer.
    k.fail_at = 0;
    EXPECT_EQ(NPU_SECTION_OK, build_and_link(k));
  }
}

TEST(TiledSections, PoolWeightBlock) {
  hw_version_scope hw(NPU_VERSION_2_0);
  npu_ti_kernel_avg_pool ap("ap", NPU_OP_AVERAGE_POOL);
  configure_pool(ap, {16, 16, 96, 8, 8, 2, 2, 2, 2});
  choose(ap);
  // The buffer is 8 bytes longer than the block and filled with a marker, so a write past byte 31
  // would show at byte 32. With 96 channels, a size that followed the channel count would run over
  // it.
  std::vector<uint8_t> block(40, 0xAA);
  EXPECT_EQ(NPU_SECTION_OK, ap.customize_weights(block.data()));
  EXPECT_EQ(1, block[0]);
  for (int i = 1; i < 32; ++i) EXPECT_EQ(0, block[i]) << i;
  EXPECT_EQ(0xAA, block[32]);  // 32 bytes whatever the channel count
  npu_data_layout_descriptor l;
  ASSERT_EQ(NPU_SECTION_OK, ap.get_data_layout(NPU_DATA_WEIGHT, l));
  EXPECT_EQ(1, l.num_dims);
  EXPECT_EQ(32u, l.dims[0].size);
  // The max pool has no weight tile: every candidate has 8 weight buffers.
  npu_ti_kernel_max_pool mp("mp");
  configure_pool(mp, {16, 16, 96, 8, 8, 2, 2, 2, 2});
  // Collects parameter 7 over the candidates. The check for an empty list matters because the loop
  // would otherwise pass without comparing anything.
  const std::vector<uint32_t> k_bufs = column_of(mp, 7);
  ASSERT_FALSE(k_bufs.empty());
  for (uint32_t n : k_bufs) EXPECT_EQ(8u, n);
}

// The target's data generation reads the chosen kernel's figures on a worker while the code
// thread builds the sections: a full run after the light run of the same set derives nothing
// again; a set_param in between makes it derive.
TEST(TiledSections, FullRunDerivesOnlyAfterNewParameters) {
  // Counts derivations through the constraint check, which stands in for the real one and accepts
  // every set instead of forwarding to it.
  struct counting : npu_ti_kernel_depthwise_conv {
    using npu_ti_kernel_depthwise_conv::npu_ti_kernel_depthwise_conv;
    int derivations = 0;
    int32_t check_constraint() override {
      ++derivations;
      return NPU_SECTION_OK;
    }
  };
  hw_version_scope hw(NPU_VERSION_2_0);
  counting k("dw");
  configure_depthwise(k, {16, 8, 32, 16, 8, 3, 3, 1, 1, 1, 1});
  choose(k);
  // The search itself evaluates sets, so the count is taken after it and compared relative to this
  // baseline.
  const int after_choice = k.derivations;
  const bool mac16 = k.mac16_enabled();
  ASSERT_EQ(NPU_SECTION_OK, k.initialize(true));
  EXPECT_EQ(after_choice, k.derivations);
  EXPECT_EQ(mac16, k.mac16_enabled());
  k.reset();
  // Writes back the value already held, which shows that the call alone forces a new derivation
  // even when no value changes.
  k.set_param(8, k.get_param(8));
  ASSERT_EQ(NPU_SECTION_OK, k.initialize(true));
  EXPECT_EQ(after_choice + 1, k.derivations);
  EXPECT_EQ(NPU_SECTION_OK, build_and_link(k));
}
