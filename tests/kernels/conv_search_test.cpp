#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "conv/conv_math.h"
#include "conv/npu_kernel_conv_loopb_tnti.h"
#include "conv/npu_kernel_conv_loopc_tnti_kxky.h"
#include "conv/npu_kernel_conv_loopc_txtn.h"
#include "conv/npu_kernel_conv_loopc_txtn_xtiling.h"
#include "conv/npu_kernel_deconv_loopb_tnti.h"
#include "conv/npu_kernel_deconv_loopb_tnti_numkxky.h"
#include "conv/npu_kernel_deconv_loopc_tnti.h"
#include "conv_layer_fixture.h"
#include "npu_helper.h"
#include "npu_section_status.h"

namespace {

std::vector<uint32_t> distinct(std::vector<uint32_t> v) {
  std::vector<uint32_t> out;
  for (uint32_t x : v)
    if (std::find(out.begin(), out.end(), x) == out.end()) out.push_back(x);
  return out;
}

std::vector<uint32_t> sorted_distinct(std::vector<uint32_t> v) {
  std::set<uint32_t> s(v.begin(), v.end());
  return std::vector<uint32_t>(s.begin(), s.end());
}

}  // namespace

// The slices a search walks: the multiples of the step that divide n, ascending, each once;
// none for a step that does not divide n. The last rows hold the most divisors of any 32-bit
// value and the largest value, whose square root bound must not wrap.
TEST(ConvSearch, DividingSlicesAscend) {
  struct Case {
    uint32_t n, step;
    std::vector<uint32_t> slices;
  } cases[] = {
      {0, 32, {}},
      {96, 0, {}},
      {100, 32, {}},
      {1, 1, {1}},
      {7, 1, {1, 7}},
      {36, 1, {1, 2, 3, 4, 6, 9, 12, 18, 36}},
      {1024, 32, {32, 64, 128, 256, 512, 1024}},
      {96, 32, {32, 96}},
  };
  for (const Case& c : cases) {
    const conv_math::dividing_slices d(c.n, c.step);
    EXPECT_EQ(c.slices, std::vector<uint32_t>(d.begin(), d.end())) << c.n << " / " << c.step;
  }
  for (const uint32_t n : {3491888400u, 0xFFFFFFFFu}) {
    const conv_math::dividing_slices d(n, 1);
    const std::vector<uint32_t> v(d.begin(), d.end());
    ASSERT_EQ(conv_math::dividing_steps(n, 1), v.size()) << n;
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()) &&
                std::adjacent_find(v.begin(), v.end()) == v.end())
        << n;
    for (const uint32_t s : v) EXPECT_EQ(0u, n % s) << n << " by " << s;
  }
}

// The searches' divisions give the same quotient on either side of the 32-bit edge, where they
// change from the narrow division to the wide one, and by a power of two, which shifts; a
// ceiling over 0 is 0.
TEST(ConvSearch, DivisionsAgreeAcrossThe32BitEdge) {
  constexpr uint64_t kTop = 0xFFFFFFFFu;
  struct Case {
    uint64_t a, b;
    uint32_t ceil;
    uint64_t floor;
  } cases[] = {
      {0, 7, 0, 0},
      {7, 7, 1, 1},
      {8, 7, 2, 1},
      {kTop, 1, 0xFFFFFFFFu, kTop},
      {kTop, 2, 0x80000000u, 0x7FFFFFFFu},
      {kTop, kTop, 1, 1},
      {kTop + 1, 2, 0x80000000u, 0x80000000u},
      {kTop + 2, kTop + 1, 2, 1},
      {uint64_t{3} << 40, uint64_t{1} << 20, 3u << 20, uint64_t{3} << 20},
      {0, 32, 0, 0},
      {1000, 32, 32, 31},
      {1024, 32, 32, 32},
      {1025, 64, 17, 16},
      {1, 0x80000000u, 1, 0},
      {kTop, 0x80000000u, 2, 1},
      {0x80000000u, 0x80000000u, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.ceil, conv_math::ceil_div(c.a, c.b)) << c.a << " / " << c.b;
    EXPECT_EQ(c.floor, conv_math::floor_div(c.a, c.b)) << c.a << " / " << c.b;
  }
  EXPECT_EQ(0u, conv_math::ceil_div(5, 0));
}

