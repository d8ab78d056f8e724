#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../graph/compiler_log_capture.h"
#include "npu_lut_tables.h"
#include "npu_perf_model_lut.h"
#include "npu_section_status.h"
#include "tiled/npu_ti_kernel_avg_pool.h"
#include "tiled/npu_ti_kernel_depthwise_conv.h"
#include "tiled/npu_ti_kernel_max_pool.h"
#include "tiled/tiled_math.h"
#include "tiled_fixture.h"

namespace {

// The published hardware-2.0 max pool: 112x112x64 TF16 in, 56x56 TF8 out, 3x3, stride 2.
const tiled_layer kPublishedPool = {112,          112, 64, 56, 56, 3, 3, 2, 2, 0, 0, NPU_QUANT_TF16,
                                    NPU_QUANT_TF8};
// The published depthwise layer: 37x37x728, 3x3, stride 1, padding 1.
const tiled_layer kPublishedDepthwise = {37, 37, 728, 37, 37, 3, 3, 1, 1, 1, 1};

uint32_t value_of(const npu_param_value_set& s, uint32_t id) {
  for (const npu_param_value& v : s.values())
    if (v.id == id) return v.value;
  return NPU_PARAM_UNSET;
}

void apply_row(npu_kernel& k, const npu_lut_param& row) {
  for (uint32_t id = 0; id < 17; ++id) k.set_param(id, static_cast<uint32_t>(row.params[id]));
}

}  // namespace

TEST(TiledSearch, PublishedMaxPoolIsTheSearchBestAndTheTableHit) {
  hw_version_scope hw(NPU_VERSION_2_0);
  npu_mem_model mem;
  npu_perf_model model(mem);
  npu_ti_kernel_max_pool searched("pool1");
  configure_pool(searched, kPublishedPool);
  const search_outcome o = search_and_choose(model, searched);
  ASSERT_NE(nullptr, o.best);
  EXPECT_GT(o.candidates, 1u);
  const npu_lut_param& row = npu_lut_20[1];
  for (uint32_t id = 0; id <= 13; ++id)
    EXPECT_EQ(static_cast<uint32_t>(row.params[id]), searched.get_param(id)) << "id " << id;

  npu_perf_model_lut lut(mem);
  ASSERT_EQ(NPU_SECTION_OK, lut.init());
  npu_ti_kernel_max_pool cached("pool1");
  configure_pool(cached, kPublishedPool);
  lut.register_kernel(cached);
  EXPECT_EQ(NPU_SECTION_OK, lut.run(false, -1));
  EXPECT_EQ(1u, lut.get_candidate_count());
  ASSERT_NE(nullptr, lut.get_best(-1));
  EXPECT_EQ(28u, cached.get_param(0));
  EXPECT_EQ(NPU_SECTION_OK, build_and_link(cached));
}

TEST(TiledSearch, PublishedDepthwiseRowNeedsXTiling) {
  hw_version_scope hw(NPU_VERSION_2_0);
  for (bool xtiling : {false, true}) {
    npu_ti_kernel_depthwise_conv k("dw");
    configure_depthwise(k, kPublishedDepthwise);
    k.enable_xtiling(xtiling);
    ASSERT_FALSE(k.get_param_space().empty());
    apply_row(k, npu_lut_20[3]);
    EXPECT_EQ(xtiling ? NPU_SECTION_OK : NPU_SECTION_SELECTOR, k.initialize(false)) << xtiling;
  }
}

