#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "../graph/compiler_log_capture.h"
#include "conv/npu_kernel_conv_loopc_txtn.h"
#include "conv/npu_kernel_conv_loopc_txtn_xtiling.h"
#include "conv_layer_fixture.h"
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

}  // namespace

// Row alignment and the split of the trailing x padding, from the layer's geometry.
TEST(ConvTxtn, RowSplitTable) {
  struct Case {
    uint32_t in_x, pad, kx, stride, version;
    uint32_t x_align, x_pad_extra, unit, repeat, cut, xin;
  } cases[] = {
      {32, 1, 3, 1, NPU_VERSION_1_1, 0, 14, 15, 0, 0, 48},
      {32, 1, 3, 1, NPU_VERSION_2_0, 0, 30, 9, 2, 4, 64},
      {30, 1, 3, 1, NPU_VERSION_1_1, 2, 14, 15, 0, 0, 48},
      {32, 1, 3, 2, NPU_VERSION_1_1, 0, 14, 15, 0, 0, 48},
      {224, 3, 7, 2, NPU_VERSION_2_0, 0, 26, 9, 2, 2, 256},
      {20, 0, 1, 1, NPU_VERSION_2_0, 12, 0, 0, 0, 0, 32},
  };
  for (const Case& c : cases) {
    hw_version_scope hw(c.version);
    npu_kernel_conv_loopc_txtn k("T");
    const uint32_t out_x = (c.in_x + 2 * c.pad - c.kx) / c.stride + 1;
    configure_conv(k, {c.in_x, 8, 3, out_x, 8, 32, c.kx, 3, c.stride, 1, c.pad, 1});
    ASSERT_EQ(NPU_SECTION_OK, k.initialize(false)) << c.in_x << " v" << c.version;
    const txtn_tiled_param& t = k.tiling();
    EXPECT_EQ(c.x_align, t.x_align) << c.in_x;
    EXPECT_EQ(c.x_pad_extra, t.x_pad_extra) << c.in_x;
    EXPECT_EQ(c.unit, t.pad_unit) << c.in_x;
    EXPECT_EQ(c.repeat, t.pad_repeat) << c.in_x;
    EXPECT_EQ(c.cut, t.pad_cut) << c.in_x;
    EXPECT_EQ(c.xin, t.xin_slice) << c.in_x;
  }
}

TEST(ConvTxtn, PaddingSplitRules) {
  struct Case {
    uint32_t total, stride;
    int32_t status;
    uint32_t unit, repeat, cut;
  } cases[] = {
      {0, 1, NPU_SECTION_OK, 0, 0, 0},   {7, 1, NPU_SECTION_OK, 7, 0, 0},
      {15, 1, NPU_SECTION_OK, 15, 0, 0}, {16, 1, NPU_SECTION_OK, 8, 1, 0},
      {24, 1, NPU_SECTION_OK, 12, 1, 0}, {26, 1, NPU_SECTION_OK, 13, 1, 0},
      {17, 1, NPU_SECTION_OK, 8, 1, 1},  {31, 2, NPU_SECTION_OK, 9, 2, 4},
      {31, 3, NPU_SECTION_OK, 14, 1, 3}, {32, 1, NPU_SECTION_OK, 8, 3, 0},
  };
  for (const Case& c : cases) {
    npu_kernel_conv_loopc_txtn k("T");
    configure_conv(k, {32, 8, 3, 32, 8, 32, 3, 3, c.stride, 1, 0, 1});
    uint32_t unit = 99, repeat = 99, cut = 99;
    EXPECT_EQ(c.status, k.calc_x_padding(c.total, unit, repeat, cut)) << c.total;
    EXPECT_EQ(c.unit, unit) << c.total;
    EXPECT_EQ(c.repeat, repeat) << c.total;
    EXPECT_EQ(c.cut, cut) << c.total;
  }
}

// Every evaluation splits from scratch: the fifth gives the split of a fresh kernel.
TEST(ConvTxtn, RepeatedEvaluationSplitsAsAFreshKernel) {
  hw_version_scope hw(NPU_VERSION_2_0);
  const conv_layer l{32, 8, 3, 32, 8, 32, 3, 3, 1, 1, 1, 1};
  npu_kernel_conv_loopc_txtn fresh("T");
  configure_conv(fresh, l);
  ASSERT_EQ(NPU_SECTION_OK, fresh.initialize(false));
  npu_kernel_conv_loopc_txtn k("T");
  configure_conv(k, l);
  for (const npu_param_value_set& s : k.get_param_space())
    ASSERT_EQ(NPU_SECTION_OK, evaluate(k, s));
  // 16-bit outputs: a write block of 16 channels then fills a 32-byte DMA word.
  k.config_data(NPU_DATA_OUTPUT, conv_port(32, 8, 32, 1, NPU_QUANT_TF16));
  k.set_param(NPU_PARAM_I_BUF, 2);
  k.set_param(NPU_PARAM_O_BUF, 2);
  ASSERT_EQ(NPU_SECTION_OK, k.initialize(false));
  EXPECT_EQ(fresh.tiling().pad_cut, k.tiling().pad_cut);
  EXPECT_EQ(fresh.tiling().pad_unit, k.tiling().pad_unit);
  EXPECT_EQ(fresh.tiling().pad_repeat, k.tiling().pad_repeat);
  ASSERT_EQ(NPU_SECTION_OK, k.initialize(true));
  EXPECT_EQ(1 + 4, dma_field(k, NPU_DATA_INPUT, PAD_LEFT));
}