// The searches' buffer counts answer a full count themselves and leave the rest to the kernel:
// on both versions they agree with it at the full count's edge (exactly full, one byte short,
// a product past 32 bits), for no buffers asked and for empty units, and give none for a unit
// or capacity beyond 32 bits.
TEST(ConvSearch, BufferCountsAgreeWithTheKernels) {
  npu_kernel_conv_loopb_tnti k("k");
  struct Case {
    uint32_t max;
    uint64_t unit;
    int64_t capacity;
  } cases[] = {
      {8, 125, 1000},
      {8, 126, 1000},
      {8, 300, 1000},
      {4, 250, 1000},
      {4, 251, 1000},
      {8, 1000, 1000},
      {8, 1001, 1000},
      {0, 10, 1000},
      {8, 0, 1000},
      {8, 10, 0},
      {2, 0x80000000u, 1000},
      {2, 0x80000000u, 0xFFFFFFFFu},
      {8, 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const npu_version v : {NPU_VERSION_1_1, NPU_VERSION_2_0}) {
    hw_version_scope hw(v);
    for (const Case& c : cases)
      EXPECT_EQ(
          k.cal_buf_count(c.max, static_cast<uint32_t>(c.unit), static_cast<uint32_t>(c.capacity)),
          conv_math::buf_count(k, c.max, c.unit, c.capacity))
          << v << ": " << c.max << " x " << c.unit << " in " << c.capacity;
    EXPECT_EQ(0u, conv_math::buf_count(k, 8, uint64_t{1} << 32, int64_t{1} << 40));
    EXPECT_EQ(0u, conv_math::buf_count(k, 8, 1, int64_t{1} << 32));
    EXPECT_EQ(0u, conv_math::buf_count(k, 8, 1, -1));
  }
}

// Output x 7: waste 0 only, or with x tiling waste 1 (2 and 4); output y 9: waste up to 2.
TEST(ConvSearch, LoopBSliceWasteRules) {
  hw_version_scope hw(NPU_VERSION_2_0);
  struct Case {
    uint32_t out_x, out_y;
    bool xtiling;
    std::vector<uint32_t> xs, ys;
  } cases[] = {
      {7, 7, false, {1, 7}, {1, 2, 3, 4, 7}},
      {7, 7, true, {1, 2, 4, 7}, {1, 2, 3, 4, 7}},
      {7, 9, false, {1, 7}, {1, 2, 3, 5, 9}},
  };
  for (const Case& c : cases) {
    npu_kernel_conv_loopb_tnti k("L");
    conv_layer l{c.out_x, c.out_y, 32, c.out_x, c.out_y, 32, 1, 1};
    l.xtiling = c.xtiling;
    configure_conv(k, l);
    EXPECT_EQ(c.xs, sorted_distinct(column_of(k, NPU_PARAM_XOUT_SLICE))) << c.out_x;
    EXPECT_EQ(c.ys, sorted_distinct(column_of(k, NPU_PARAM_YOUT_SLICE))) << c.out_y;
  }
}

// The output tiles a search walks, in order, by the rules one by one: widths ascending that waste
// no column (one with x tiling) and whose input the DMA can pad, and for each the heights
// ascending that waste at most two rows, whose input the DMA can pad, and that keep
// width x height x 32 values within the capacity. Capacities whose tallest tile is within a TCM's
// rows and beyond it, padded and strided layers, and a height cut by the capacity for every
// width.
TEST(ConvSearch, TileWalkFollowsItsRules) {
  struct walker : npu_kernel_conv_loopb_tnti {
    walker() : npu_kernel_conv_loopb_tnti("W") {}
    std::vector<std::pair<uint32_t, uint32_t>> walk(int64_t cap) const {
      std::vector<std::pair<uint32_t, uint32_t>> tiles;
      walk_conv_tiles(cap, [&](uint32_t xs, uint32_t ys) { tiles.push_back({xs, ys}); });
      return tiles;
    }
  };
  struct Case {
    conv_layer layer;
    int64_t cap;
  } cases[] = {
      {{7, 9, 32, 7, 9, 32, 3, 3, 1, 1, 1, 1}, 65536},
      {{7, 9, 32, 7, 9, 32, 3, 3, 1, 1, 1, 1, NPU_QUANT_TF8, true}, 65536},
      {{7, 9, 32, 7, 9, 32, 3, 3, 1, 1, 1, 1}, 31},
      {{27, 3001, 32, 13, 1500, 32, 3, 3, 2, 2, 1, 1}, 65536},
      {{27, 3001, 32, 13, 1500, 32, 3, 3, 2, 2, 1, 1}, 32768},
      {{20, 3000, 32, 20, 3000, 32, 1, 1}, 65536},
      {{20, 3000, 32, 20, 3000, 32, 1, 1}, 3 * 65536},
      {{40, 61, 32, 20, 30, 32, 5, 5, 2, 2, 2, 2, NPU_QUANT_TF8, true}, 4096},
  };
  for (const Case& c : cases) {
    const conv_layer& l = c.layer;
    walker k;
    configure_conv(k, l);
    std::vector<std::pair<uint32_t, uint32_t>> expected;
    for (uint32_t xs = 1; xs <= l.out_x && int64_t{xs} * 32 <= c.cap; ++xs) {
      const uint32_t nx = (l.out_x + xs - 1) / xs;
      if (nx * xs - l.out_x > (l.xtiling ? 1u : 0u) ||
          !npu_helper::verify_dma_padding(nx, xs, l.px, l.sx, l.in_x, l.kx))
        continue;
      for (uint32_t ys = 1; ys <= l.out_y && int64_t{ys} * xs * 32 <= c.cap; ++ys) {
        const uint32_t ny = (l.out_y + ys - 1) / ys;
        if (ny * ys - l.out_y <= 2 &&
            npu_helper::verify_dma_padding(ny, ys, l.py, l.sy, l.in_y, l.ky))
          expected.push_back({xs, ys});
      }
    }
    EXPECT_EQ(expected, k.walk(c.cap)) << l.out_x << " x " << l.out_y << " within " << c.cap;
  }
}

// A search's output budget gives for each output slice, kept for the first slices and taken
// again past them, what output_tcm_space gives for the tile and slice: over a list of 240 slices,
// for an output of 100 channels (a multiple of no slice below it), with space left past the
// 64th slice.
TEST(ConvSearch, OutputBudgetMatchesEachSlice) {
  npu_kernel_conv_loopc_tnti_kxky k("C");
  configure_conv(k, {3, 2, 32, 3, 2, 100, 1, 1});
  // The search sets up the descriptors the budget reads.
  ASSERT_FALSE(k.get_param_space().empty());
  const conv_math::dividing_slices slices(32 * 720720, 32);
  ASSERT_EQ(240, slices.end() - slices.begin());
  const npu_kernel_conv_tnti::output_budget budget(k, slices);
  // Loop C's outputs are in TCM 1: a slice past the kept ones with a reserve and room left.
  const uint32_t whole = static_cast<uint32_t>(npu_hw::tcm_size(NPU_TCM_1));
  uint32_t left_past_kept = 0;
  for (const uint32_t* s = slices.begin(); s != slices.end(); ++s) {
    for (const std::pair<uint32_t, uint32_t>& tile :
         {std::make_pair(1u, 1u), std::make_pair(3u, 2u)}) {
      const npu_kernel_conv_tnti::output_space a = k.output_tcm_space(tile.first, tile.second, *s);
      const npu_kernel_conv_tnti::output_space b = budget(tile.first, tile.second, s);
      EXPECT_EQ(a.plain, b.plain) << *s;
      EXPECT_EQ(a.with_psum, b.with_psum) << *s;
      if (s - slices.begin() >= 64 && b.with_psum != 0 && b.plain != whole) ++left_past_kept;
    }
  }
  EXPECT_GT(left_past_kept, 0u);
}

// MAC settings by input channels and version, in list order; loop B keeps 64 MACs only for
// exactly 64 rounded channels, loop C for 64-channel slices that divide the channels.
TEST(ConvSearch, MacSettingsByChannels) {
  struct Case {
    uint32_t version, channels;
    std::vector<uint32_t> loopb, loopc;
  } cases[] = {
      {NPU_VERSION_2_0, 48, {64, 32}, {64, 32}}, {NPU_VERSION_2_0, 96, {32}, {32}},
      {NPU_VERSION_2_0, 128, {32}, {64, 32}},    {NPU_VERSION_2_0, 32, {32}, {32}},
      {NPU_VERSION_1_1, 48, {32}, {32}},
  };
  for (const Case& c : cases) {
    hw_version_scope hw(c.version);
    npu_kernel_conv_loopb_tnti b("B");
    npu_kernel_conv_loopc_tnti_kxky kc("C");
    const conv_layer l{8, 8, c.channels, 8, 8, 32, 3, 3, 1, 1, 1, 1};
    configure_conv(b, l);
    configure_conv(kc, l);
    EXPECT_EQ(c.loopb, distinct(column_of(b, NPU_PARAM_NUM_MACS))) << c.channels;
    EXPECT_EQ(c.loopc, distinct(column_of(kc, NPU_PARAM_NUM_MACS))) << c.channels;
  }
  // 16-bit data: one setting of 16 MACs.
  hw_version_scope hw(NPU_VERSION_2_0);
  npu_kernel_conv_loopb_tnti b("B");
  conv_layer l{8, 8, 48, 8, 8, 32, 3, 3, 1, 1, 1, 1};
  l.quant = NPU_QUANT_TF16;
  configure_conv(b, l);
  EXPECT_EQ(std::vector<uint32_t>{16}, distinct(column_of(b, NPU_PARAM_NUM_MACS)));
}

// The first sets of a small layer, pairs and order as the search lists them.
TEST(ConvSearch, LoopBListOrder) {
  hw_version_scope hw(NPU_VERSION_2_0);
  npu_kernel_conv_loopb_tnti k("L");
  configure_conv(k, {2, 2, 32, 2, 2, 64, 1, 1});
  using P = std::vector<std::pair<uint32_t, uint32_t>>;
  const std::vector<P> expected = {
      {{0, 1}, {1, 1}, {2, 32}, {3, 32}, {6, 8}, {7, 8}, {8, 4}, {9, 32}},
      {{0, 1}, {1, 1}, {2, 64}, {3, 32}, {6, 8}, {7, 8}, {8, 4}, {9, 32}},
      {{0, 1}, {1, 2}, {2, 32}, {3, 32}, {6, 8}, {7, 8}, {8, 4}, {9, 32}},
  };
  const auto sets = sets_of(k);
  ASSERT_GE(sets.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i], sets[i]) << i;
}

