#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "conv/npu_kernel_conv_loopb_tnti.h"
#include "conv/npu_kernel_conv_loopc_tnti_kxky.h"
#include "conv/npu_kernel_conv_loopc_txtn.h"
#include "conv/npu_kernel_conv_loopc_txtn_xtiling.h"
#include "conv/npu_kernel_deconv_loopb_tnti.h"
#include "conv/npu_kernel_deconv_loopb_tnti_numkxky.h"
#include "conv/npu_kernel_deconv_loopc_tnti.h"
#include "conv_layer_fixture.h"
#include "npu_dma_section.h"
#include "npu_perf_model.h"
#include "npu_perf_result.h"
#include "npu_section_status.h"

namespace {

int64_t dma_field(npu_kernel& k, npu_data_type port, npu_dma_register_field field) {
  npu_bin_obj obj;
  k.get_npu_obj(obj);
  npu_dma_section* s = obj.dma_section[port];
  if (!s) return -1;
  for (int32_t reg = 0; reg < static_cast<int32_t>(NPU_DMA_REGISTER_COUNT); ++reg) {
    npu_dma_field_entry e;
    if (s->find_field(static_cast<npu_dma_register>(reg), field, e)) return e.value;
  }
  return -1;
}

// Chooses with the analytic model, applies the winner and builds the sections.
int32_t choose_and_build(npu_kernel& k) {
  npu_mem_model mem;
  npu_perf_model model(mem);
  model.register_kernel(k);
  model.run(false, -1);
  const npu_perf_result* best = model.get_best(-1);
  if (!best) return -100;
  for (const npu_param_value& v : best->params) k.set_param(v.id, v.value);
  const int32_t light = k.initialize(false);
  return light != 0 ? light : k.initialize(true);
}

std::string text_of(npu_kernel& k) {
  std::ostringstream os;
  EXPECT_EQ(NPU_SECTION_OK, k.generate_ilm(os));
  return os.str();
}

const conv_layer kSmall{8, 8, 32, 8, 8, 32, 3, 3, 1, 1, 1, 1};
const conv_layer kImage{32, 8, 3, 32, 8, 32, 3, 3, 1, 1, 1, 1};
const deconv_layer kPhases{4, 4, 32, 8, 8, 32, 2, 2, 2, 2, 1, 1};

template <typename K>
npu_kernel* conv(const conv_layer& l) {
  K* k = new K("layer");
  configure_conv(*k, l);
  // 16-bit outputs on the txtn kernels: their 16-channel write blocks fill a 2.0 DMA word.
  if (l.in_c < 16)
    k->config_data(NPU_DATA_OUTPUT, conv_port(l.out_x, l.out_y, l.out_c, 1, NPU_QUANT_TF16));
  return k;
}

template <typename K>
npu_kernel* deconv(const deconv_layer& l) {
  K* k = new K("layer");
  configure_deconv(*k, l);
  return k;
}

}  // namespace

// Every kernel lists candidates, is chosen and builds and prints its sections on both versions.
TEST(ConvBuild, EveryKernelBuildsItsSections) {
  const std::function<npu_kernel*()> makers[] = {
      [] { return conv<npu_kernel_conv_loopb_tnti>(kSmall); },
      [] { return conv<npu_kernel_conv_loopc_tnti_kxky>(kSmall); },
      [] { return conv<npu_kernel_conv_loopc_txtn>(kImage); },
      [] { return conv<npu_kernel_conv_loopc_txtn_xtiling>(kImage); },
      [] { return deconv<npu_kernel_deconv_loopb_tnti>(kPhases); },
      [] { return deconv<npu_kernel_deconv_loopc_tnti>(kPhases); },
      [] { return deconv<npu_kernel_deconv_loopb_tnti_numkxky>(kPhases); },
  };
  for (uint32_t version : {NPU_VERSION_1_1, NPU_VERSION_2_0}) {
    hw_version_scope hw(version);
    for (size_t i = 0; i < sizeof(makers) / sizeof(makers[0]); ++i) {
      std::unique_ptr<npu_kernel> k(makers[i]());
      ASSERT_EQ(NPU_SECTION_OK, choose_and_build(*k)) << i << " v" << version;
      npu_bin_obj obj;
      k->get_npu_obj(obj);
      EXPECT_NE(nullptr, obj.cal_section) << i;
      EXPECT_NE(nullptr, obj.cpc_section) << i;
      for (npu_data_type p : {NPU_DATA_INPUT, NPU_DATA_WEIGHT, NPU_DATA_BIAS, NPU_DATA_OUTPUT})
        EXPECT_NE(nullptr, obj.dma_section[p]) << i << " port " << p;
      const std::string text = text_of(*k);
      EXPECT_NE(std::string::npos, text.find("//layer name: layer")) << i;
      EXPECT_NE(std::string::npos, text.find(k->get_op_name())) << i;
      EXPECT_NE(std::string::npos, text.find("layer_weight_read_dma_cfg")) << i;
      EXPECT_NE(std::string::npos, text.find("layer_output_write_dma_cfg")) << i;
    }
  }
}