// The search, the choice and the full build give the published tiling-table row of the 7x7
// stride-2 stem on hardware 2.0.
TEST(ConvTxtn, StemReproducesThePublishedRow) {
  hw_version_scope hw(NPU_VERSION_2_0);
  npu_kernel_conv_loopc_txtn k("stem");
  conv_layer l{224, 224, 3, 112, 112, 64, 7, 7, 2, 2, 3, 3};
  configure_conv(k, l);
  k.config_data(NPU_DATA_OUTPUT, conv_port(112, 112, 64, 1, NPU_QUANT_TF16));
  npu_mem_model mem;
  npu_perf_model model(mem);
  model.register_kernel(k);
  ASSERT_EQ(NPU_SECTION_OK, model.run(false, -1));
  const npu_perf_result* best = model.get_best(-1);
  ASSERT_NE(nullptr, best);
  for (const npu_param_value& v : best->params) k.set_param(v.id, v.value);
  ASSERT_EQ(NPU_SECTION_OK, k.initialize(false));
  ASSERT_EQ(NPU_SECTION_OK, k.initialize(true));
  std::ostringstream line;
  k.dump_op_info(line);
  EXPECT_EQ(
      "//{{(npu_op_type)0,{224,224,3},{112,112,64},{7,7,3,64},{2,2},{3,3},220},4,"
      "{128,3,16,3,7,7,2,1,2,-1,-1,-1,-1,-1,-1,-1,-1}}\n",
      line.str());
}

// A padded tile that fits no height falls back to a pre-padded input; a last window that ends
// early leaves no padding after the rows (never a wrapped count) and the DMA reads the rows the
// tensor has.
TEST(ConvTxtn, RuntimePaddingWithAnEarlyLastWindow) {
  hw_version_scope hw(NPU_VERSION_1_1);
  npu_kernel_conv_loopc_txtn k("T");
  configure_conv(k, {500, 20, 3, 500, 17, 32, 5, 5, 1, 1, 2, 2});
  int32_t status = -1;
  const std::string log = compiler_log_of([&] { status = k.initialize(false); });
  ASSERT_EQ(NPU_SECTION_OK, status);
  EXPECT_NE(std::string::npos, log.find("txtn conv: use runtime padding"));
  ASSERT_TRUE(k.tiling().runtime_padding);
  npu_data_layout_descriptor in;
  ASSERT_EQ(NPU_SECTION_OK, k.get_data_layout(NPU_DATA_INPUT, in));
  EXPECT_EQ(2u, in.dims[1].pad_before);
  EXPECT_EQ(0u, in.dims[1].pad_after);
  ASSERT_EQ(NPU_SECTION_OK, k.initialize(true));
  // No top padding in the DMA, planes of 2 + 20 rows of 512 bytes.
  EXPECT_EQ(0, dma_field(k, NPU_DATA_INPUT, PAD_DIM1_TOP));
  EXPECT_EQ(22 * 512 / 16, dma_field(k, NPU_DATA_INPUT, ROW_INCR));
  // The kernel's own padding and input height are back.
  uint32_t px, py;
  k.get_padding(px, py);
  EXPECT_EQ(2u, py);
  npu_tensor_descriptor d;
  k.get_data_tensor_info(NPU_DATA_INPUT, d);
  EXPECT_EQ(20u, d.y);
}

// Faults that only showed at code generation are refused by the light initialisation.
TEST(ConvTxtn, RefusedGeometries) {
  hw_version_scope hw(NPU_VERSION_2_0);
  struct Case {
    conv_layer l;
    int32_t status;
  } cases[] = {
      {{32, 8, 3, 8, 8, 32, 3, 3, 4, 1, 1, 1}, NPU_SECTION_SELECTOR},  // stride x above 3
      {{32, 8, 3, 100, 8, 32, 3, 3, 1, 1, 1, 1}, -1},    // padding that needs three words
      {{32, 8, 15, 32, 8, 2048, 3, 3, 1, 1, 1, 1}, -8},  // weights beyond TCM 2
  };
  for (const Case& c : cases) {
    npu_kernel_conv_loopc_txtn k("T");
    configure_conv(k, c.l);
    EXPECT_EQ(c.status, k.initialize(false)) << c.l.sx << " " << c.l.px;
  }
  // A cut that moves the left padding beyond its four-bit field: 50 splits after a cut of 2,
  // and 14 + 2 needs five bits.
  npu_kernel_conv_loopc_txtn k("T");
  configure_conv(k, {32, 8, 3, 64, 8, 32, 3, 3, 1, 1, 14, 1});
  EXPECT_EQ(NPU_SECTION_SELECTOR, k.initialize(false));
}

// A producer's row padded less than the tiles read is refused, not read as padded.
TEST(ConvTxtn, XTilingChecksTheConfiguredRowPadding) {
  hw_version_scope hw(NPU_VERSION_2_0);
  const conv_layer l{100, 20, 3, 100, 20, 32, 3, 3, 1, 1, 1, 1, NPU_QUANT_TF8, true};
  for (uint32_t before : {0u, 1u}) {
    npu_kernel_conv_loopc_txtn_xtiling k("X");
    configure_conv(k, l);
    npu_data_layout_descriptor in;
    in.num_dims = 3;
    in.dims[0] = {NPU_LAYOUT_DIM_X, 100, before, 59};
    in.dims[1] = {NPU_LAYOUT_DIM_Y, 20, 0, 0};
    in.dims[2] = {NPU_LAYOUT_DIM_CHANNEL, 3, 0, 0};
    k.config_data_layout(NPU_DATA_INPUT, in);
    k.set_param(NPU_PARAM_XOUT_SLICE, 32);
    k.set_param(NPU_PARAM_YOUT_SLICE, 4);
    EXPECT_EQ(before == 0 ? NPU_SECTION_SELECTOR : NPU_SECTION_OK, k.initialize(false)) << before;
  }
}