// Kernel rows in blocks that divide ky; input-channel slices that divide the rounded count.
TEST(ConvSearch, LoopCKernelRowsAndChannelSlices) {
  hw_version_scope hw(NPU_VERSION_1_1);
  npu_kernel_conv_loopc_tnti_kxky k("C");
  configure_conv(k, {8, 8, 96, 8, 8, 32, 3, 3, 1, 1, 1, 1});
  EXPECT_EQ((std::vector<uint32_t>{1, 3}), sorted_distinct(column_of(k, NPU_PARAM_KY_SLICE)));
  EXPECT_EQ((std::vector<uint32_t>{32, 96}), sorted_distinct(column_of(k, NPU_PARAM_NI_SLICE)));
  EXPECT_EQ(std::vector<uint32_t>{3}, sorted_distinct(column_of(k, NPU_PARAM_KX_SLICE)));
}

// txtn: four buffer-count sets; x tiling: row tiles of 32 only when x tiling is on or they
// divide the row.
TEST(ConvSearch, TxtnSets) {
  hw_version_scope hw(NPU_VERSION_2_0);
  npu_kernel_conv_loopc_txtn t("T");
  configure_conv(t, {100, 20, 3, 100, 20, 32, 3, 3, 1, 1, 1, 1});
  using P = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(
      (std::vector<P>{{{6, 2}, {8, 2}}, {{6, 2}, {8, 1}}, {{6, 1}, {8, 2}}, {{6, 1}, {8, 1}}}),
      sets_of(t));

  npu_kernel_conv_loopc_txtn_xtiling x("X");
  conv_layer l{100, 20, 3, 100, 20, 32, 3, 3, 1, 1, 1, 1};
  configure_conv(x, l);
  EXPECT_TRUE(x.get_param_space().empty());
  l.xtiling = true;
  configure_conv(x, l);
  EXPECT_EQ((std::vector<uint32_t>{32, 64, 96, 128}), distinct(column_of(x, NPU_PARAM_XOUT_SLICE)));
  // Rows of 34 input bytes round up to 64.
  ASSERT_EQ(NPU_SECTION_OK, evaluate(x, x.get_param_space().front()));
  EXPECT_EQ(64u, x.tiling().xin_slice);
}