// Loop B records by row: input source rows, weight rows, loaders, activation, stores.
TEST(ConvBuild, LoopBRecords) {
  for (uint32_t version : {NPU_VERSION_1_1, NPU_VERSION_2_0}) {
    hw_version_scope hw(version);
    probed<npu_kernel_conv_loopb_tnti> k("b");
    configure_conv(k, {8, 8, 64, 8, 8, 32, 3, 3, 1, 1, 1, 1});
    // Two output rows per tile, 32 output channels, 32 MACs: 18 passes need partial sums.
    const std::pair<uint32_t, uint32_t> pairs[] = {{0, 8}, {1, 2}, {2, 32}, {3, 64},
                                                   {6, 2}, {7, 1}, {8, 2},  {9, 32}};
    for (const auto& p : pairs) k.set_param(p.first, p.second);
    ASSERT_EQ(NPU_SECTION_OK, k.initialize(false));
    ASSERT_EQ(NPU_SECTION_OK, k.initialize(true));
    const conv_tiled_param& t = k.tiling();
    EXPECT_EQ(4u * 17, t.psum_iterations);                  // 4 y tiles x (3 * 3 * 64 / 32 - 1)
    EXPECT_EQ(1u, t.desc[NPU_DATA_OUTPUT].sync_buf_count);  // o_buf forced to 1
    cal_probe& cal = *k.cal();
    const npu_cal_data_source& in = *cal.data_source[CAL_SOURCE_IN0];
    ASSERT_EQ(13, in.loop_count);
    EXPECT_EQ(13, in.iter_reset_loop);
    EXPECT_EQ(1u, in.loops[0].count);             // row 1: no_blocks
    EXPECT_EQ(4u, in.loops[1].count);             // row 2: y_blocks
    EXPECT_EQ(2u, in.loops[5].count);             // row 6: 64 / mac_group
    EXPECT_EQ(32u * 10 * 4, in.loops[5].stride);  // g * xin * yin
    EXPECT_EQ(3u, in.loops[9].count);             // row 10: kx_slice
    EXPECT_EQ(2u, in.loops[11].count);            // row 12: yout_slice
    EXPECT_EQ(32u * 10, in.loops[11].stride);     // g * xin * stride y
    EXPECT_EQ(8u, in.loops[12].count);            // row 13: xout_slice
    const npu_cal_data_source& w = *cal.data_source[CAL_SOURCE_IN1];
    ASSERT_EQ(7, w.loop_count);
    EXPECT_EQ(2u, w.loops[3].count);             // row 4: 64 / num_macs
    EXPECT_EQ(32u * 32 * 3, w.loops[4].stride);  // row 5: m * b * ns * kx
    ASSERT_TRUE(cal.data_source[CAL_SOURCE_IN4]);
    EXPECT_EQ(1, cal.data_source[CAL_SOURCE_IN4]->rollover);
    EXPECT_EQ(NPU_QUANT_TF32, cal.data_source[CAL_SOURCE_IN4]->quant_type);
    EXPECT_EQ(version == NPU_VERSION_1_1 ? 6u : 10u, cal.data_loader[CAL_SOURCE_IN2]->opcode);
    EXPECT_EQ(1u, cal.data_loader[CAL_SOURCE_IN0]->opcode);
    const npu_cal_ins_predicate& bias = cal.data_loader[CAL_SOURCE_IN2]->entries[0].predicate;
    ASSERT_EQ(7u, bias.count);
    EXPECT_EQ(3u, bias.conditions[0].loop);  // rows 4 to 10
    EXPECT_EQ(9u, bias.conditions[6].loop);
    EXPECT_TRUE(cal.data_loader[CAL_SOURCE_IN4]->entries[0].predicate.neg);
    const npu_cal_activation& act = *cal.activation[CAL_SOURCE_OUT1];
    EXPECT_EQ(2u, act.entries[0].kind);  // the clipping rectifier
    EXPECT_EQ(1000u, act.entries[0].params.nl.ccmb_scale);
    ASSERT_TRUE(cal.activation[CAL_SOURCE_OUT0]);  // partial sums pass through
    EXPECT_TRUE(cal.activation[CAL_SOURCE_OUT0]->entries[0].predicate.neg);
    EXPECT_EQ(1u, cal.data_store[CAL_SOURCE_OUT1]->op_imm);
    EXPECT_EQ(4u, cal.data_store[CAL_SOURCE_OUT0]->op_imm);
    EXPECT_EQ(CAL_SOURCE_OUT1, cal.final_dest);
    // The weights are read once: one repetition per output tile only for loop C.
    EXPECT_EQ(0, dma_field(k, NPU_DATA_WEIGHT, DIM1_NUM_BLKS));
  }
}