// Mode 2 (16-bit MACs) first, then xs and ys descending; odd widths only in mode 1.
TEST(TiledSearch, ListingOrderOnHardware20) {
  hw_version_scope hw(NPU_VERSION_2_0);
  npu_ti_kernel_depthwise_conv k("dw");
  configure_depthwise(k, {16, 8, 32, 16, 8, 3, 3, 1, 1, 1, 1});
  const std::vector<npu_param_value_set>& space = k.get_param_space();
  ASSERT_FALSE(space.empty());
  uint32_t last_mode = 2, last_xs = 0xFFFFFFFF, last_ys = 0xFFFFFFFF;
  bool saw_mode1 = false;
  for (const npu_param_value_set& s : space) {
    const uint32_t mode = value_of(s, 16), xs = value_of(s, 0), ys = value_of(s, 1);
    ASSERT_LE(mode, last_mode);  // modes never come back
    if (mode != last_mode) {
      last_xs = last_ys = 0xFFFFFFFF;
    }
    if (mode == 2) {
      EXPECT_EQ(0u, xs % 2) << xs;
    }
    saw_mode1 = saw_mode1 || mode == 1;
    EXPECT_TRUE(xs < last_xs || (xs == last_xs && ys < last_ys)) << xs << "x" << ys;
    last_mode = mode;
    last_xs = xs;
    last_ys = ys;
  }
  EXPECT_TRUE(saw_mode1);
  EXPECT_EQ(2u, value_of(space.front(), 16));
}

TEST(TiledSearch, WidthsHeightsAndElementSizes) {
  hw_version_scope hw(NPU_VERSION_1_1);
  // x tiling admits one wasted column: 8 for an output 7 wide.
  for (bool xtiling : {false, true}) {
    npu_ti_kernel_max_pool k("p");
    configure_pool(k, {7, 7, 32, 7, 7, 1, 1});
    k.enable_xtiling(xtiling);
    bool has8 = false;
    for (const npu_param_value_set& s : k.get_param_space()) has8 = has8 || value_of(s, 0) == 8;
    EXPECT_EQ(xtiling, has8);
  }
  // An output no taller than the kernel tries heights up to out_y + ky.
  {
    npu_ti_kernel_max_pool k("p");
    configure_pool(k, {4, 4, 32, 2, 2, 3, 3});
    const std::string log = compiler_log_of([&] { k.get_param_space(); }, 3);
    EXPECT_NE(std::string::npos, log.find("yout_slice==5")) << log;
    EXPECT_EQ(std::string::npos, log.find("yout_slice==6"));
  }
  // A 16-bit output makes the 8-bit input and weight 2-byte TCM elements.
  {
    npu_ti_kernel_max_pool k("p");
    configure_pool(k, {8, 8, 32, 8, 8, 1, 1, 1, 1, 0, 0, NPU_QUANT_TF8, NPU_QUANT_TF16});
    ASSERT_FALSE(k.get_param_space().empty());
    EXPECT_EQ(2u, k.layer_param().data_desc[NPU_DATA_INPUT].tcm_bpv);
    EXPECT_EQ(2u, k.layer_param().data_desc[NPU_DATA_WEIGHT].tcm_bpv);
    EXPECT_EQ(16u, k.layer_param().num_macs);
  }
}

TEST(TiledSearch, OutputBuffersCycleWholeTiles) {
  hw_version_scope hw(NPU_VERSION_1_1);
  npu_ti_kernel_depthwise_conv k("dw");
  // 3 channel slices x 2 column tiles x 1 row step: 6 output tiles.
  configure_depthwise(k, {12, 3, 96, 12, 3, 3, 3, 1, 1, 1, 1});
  npu_param_value_set chosen;
  for (const npu_param_value_set& s : k.get_param_space())
    if (value_of(s, 0) == 6 && value_of(s, 11) == 3 && value_of(s, 13) == 3) chosen = s;
  ASSERT_EQ(6u, value_of(chosen, 0));
  for (const npu_param_value& v : chosen.values()) k.set_param(v.id, v.value);
  k.set_param(8, 4);
  ASSERT_EQ(NPU_SECTION_OK, k.initialize(false));
  EXPECT_EQ(2u, k.tiled_param().o_buf);
  EXPECT_EQ(3u, k.tiled_param().o_loops);
  EXPECT_EQ(2u, k.get_param(8));
}