// Deconvolution slices step by the stride; waste up to 2 sx only with x tiling.
TEST(ConvSearch, DeconvSlicesByStride) {
  hw_version_scope hw(NPU_VERSION_2_0);
  for (bool xtiling : {false, true}) {
    npu_kernel_deconv_loopb_tnti k("D");
    deconv_layer l{4, 4, 32, 8, 8, 32, 1, 1, 2, 2};
    configure_deconv(k, l);
    k.enable_xtiling(xtiling);
    const std::vector<uint32_t> xs =
        xtiling ? std::vector<uint32_t>{2, 4, 6, 8} : std::vector<uint32_t>{2, 4, 8};
    EXPECT_EQ(xs, sorted_distinct(column_of(k, NPU_PARAM_XOUT_SLICE)));
    // y waste stays below 2 sy: 6 (waste 4) never.
    EXPECT_EQ((std::vector<uint32_t>{2, 4, 8}),
              sorted_distinct(column_of(k, NPU_PARAM_YOUT_SLICE)));
  }
  npu_kernel_deconv_loopb_tnti_numkxky n("N");
  configure_deconv(n, {4, 4, 32, 8, 8, 40, 1, 1, 2, 2});
  // All output channels in one block, one y phase per weight block.
  EXPECT_EQ(std::vector<uint32_t>{64}, sorted_distinct(column_of(n, NPU_PARAM_NO_SLICE)));
  EXPECT_EQ(std::vector<uint32_t>{1}, sorted_distinct(column_of(n, NPU_PARAM_KY_SLICE)));
}