// Loop C over kernel positions: 13 input rows with kernel-row blocks, 10 weight rows, the
// weights read again for every tile.
TEST(ConvBuild, LoopCRecords) {
  hw_version_scope hw(NPU_VERSION_2_0);
  probed<npu_kernel_conv_loopc_tnti_kxky> k("c");
  configure_conv(k, kSmall);
  const std::pair<uint32_t, uint32_t> pairs[] = {{0, 8}, {1, 4}, {2, 32}, {3, 32}, {4, 3},
                                                 {5, 1}, {6, 2}, {7, 2},  {8, 1},  {9, 32}};
  for (const auto& p : pairs) k.set_param(p.first, p.second);
  ASSERT_EQ(NPU_SECTION_OK, k.initialize(false));
  ASSERT_EQ(NPU_SECTION_OK, k.initialize(true));
  EXPECT_EQ(3u, k.tiling().ky_blocks);
  cal_probe& cal = *k.cal();
  const npu_cal_data_source& in = *cal.data_source[CAL_SOURCE_IN0];
  ASSERT_EQ(13, in.loop_count);
  EXPECT_EQ(3u, in.loops[4].count);             // row 5: ky_blocks
  EXPECT_EQ(32u * 1 * 10, in.loops[4].stride);  // g * ky_slice * xin
  EXPECT_EQ(1u, in.loops[8].count);             // row 9: ky_slice
  const npu_cal_data_source& w = *cal.data_source[CAL_SOURCE_IN1];
  ASSERT_EQ(10, w.loop_count);
  EXPECT_EQ(3u, w.loops[4].count);  // row 5: ky_blocks
  EXPECT_EQ(0, cal.data_source[CAL_SOURCE_IN4]->rollover);
  EXPECT_EQ(0u, cal.data_operator->ops[1].rnd_val);
  const npu_cal_ins_predicate& first = cal.data_operator->ops[0].predicate;
  ASSERT_EQ(6u, first.count);
  EXPECT_EQ(6u, first.conditions[2].loop);
  // Two tiles: the weights are read for each (count minus one in the register).
  EXPECT_EQ(1, dma_field(k, NPU_DATA_WEIGHT, DIM1_NUM_BLKS));
}

// Deconvolution loop B: the phases walk the same input window and land interleaved.
TEST(ConvBuild, DeconvPhaseRecords) {
  hw_version_scope hw(NPU_VERSION_2_0);
  probed<npu_kernel_deconv_loopb_tnti> k("d");
  configure_deconv(k, kPhases);
  const std::pair<uint32_t, uint32_t> pairs[] = {{0, 8}, {1, 8}, {2, 32}, {3, 32},
                                                 {6, 2}, {7, 2}, {8, 1},  {9, 32}};
  for (const auto& p : pairs) k.set_param(p.first, p.second);
  ASSERT_EQ(NPU_SECTION_OK, k.initialize(false));
  ASSERT_EQ(NPU_SECTION_OK, k.initialize(true));
  const deconv_tiled_param& d = k.phases();
  EXPECT_EQ(4u, d.sub_xout_slice);
  EXPECT_EQ(2u, d.sub_kx_slice);
  EXPECT_EQ(5u, k.tiling().xin_slice);
  cal_probe& cal = *k.cal();
  const npu_cal_data_source& in = *cal.data_source[CAL_SOURCE_IN0];
  ASSERT_EQ(12, in.loop_count);
  EXPECT_EQ(12, in.iter_reset_loop);
  EXPECT_EQ(2u, in.loops[8].count);  // row 9: sy
  EXPECT_EQ(0u, in.loops[8].stride);
  EXPECT_EQ(2u, in.loops[9].count);  // row 10: sx
  const npu_cal_data_source& w = *cal.data_source[CAL_SOURCE_IN1];
  ASSERT_EQ(9, w.loop_count);
  const uint32_t block = 32 * 1 * 2 * 2 * 32;  // one phase's sub-kernels
  EXPECT_EQ(2 * block, w.loops[7].stride);     // row 8: sy, sx phase blocks
  EXPECT_EQ(block, w.loops[8].stride);
  const npu_cal_data_source& out = *cal.data_source[CAL_SOURCE_OUT1];
  ASSERT_EQ(7, out.loop_count);
  EXPECT_EQ(32u * 8 * 2, out.loops[5].stride);  // row 6: o * ns * xs * sy
  EXPECT_EQ(2u * 32, out.loops[6].stride);      // row 7: sx * num_cus * o
  const npu_cal_ins_predicate& bias = cal.data_loader[CAL_SOURCE_IN2]->entries[0].predicate;
  EXPECT_EQ(4u, bias.count);
}