TEST(TiledSearch, InputTileOf64KiBFails) {
  hw_version_scope hw(NPU_VERSION_2_0);
  struct Case {
    uint32_t width;
    int32_t status;
  } cases[] = {{64, -8}, {62, NPU_SECTION_OK}};
  // One tile of 32 channels over the whole input: width x 32 rows x 32 bytes.
  for (const Case& c : cases) {
    npu_ti_kernel_max_pool k("p");
    configure_pool(k, {c.width, 32, 32, c.width / 2, 16, 2, 2, 2, 2});
    npu_param_value_set whole;
    for (const npu_param_value_set& s : k.get_param_space())
      if (value_of(s, 0) == c.width / 2 && value_of(s, 1) == 16) whole = s;
    ASSERT_EQ(c.width / 2, value_of(whole, 0));
    for (const npu_param_value& v : whole.values()) k.set_param(v.id, v.value);
    EXPECT_EQ(c.status, k.initialize(false)) << c.width;
  }
}

TEST(TiledSearch, UntiledGeometryIsRefusedQuickly) {
  hw_version_scope hw(NPU_VERSION_2_0);
  struct Case {
    tiled_layer l;
  } cases[] = {
      {{16, 16, 32, 16, 16, 3, 3, 0, 1}}, {{16, 16, 32, 16, 16, 3, 0}},
      {{0, 16, 32, 16, 16, 3, 3}},        {{16, 16, 0, 16, 16, 3, 3}},
      {{70000, 4, 32, 70000, 4, 1, 1}},   {{4, 1u << 30, 32, 4, 1u << 30, 1, 1}},
      {{8, 8, 70000, 8, 8, 1, 1}},
  };
  const auto start = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    npu_ti_kernel_max_pool k("p");
    configure_pool(k, c.l);
    std::string log = compiler_log_of([&] {
      EXPECT_TRUE(k.get_param_space().empty());
      EXPECT_EQ(NPU_SECTION_SELECTOR, try_set(k, {{0, 1}, {1, 1}, {3, 32}}));
    });
    EXPECT_NE(std::string::npos, log.find("geometry cannot be tiled")) << c.l.in_x;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// Every listed set passes; sets the search cannot list are refused before anything divides by
// them or sizes a buffer from them.
TEST(TiledSearch, OnlyListableSetsInitialise) {
  for (uint32_t version : {NPU_VERSION_1_1, NPU_VERSION_2_0}) {
    hw_version_scope hw(version);
    npu_ti_kernel_depthwise_conv dw("dw");
    configure_depthwise(dw, {28, 28, 64, 14, 14, 3, 3, 2, 2, 1, 1});
    npu_ti_kernel_max_pool mp("mp");
    configure_pool(mp, {30, 20, 96, 15, 10, 2, 2, 2, 2});
    for (npu_ti_kernel* k : {static_cast<npu_ti_kernel*>(&dw), static_cast<npu_ti_kernel*>(&mp)}) {
      const std::vector<npu_param_value_set> space = k->get_param_space();
      ASSERT_FALSE(space.empty());
      for (const npu_param_value_set& s : space)
        ASSERT_EQ(NPU_SECTION_OK, evaluate(*k, s)) << k->get_name();

      const npu_param_value_set& good = space.front();
      const struct {
        uint32_t id;
        uint32_t value;
      } corrupt[] = {{0, 0},
                     {3, 0},
                     {11, 0},
                     {8, 0},
                     {8, 17},
                     {6, 0x80000001u},
                     {7, 0x40000001u},
                     {10, value_of(good, 10) + 1},
                     {12, value_of(good, 12) + 1},
                     {13, value_of(good, 13) + 2},
                     {11, value_of(good, 11) + 1},
                     {16, 7},
                     {3, 64}};
      for (const auto& c : corrupt) {
        for (const npu_param_value& v : good.values()) k->set_param(v.id, v.value);
        k->set_param(c.id, c.value);
        EXPECT_NE(NPU_SECTION_OK, k->initialize(false))
            << k->get_name() << " id " << c.id << " = " << c.value;
      }
    }
  }
}

// The tiled families' ceilings are the same on either side of the 32-bit edge, where they change
// from the narrow division to the wide one; a ceiling over 0 is 0.
TEST(TiledSearch, CeilingsAgreeAcrossThe32BitEdge) {
  constexpr uint64_t kTop = 0xFFFFFFFFu;
  const struct {
    uint64_t a, b, ceil;
  } cases[] = {
      {0, 7, 0},
      {7, 7, 1},
      {8, 7, 2},
      {kTop, 1, kTop},
      {kTop, 2, 0x80000000u},
      {kTop - 1, kTop, 1},
      {kTop, kTop, 1},
      {kTop + 1, 2, 0x80000000u},
      {kTop + 2, kTop + 1, 2},
      {uint64_t{3} << 40, uint64_t{1} << 20, uint64_t{3} << 20},
      {5, 0, 0},
      {kTop, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ceil, tiled_math::ceil_div(c.a, c.b)) << c.a << " / " << c.b;
    if ((c.a | c.b) >> 32 == 0) {
      EXPECT_EQ(c.ceil,
                tiled_math::ceil_div32(static_cast<uint32_t>(c.a), static_cast<uint32_t>(c.b)))
          << c.a << " / " << c.b;
    }
  }
}

// Depthwise biases scaled by the MAC count: every value, on either side of the bounds where the
// product leaves 32 bits and in the lanes and the tail of the four-wide loop, as the 64-bit product
// held to 32 bits.
TEST(TiledSearch, BiasScalingSaturatesAsTheWideProduct) {
  constexpr int64_t kMax = INT32_MAX, kMin = INT32_MIN;
  for (int64_t factor : {int64_t{0}, int64_t{1}, int64_t{3}, int64_t{32}, int64_t{1000}, kMax,
                         kMax + 1, int64_t{0xFFFFFFFFu}}) {
    std::vector<int64_t> wide = {0, 1, -1, 3, -3, kMax, kMin, kMax - 1, kMin + 1};
    if (factor > 0) {
      for (int64_t edge : {kMax / factor, kMin / factor})
        for (int64_t d = -2; d <= 2; ++d)
          if (edge + d >= kMin && edge + d <= kMax) wide.push_back(edge + d);
    }
    std::vector<int32_t> v(wide.begin(), wide.end());
    tiled_math::scale_saturated(v.data(), static_cast<uint32_t>(v.size()), factor);
    for (size_t i = 0; i < wide.size(); ++i) {
      const int64_t want = std::min(kMax, std::max(kMin, wide[i] * factor));
      EXPECT_EQ(want, v[i]) << wide[i] << " * " << factor << " at " << i;
      int32_t alone = static_cast<int32_t>(wide[i]);  // the tail's own path
      tiled_math::scale_saturated(&alone, 1, factor);
      EXPECT_EQ(want, alone) << wide[i] << " * " << factor << " alone";
    }
  }
}

// What a search keeps for the sets it checks holds only for the configuration it was made under:
// after a change, the sets the search listed pass or fail as on a kernel configured so from the
// start, which never searched.
TEST(TiledSearch, ReconfiguredKernelChecksSetsAnew) {
  const tiled_layer before = {28, 28, 64, 14, 14, 3, 3, 2, 2, 1, 1};
  const struct {
    const char* change;
    tiled_layer after;
  } cases[] = {{"no padding", {28, 28, 64, 14, 14, 3, 3, 2, 2, 0, 0}},
               {"padding 3", {28, 28, 64, 14, 14, 3, 3, 2, 2, 3, 3}},
               {"padding across only", {28, 28, 64, 14, 14, 3, 3, 2, 2, 1, 0}}};
  for (uint32_t version : {NPU_VERSION_1_1, NPU_VERSION_2_0}) {
    hw_version_scope hw(version);
    for (const auto& c : cases) {
      npu_ti_kernel_depthwise_conv searched("dw");
      configure_depthwise(searched, before);
      const std::vector<npu_param_value_set> space = searched.get_param_space();
      ASSERT_FALSE(space.empty());
      for (const npu_param_value_set& s : space) ASSERT_EQ(NPU_SECTION_OK, evaluate(searched, s));
      searched.configure_padding(c.after.px, c.after.py, NPU_PADDING_ZERO);
      npu_ti_kernel_depthwise_conv fresh("dw");
      configure_depthwise(fresh, c.after);
      size_t refused = 0;
      for (const npu_param_value_set& s : space) {
        const int32_t expected = evaluate(fresh, s);
        refused += expected != NPU_SECTION_OK;
        ASSERT_EQ(expected, evaluate(searched, s)) << c.change << " on " << version;
      }
      EXPECT_GT(refused, 0u) << c.change << ": the change must refuse some listed set";
    }
  }
}

// The search's information lines tell which constraint turned each tiling down, the first one
// by its number (the width's padding rule is the fifth, between the row rules), then the sets
// without buffers and the sets listed. Counted per kind, over layers that between them reach
// each rule a search can fail.
TEST(TiledSearch, LogNamesTheFirstFailedConstraint) {
  struct log_case {
    const char* name;
    npu_version hw;
    bool depthwise;
    tiled_layer layer;
    const char* expected;
  };
  const log_case cases[] = {
      {"published depthwise", NPU_VERSION_2_0, true, kPublishedDepthwise,
       "1:24 3:14 nobuf:1 found:35 listed:35"},
      {"strided depthwise",
       NPU_VERSION_1_1,
       true,
       {112, 112, 32, 56, 56, 3, 3, 2, 2, 1, 1},
       "1:280 3:32 4:16 nobuf:33 found:79 listed:79"},
      {"wide padding",
       NPU_VERSION_2_0,
       true,
       {8, 8, 32, 8, 8, 7, 7, 1, 1, 6, 3},
       "4:6 7:6 nobuf:0 found:4 listed:4"},
      {"padding past a 2-wide output",
       NPU_VERSION_1_1,
       true,
       {2, 2, 32, 2, 2, 7, 7, 1, 1, 3, 3},
       "4:1 5:8 nobuf:0 found:0 listed:0"},
      {"padding past a 3-wide output",
       NPU_VERSION_2_0,
       true,
       {3, 3, 32, 3, 3, 5, 5, 1, 1, 4, 2},
       "4:2 5:6 nobuf:0 found:0 listed:0"},
      {"published pool", NPU_VERSION_2_0, false, kPublishedPool,
       "1:328 2:96 nobuf:8 found:8 listed:8"},
      {"short pool",
       NPU_VERSION_1_1,
       false,
       {4, 4, 32, 2, 2, 3, 3, 2, 2, 1, 1},
       "7:2 nobuf:0 found:8 listed:8"},
  };
  for (const log_case& c : cases) {
    hw_version_scope hw(c.hw);
    npu_ti_kernel_depthwise_conv dw("dw");
    npu_ti_kernel_max_pool pool("p");
    npu_ti_kernel& k = c.depthwise ? static_cast<npu_ti_kernel&>(dw) : pool;
    if (c.depthwise) {
      configure_depthwise(k, c.layer);
    } else {
      configure_pool(k, c.layer);
    }
    size_t listed = 0;
    const std::string log = compiler_log_of([&] { listed = k.get_param_space().size(); }, 3);
    std::string summary;
    for (int n = 1; n <= 7; ++n) {
      const int count = count_of(log, "the " + std::to_string(n) + "th tiling constrain filed");
      if (count != 0) summary += std::to_string(n) + ":" + std::to_string(count) + " ";
    }
    summary += "nobuf:" + std::to_string(count_of(log, "no viable buffer config")) +
               " found:" + std::to_string(count_of(log, "Found viable tiling")) +
               " listed:" + std::to_string(listed);
    EXPECT_EQ(c.expected, summary) << c.name;
  }
}

namespace {

// The light initialisation's results a target reads afterwards: the port layouts, the tiling
// figures and the output buffer count it may lower.
std::string derived_of(npu_ti_kernel& k) {
  std::ostringstream os;
  k.dump(os);
  os << "o_buf " << k.get_param(NPU_PARAM_O_BUF) << "\n";
  for (npu_data_type port : {NPU_DATA_INPUT, NPU_DATA_WEIGHT, NPU_DATA_BIAS, NPU_DATA_OUTPUT}) {
    npu_data_layout_descriptor l;
    if (k.get_data_layout(port, l) != NPU_SECTION_OK) continue;
    os << "port " << static_cast<uint32_t>(port) << ": " << l.num_dims << " " << l.header_size
       << " " << l.meta_size;
    for (const npu_data_layout_dim& d : l.dims)
      os << " " << d.dim << "/" << d.size << "/" << d.pad_before << "/" << d.pad_after;
    os << "\n";
  }
  return os.str();
}

}  // namespace

// What a kernel keeps across a layer's candidates (findings, layouts written in place) never
// shows: after each listed set, in the listing order and backwards, the kernel holds what one
// configured the same and given only that set holds.
TEST(TiledSearch, EachSetDerivesAsOnAFreshKernel) {
  struct layer_case {
    const char* name;
    npu_op_type op;
    tiled_layer layer;
    bool align_corners;
  };
  const layer_case cases[] = {
      {"depthwise", NPU_OP_DEPTHWISE, {28, 28, 64, 14, 14, 3, 3, 2, 2, 1, 1}, false},
      {"depthwise 7 rows", NPU_OP_DEPTHWISE, {16, 9, 64, 14, 7, 3, 3}, false},
      {"max pool", NPU_OP_MAX_POOL, {30, 20, 96, 15, 10, 2, 2, 2, 2}, false},
      {"average pool", NPU_OP_AVERAGE_POOL, {16, 8, 32, 16, 8, 3, 3, 1, 1, 1, 1}, false},
      {"resize", NPU_OP_SCALING, {4, 4, 32, 8, 8, 2, 2}, false},
      {"resize aligning corners", NPU_OP_SCALING, {4, 4, 32, 7, 7, 3, 3}, true},
  };
  const auto make = [](const layer_case& c) -> std::unique_ptr<npu_ti_kernel> {
    std::unique_ptr<npu_ti_kernel> k;
    if (c.op == NPU_OP_DEPTHWISE) {
      k.reset(new npu_ti_kernel_depthwise_conv("dw"));
      configure_depthwise(*k, c.layer);
    } else if (c.op == NPU_OP_SCALING) {
      npu_ti_kernel_resize* r = new npu_ti_kernel_resize("rs", c.op);
      k.reset(r);
      configure_resize(*r, c.layer, c.align_corners);
    } else {
      if (c.op == NPU_OP_MAX_POOL)
        k.reset(new npu_ti_kernel_max_pool("mp"));
      else
        k.reset(new npu_ti_kernel_avg_pool("ap", c.op));
      configure_pool(*k, c.layer);
    }
    return k;
  };
  for (uint32_t version : {NPU_VERSION_1_1, NPU_VERSION_2_0}) {
    hw_version_scope hw(version);
    for (const layer_case& c : cases) {
      for (bool backwards : {false, true}) {
        std::unique_ptr<npu_ti_kernel> searched = make(c);
        std::vector<npu_param_value_set> space = searched->get_param_space();
        ASSERT_GT(space.size(), 1u) << c.name;
        if (backwards) std::reverse(space.begin(), space.end());
        size_t derived = 0;
        for (size_t i = 0; i < space.size(); ++i) {
          std::unique_ptr<npu_ti_kernel> fresh = make(c);
          const int32_t status = evaluate(*fresh, space[i]);
          ASSERT_EQ(status, evaluate(*searched, space[i]))
              << c.name << " on " << version << (backwards ? " backwards" : "") << ", set " << i;
          if (status != NPU_SECTION_OK) continue;
          ++derived;
          ASSERT_EQ(derived_of(*fresh), derived_of(*searched))
              << c.name << " on " << version << (backwards ? " backwards" : "") << ", set " << i;
          // The weight DMA moves the weight tile of the tiling as derived, in whole DMA words.
          const ti_kernel_tiled_param& t = searched->tiled_param();
          const uint32_t w_bpv = searched->layer_param().data_desc[NPU_DATA_WEIGHT].tcm_bpv;
          const uint32_t words = tiled_math::ceil_div32(
              searched->get_kernel_tiling_size(t.ni_slice) / w_bpv, npu_hw::DMA_WORD_SIZE);
          EXPECT_EQ(words * npu_hw::DMA_WORD_SIZE, t.k_dma_size) << c.name << ", set " << i;
        }
        EXPECT_GT(derived, 1u) << c.name << " on " << version;
      }
    }
  }
}