// Loop C with 64 MACs takes only 64-channel slices and never more than one output buffer.
TEST(ConvSearch, DeconvLoopCChannelSlices) {
  hw_version_scope hw(NPU_VERSION_2_0);
  npu_kernel_deconv_loopc_tnti k("C");
  configure_deconv(k, {4, 4, 64, 8, 8, 32, 2, 2, 2, 2, 1, 1});
  std::set<uint32_t> with64, with32, obuf;
  for (const npu_param_value_set& s : k.get_param_space()) {
    uint32_t m = 0, ni = 0;
    for (const npu_param_value& v : s.values()) {
      if (v.id == NPU_PARAM_NUM_MACS) m = v.value;
      if (v.id == NPU_PARAM_NI_SLICE) ni = v.value;
      if (v.id == NPU_PARAM_O_BUF) obuf.insert(v.value);
    }
    (m == 64 ? with64 : with32).insert(ni);
  }
  EXPECT_EQ((std::set<uint32_t>{64}), with64);
  EXPECT_EQ((std::set<uint32_t>{32, 64}), with32);
  EXPECT_EQ((std::set<uint32_t>{1}), obuf);
}

// What the searches keep across a layer's candidates is taken again after any change to the
// configuration or the hardware version: a kernel searched and evaluated under one configuration
// and then changed lists and evaluates the candidates a fresh kernel under the new one does.
TEST(ConvSearch, ChangedKernelSearchesAsAFreshOne) {
  const conv_layer l{8, 8, 48, 8, 8, 64, 3, 3, 1, 1, 1, 1};
  const npu_tensor_descriptor in16 = conv_port(8, 8, 48, 1, NPU_QUANT_TF16, 3);
  const npu_tensor_descriptor out16 = conv_port(8, 8, 64, 1, NPU_QUANT_TF16, 5);
  struct Case {
    const char* what;
    uint32_t version_after;
    std::function<void(npu_kernel_conv&)> change;
  } cases[] = {
      {"hardware version", NPU_VERSION_2_0, [](npu_kernel_conv&) {}},
      {"16-bit input", NPU_VERSION_1_1,
       [&](npu_kernel_conv& k) { k.config_data(NPU_DATA_INPUT, in16); }},
      {"16-bit output", NPU_VERSION_1_1,
       [&](npu_kernel_conv& k) { k.config_data(NPU_DATA_OUTPUT, out16); }},
      {"no stride", NPU_VERSION_1_1, [](npu_kernel_conv& k) { k.configure_stride(0, 1); }},
  };
  const auto row = [](npu_kernel& k) {
    std::ostringstream os;
    k.dump(os);
    return os.str();
  };
  for (const Case& c : cases) {
    npu_kernel_conv_loopb_tnti b("B"), fresh_b("B");
    npu_kernel_conv_loopc_tnti_kxky kc("C"), fresh_kc("C");
    const std::pair<npu_kernel_conv*, npu_kernel_conv*> pairs[] = {{&b, &fresh_b},
                                                                   {&kc, &fresh_kc}};
    for (const auto& p : pairs) {
      npu_kernel_conv& k = *p.first;
      npu_kernel_conv& fresh = *p.second;
      {
        hw_version_scope hw(NPU_VERSION_1_1);
        configure_conv(k, l);
        const std::vector<npu_param_value_set> space = k.get_param_space();
        ASSERT_FALSE(space.empty()) << c.what;
        for (const npu_param_value_set& s : space) EXPECT_EQ(0, evaluate(k, s)) << c.what;
      }
      hw_version_scope hw(c.version_after);
      c.change(k);
      configure_conv(fresh, l);
      c.change(fresh);
      const std::vector<npu_param_value_set> space = fresh.get_param_space();
      EXPECT_EQ(sets_of(fresh), sets_of(k)) << c.what << " " << fresh.get_name();
      for (const npu_param_value_set& s : space) {
        EXPECT_EQ(evaluate(fresh, s), evaluate(k, s)) << c.what;
        EXPECT_EQ(row(fresh), row(k)) << c.what;
      }
      // A candidate of the first configuration: the changed kernel refuses what a fresh one does.
      npu_param_value_set first;
      first.add_value(NPU_PARAM_NUM_MACS, 64);
      EXPECT_EQ(evaluate(fresh, first), evaluate(k, first)) << c.what;
    }
  }
}