// Each y phase writes its rows into every sy-th output row.
TEST(ConvBuild, KernelPositionPassesInterleaveRows) {
  hw_version_scope hw(NPU_VERSION_2_0);
  probed<npu_kernel_deconv_loopb_tnti_numkxky> k("n");
  configure_deconv(k, {4, 2, 32, 8, 4, 32, 2, 2, 2, 2, 1, 1});
  const std::pair<uint32_t, uint32_t> pairs[] = {{0, 8}, {1, 4}, {2, 32}, {3, 32}, {4, 4},
                                                 {5, 2}, {6, 2}, {7, 2},  {8, 1},  {9, 32}};
  for (const auto& p : pairs) k.set_param(p.first, p.second);
  ASSERT_EQ(NPU_SECTION_OK, k.initialize(false));
  ASSERT_EQ(NPU_SECTION_OK, k.initialize(true));
  const deconv_tiled_param& d = k.phases();
  EXPECT_EQ(2u, k.tiling().ky_blocks);
  EXPECT_EQ(2u, d.kx_phase_count);
  EXPECT_EQ(1u, d.ky_phase_count);
  // One output row is 8 pixels of 32 channels: 256 bytes, 8 DMA words.
  EXPECT_EQ(1, dma_field(k, NPU_DATA_OUTPUT, DIM0_NUM_BLKS));  // two phases, minus one
  EXPECT_EQ(8, dma_field(k, NPU_DATA_OUTPUT, STRIDE_DIM0));    // phase p starts at row p
  EXPECT_EQ(16, dma_field(k, NPU_DATA_OUTPUT, ROW_INCR));      // its rows sy apart
  const npu_cal_data_source& in = *k.cal()->data_source[CAL_SOURCE_IN0];
  ASSERT_EQ(14, in.loop_count);
  EXPECT_EQ(14, in.iter_reset_loop);
  EXPECT_EQ(2u, in.loops[1].count);  // row 2: ky_blocks
}

// A failed full build retried gives the program of a first success.
TEST(ConvBuild, RetriedFullBuildGivesTheTextOfAFirstSuccess) {
  hw_version_scope hw(NPU_VERSION_2_0);
  const std::function<npu_kernel*()> makers[] = {
      [] { return conv<npu_kernel_conv_loopb_tnti>(kSmall); },
      [] { return conv<npu_kernel_conv_loopc_txtn>(kImage); },
      [] { return deconv<npu_kernel_deconv_loopb_tnti_numkxky>(kPhases); },
  };
  for (size_t i = 0; i < sizeof(makers) / sizeof(makers[0]); ++i) {
    std::unique_ptr<npu_kernel> first(makers[i]());
    ASSERT_EQ(NPU_SECTION_OK, choose_and_build(*first)) << i;
    const std::string expected = text_of(*first);
    std::unique_ptr<npu_kernel> k(makers[i]());
    npu_activation_descriptor bad;
    bad.type = 7;
    k->configure_activation_data(bad);
    EXPECT_EQ(NPU_SECTION_VALUE, choose_and_build(*k)) << i;
    npu_activation_descriptor act;
    act.type = NPU_ACTIVATION_RELU;
    act.m = 1000;
    act.p = 9;
    act.k = 2;
    k->configure_activation_data(act);
    ASSERT_EQ(NPU_SECTION_OK, k->initialize(true)) << i;
    EXPECT_EQ(expected, text_of(*k)) << i;
  }
}