// The layouts a light initialisation leaves are those a fresh kernel leaves for the same
// candidate, whatever candidates came before, and follow a change to the configuration between
// two evaluations of one candidate.
TEST(ConvSearch, LayoutsFollowEachCandidate) {
  const conv_layer l{7, 9, 48, 7, 9, 40, 3, 3, 1, 1, 1, 1, NPU_QUANT_TF8, true};
  const npu_tensor_descriptor taller = conv_port(7, 12, 40, 1, NPU_QUANT_TF8, 5);
  const auto same_layouts = [](npu_kernel& a, npu_kernel& b) {
    for (const npu_data_type port :
         {NPU_DATA_INPUT, NPU_DATA_OUTPUT, NPU_DATA_WEIGHT, NPU_DATA_BIAS}) {
      npu_data_layout_descriptor la, lb;
      if (a.get_data_layout(port, la) != b.get_data_layout(port, lb)) return false;
      if (std::memcmp(&la, &lb, sizeof la) != 0) return false;
    }
    return true;
  };
  hw_version_scope hw(NPU_VERSION_2_0);
  for (const bool loop_c : {false, true}) {
    const auto make = [&](bool grown) {
      std::unique_ptr<npu_kernel_conv> k;
      if (loop_c)
        k.reset(new npu_kernel_conv_loopc_tnti_kxky("C"));
      else
        k.reset(new npu_kernel_conv_loopb_tnti("B"));
      configure_conv(*k, l);
      if (grown) k->config_data(NPU_DATA_OUTPUT, taller);
      return k;
    };
    const std::unique_ptr<npu_kernel_conv> k = make(false);
    const std::vector<npu_param_value_set> space = k->get_param_space();
    ASSERT_GT(space.size(), 1u) << loop_c;
    for (size_t i = 0; i < space.size(); ++i) {
      const std::unique_ptr<npu_kernel_conv> fresh = make(false);
      ASSERT_EQ(evaluate(*fresh, space[i]), evaluate(*k, space[i])) << loop_c << " " << i;
      EXPECT_TRUE(same_layouts(*fresh, *k)) << loop_c << " " << i;
    }
    // The last candidate again after the output grew taller.
    k->config_data(NPU_DATA_OUTPUT, taller);
    const std::unique_ptr<npu_kernel_conv> fresh = make(true);
    EXPECT_EQ(evaluate(*fresh, space.back()), evaluate(*k, space.back())) << loop_c;
    EXPECT_TRUE(same_layouts(*fresh, *k)) << loop_c;
  }
}