TEST(ConvBuild, DeconvBaseGeometry) {
  hw_version_scope hw(NPU_VERSION_2_0);
  npu_kernel_deconv_loopb_tnti k("d");
  EXPECT_EQ(0, k.get_overlap(NPU_DATA_INPUT, true));  // no weight yet
  configure_deconv(k, {4, 4, 32, 8, 8, 32, 2, 2, 2, 2, 1, 1, {1, 7, 1, 7}});
  uint32_t sx, sy;
  k.get_stride(sx, sy);
  EXPECT_EQ(1u, sx);
  EXPECT_EQ(1u, sy);
  EXPECT_TRUE(k.verify_dma_padding(1, 4, 2, 2, 4, 2));
  EXPECT_FALSE(k.verify_dma_padding(1, 4, 2, 3, 4, 2));
  const std::pair<uint32_t, uint32_t> pairs[] = {{0, 8}, {1, 8}, {2, 32}, {3, 32},
                                                 {6, 2}, {7, 2}, {8, 1},  {9, 32}};
  for (const auto& p : pairs) k.set_param(p.first, p.second);
  ASSERT_EQ(NPU_SECTION_OK, k.initialize(false));
  EXPECT_EQ(1, k.get_overlap(NPU_DATA_INPUT, true));
  npu_data_layout_descriptor out;
  ASSERT_EQ(NPU_SECTION_OK, k.get_data_layout(NPU_DATA_OUTPUT, out));
  EXPECT_EQ(7u, out.dims[1].size);
  EXPECT_EQ(1u, out.dims[1].pad_before);
  EXPECT_EQ(0u, out.dims[1].pad_after);
  EXPECT_EQ(1u, out.dims[3].pad_before);
  EXPECT_EQ(0u, out.dims[3].pad_after);
  // The y-phase entry of the weight layout stands before the unit x entry for sy 2.
  npu_data_layout_descriptor w;
  ASSERT_EQ(NPU_SECTION_OK, k.get_data_layout(NPU_DATA_WEIGHT, w));
  ASSERT_EQ(11, w.num_dims);
  EXPECT_EQ(2u, w.dims[6].size);
  EXPECT_EQ(1u, w.dims[8].size);

  // Windows that would wrap the output padding.
  for (const auto& crop : {std::vector<int32_t>{-1, 8, 0, 8}, std::vector<int32_t>{2, 7, 0, 8},
                           std::vector<int32_t>{0, 8, 0, 9}}) {
    k.config_cropping_window(crop[0], crop[1], crop[2], crop[3]);
    EXPECT_EQ(NPU_SECTION_SELECTOR, k.initialize(false)) << crop[0] << " " << crop[1];
  }

  npu_kernel_deconv_loopb_tnti k3("d3");
  configure_deconv(k3, {4, 4, 32, 12, 12, 32, 1, 1, 3, 3});
  for (const auto& p : pairs) k3.set_param(p.first, p.second);
  k3.set_param(0, 12);
  k3.set_param(1, 12);
  ASSERT_EQ(NPU_SECTION_OK, k3.initialize(false));
  ASSERT_EQ(NPU_SECTION_OK, k3.get_data_layout(NPU_DATA_WEIGHT, w));
  EXPECT_EQ(1u, w.dims[6].size);
  EXPECT_EQ(3u, w.dims[8].size);
}

// After the choice the output layout is the winner's, waste padding included, whatever was
// evaluated before.
TEST(ConvBuild, OutputLayoutFollowsTheWinnerWithWaste) {
  hw_version_scope hw(NPU_VERSION_2_0);
  npu_kernel_conv_loopb_tnti k("b");
  conv_layer l{7, 7, 32, 7, 7, 32, 1, 1};
  l.xtiling = true;
  configure_conv(k, l);
  for (const npu_param_value_set& s : k.get_param_space()) evaluate(k, s);
  const std::pair<uint32_t, uint32_t> winner[] = {{0, 4}, {1, 3}, {2, 32}, {3, 32},
                                                  {6, 2}, {7, 2}, {8, 2},  {9, 32}};
  for (const auto& p : winner) k.set_param(p.first, p.second);
  ASSERT_EQ(NPU_SECTION_OK, k.initialize(false));
  npu_data_layout_descriptor out;
  ASSERT_EQ(NPU_SECTION_OK, k.get_data_layout(NPU_DATA_OUTPUT, out));
  EXPECT_EQ(7u, out.dims[1].size);
  EXPECT_EQ(1u, out.dims[1].pad_after);  // 2 tiles of 4
  EXPECT_EQ(2u, out.dims[3].pad_after);  // 3 tiles of 3
}
