/*
 * Tests the pool kernel in its average-pool, depthwise and PReLU uses, from the tiling search to
 * the built sections. A test configures ports, stride and padding from a small layer description,
 * then asks get_param_space() for the listed parameter sets or lets search_and_choose pick one;
 * some go on to build_and_link and inspect the DMA and CAL sections. The search also leaves state
 * in the kernel, such as the loop order and the full-pad flag, so these are read after it.
 * Parameters are addressed by numeric id.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../graph/compiler_log_capture.h"
#include "npu_section_status.h"
#include "pool/npu_kernel_pool.h"
#include "tiled_fixture.h"

namespace {

// The average-pool target: op type 9, a window-sized weight, custom weights when it corrects
// the edges.
void configure_avg(npu_kernel_pool& k, const tiled_layer& l, bool custom) {
  configure_common(k, l);
  // The last argument is the factor of an average over the window, 1/9 for 3x3.
  k.config_data(NPU_DATA_WEIGHT, port_of(l.kx, l.ky, l.ch, 1, NPU_QUANT_TF8, 1.0 / (l.kx * l.ky)));
  k.set_custom_weights(custom);
  k.configure_stride(l.sx, l.sy);
  // The padding mode goes with the weights: zero padding when custom weights correct the edges,
  // NPU_PADDING_CUSTOM when they do not.
  k.configure_padding(l.px, l.py, custom ? NPU_PADDING_ZERO : NPU_PADDING_CUSTOM);
}

// The PReLU target: op type 1 with a 1x1 weight and a coefficient per channel.
void configure_prelu(npu_kernel_pool& k, const tiled_layer& l) {
  configure_common(k, l);
  k.config_data(NPU_DATA_WEIGHT, port_of(1, 1, l.ch, 1, NPU_QUANT_TF8, 1.0));
  // The coefficients lie along x, so the channel count becomes the port's width.
  k.config_data(NPU_DATA_COEFF, port_of(l.ch, 1, 1, 1, NPU_QUANT_TF16, 1.0 / 256));
  npu_activation_descriptor act;
  act.type = NPU_ACTIVATION_PRELU;
  act.m = 7;
  act.p = 3;
  act.k = 1;
  k.configure_activation_data(act);
  k.configure_stride(1, 1);
  k.configure_padding(0, 0, NPU_PADDING_ZERO);
}

std::vector<uint32_t> column(npu_kernel& k, uint32_t id) { return column_of(k, id); }

}  // namespace

// The layer's output is 7 wide, yet each listed set must carry a width of 8: the search offers no
// alternative for parameter 0.
TEST(PoolKernel, ScaledWidthIsTheOnlyWidth) {
  hw_version_scope hw(NPU_VERSION_2_0);
  npu_kernel_pool k("up", NPU_OP_SCALING);
  configure_avg(k, {4, 4, 32, 7, 7, 1, 1}, false);
  const std::vector<uint32_t> widths = column(k, 0);
  ASSERT_FALSE(widths.empty());
  for (uint32_t w : widths) EXPECT_EQ(8u, w);
  EXPECT_EQ(6, k.get_loop_order());
}

// The flag is a result of the search: false on a freshly configured kernel, set once
// get_param_space() has run with custom weights, and still false for the same layer without them.
TEST(PoolKernel, FullPadPassSetsItsFlag) {
  hw_version_scope hw(NPU_VERSION_2_0);
  npu_kernel_pool k("ap", NPU_OP_SCALING);
  configure_avg(k, {35, 35, 32, 34, 34, 4, 4, 1, 1, 1, 1}, true);
  EXPECT_FALSE(k.full_pad_tiling());
  compiler_log_of([&] { EXPECT_FALSE(k.get_param_space().empty()); });
  EXPECT_TRUE(k.full_pad_tiling());
  EXPECT_EQ(5, k.get_loop_order());
  npu_kernel_pool plain("ap", NPU_OP_SCALING);
  configure_avg(plain, {35, 35, 32, 34, 34, 4, 4, 1, 1, 1, 1}, false);
  compiler_log_of([&] { plain.get_param_space(); });
  EXPECT_FALSE(plain.full_pad_tiling());
}

// Custom weights of a 3x3 window are read per x and y tile, each tile padded to the DMA word,
// and the weight layout carries that padding.
TEST(PoolKernel, CustomWeightsAreReadPerTile) {
  hw_version_scope hw(NPU_VERSION_2_0);
  probed<npu_kernel_pool> k("ap", NPU_OP_SCALING);
  configure_avg(k, {28, 28, 128, 28, 28, 3, 3, 1, 1, 1, 1}, true);
  npu_mem_model mem;
  npu_perf_model model(mem);
  ASSERT_NE(nullptr, search_and_choose(model, k).best);
  npu_data_layout_descriptor l;
  ASSERT_EQ(NPU_SECTION_OK, k.get_data_layout(NPU_DATA_WEIGHT, l));
  ASSERT_EQ(6, l.num_dims);
  const uint32_t xs = k.get_param(0), rows = k.get_param(11);
  // A 3x3 window needs 9 weights per output position, and the tile is rounded up to a multiple of
  // 32. As an example, 28 positions in one row take 252 bytes and are stored as 256.
  const uint32_t tile = (xs * rows * 9 + 31) / 32 * 32;
  const uint32_t tiles = l.dims[4].size * l.dims[5].size;
  EXPECT_EQ(xs, l.dims[2].size);
  // The header size is the padding of all tiles together; in the example of 252 bytes stored as
  // 256 it would be 4 per tile.
  EXPECT_EQ((tile - 9 * xs * rows) * tiles, l.header_size);
  ASSERT_EQ(NPU_SECTION_OK, build_and_link(k));
  npu_bin_obj obj;
  k.get_npu_obj(obj);
  EXPECT_NE(nullptr, obj.dma_section[NPU_DATA_WEIGHT]);
  EXPECT_EQ(10, k.cal()->data_source[1]->loop_count);
  // This loop advances by dims[4].size whole tiles at a time, so its stride must include their
  // padding.
  EXPECT_EQ(tile * l.dims[4].size, k.cal()->data_source[1]->loops[1].stride);
  EXPECT_EQ(2, static_cast<int32_t>(k.cal()->data_operator->op_count));
}

// Version 1.1 may list up to 8 buffers and just powers of two. Version 2.0 may list up to 16 and
// has to offer at least one count that is no power of two.
TEST(PoolKernel, BufferCountsByVersion) {
  const tiled_layer l = {28, 28, 128, 28, 28, 3, 3, 1, 1, 1, 1};
  for (uint32_t version : {NPU_VERSION_1_1, NPU_VERSION_2_0}) {
    hw_version_scope hw(version);
    npu_kernel_pool k("ap", NPU_OP_SCALING);
    configure_avg(k, l, true);
    bool non_power = false;
    for (uint32_t column_id : {6u, 8u}) {
      for (uint32_t n : column(k, column_id)) {
        EXPECT_LE(n, version == NPU_VERSION_1_1 ? 8u : 16u);
        if (version == NPU_VERSION_1_1) {
          // Clearing the lowest set bit leaves zero for a power of two: 8 & 7 is 0, whereas 6 & 5
          // is 4.
          EXPECT_EQ(0u, n & (n - 1)) << n;
        }
        non_power = non_power || (n & (n - 1)) != 0;
      }
    }
    EXPECT_EQ(version == NPU_VERSION_2_0, non_power);
  }
}

TEST(PoolKernel, BiasHalvesOutputBuffersUntilTheLoopsDivide) {
  hw_version_scope hw(NPU_VERSION_2_0);
  npu_kernel_pool k("dw", NPU_OP_DEPTHWISE);
  configure_common(k, {12, 3, 96, 12, 3, 3, 3, 1, 1, 1, 1});
  k.config_data(NPU_DATA_WEIGHT, port_of(3, 3, 96, 1, NPU_QUANT_TF8));
  k.config_data(NPU_DATA_BIAS, port_of(1, 1, 96, 1, NPU_QUANT_TF32));
  k.configure_stride(1, 1);
  k.configure_padding(1, 1, NPU_PADDING_ZERO);
  const std::vector<npu_param_value_set> space = k.get_param_space();
  ASSERT_FALSE(space.empty());
  // Starts from a listed set, so that the buffer count of 16 forced in below is the one value the
  // search did not choose.
  for (const npu_param_value& v : space.front().values()) k.set_param(v.id, v.value);
  k.set_param(8, 16);
  std::string log = compiler_log_of([&] { k.initialize(false); }, 1);
  EXPECT_NE(std::string::npos, log.find("loops not dividable")) << log;
  const uint32_t o_buf = k.get_param(8);
  EXPECT_LT(o_buf, 16u);
  // The loop count must be a multiple of the lowered buffer count: a count of 12, for instance,
  // would rule out 16 and 8 but accept 4.
  EXPECT_EQ(0u, (3u * k.get_param(13) / k.get_param(11)) % o_buf);
}

// A search that finds nothing must name the kernel and its geometry in the log and leave the loop
// order at -1. Output extents of 0 bring this about.
TEST(PoolKernel, NoTilingIsReported) {
  hw_version_scope hw(NPU_VERSION_2_0);
  npu_kernel_pool k("pr", NPU_OP_MAX_POOL);
  configure_prelu(k, {8, 8, 32, 0, 0, 1, 1});
  const std::string log = compiler_log_of([&] { EXPECT_TRUE(k.get_param_space().empty()); }, 1);
  EXPECT_NE(std::string::npos,
            log.find("pr cannot find tiling, input: 8 x 8 x 32, padding: 0, 0, stride: 1, 1, "
                     "output: 0 x 0"))
      << log;
  EXPECT_EQ(-1, k.get_loop_order());

  // Untrusted geometry: refused at once, never searched.
  const auto start = std::chrono::steady_clock::now();
  // In turn: a stride of 0, an input width of 0, a window width of 0, a height of 2^30 and a width
  // of 70000.
  const tiled_layer bad[] = {{8, 8, 32, 8, 8, 3, 3, 0, 1},
                             {0, 8, 32, 8, 8, 3, 3},
                             {8, 8, 32, 8, 8, 0, 3},
                             {4, 1u << 30, 32, 4, 1u << 30, 1, 1},
                             {70000, 2, 32, 70000, 2, 1, 1}};
  for (const tiled_layer& l : bad) {
    npu_kernel_pool p("ap", NPU_OP_SCALING);
    configure_avg(p, l, false);
    compiler_log_of([&] {
      EXPECT_TRUE(p.get_param_space().empty());
      // The geometry is refused as well when a caller applies parameters itself instead of taking
      // them from the search.
      EXPECT_EQ(NPU_SECTION_SELECTOR, try_set(p, {{0, 1}, {1, 1}, {3, 32}}));
    });
  }
  // One limit covers the five layers together, so a loop that walked the extents of the huge ones
  // would be noticed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(PoolKernel, PreluSections) {
  for (uint32_t version : {NPU_VERSION_1_1, NPU_VERSION_2_0}) {
    hw_version_scope hw(version);
    probed<npu_kernel_pool> k("pr", NPU_OP_MAX_POOL);
    configure_prelu(k, {14, 14, 64, 14, 14, 1, 1});
    npu_mem_model mem;
    npu_perf_model model(mem);
    ASSERT_NE(nullptr, search_and_choose(model, k).best);
    std::string text;
    ASSERT_EQ(NPU_SECTION_OK, build_and_link(k, &text)) << version;
    npu_bin_obj obj;
    k.get_npu_obj(obj);
    // The 1x1 weight port is configured but gets no DMA section, while the coefficients get one.
    EXPECT_EQ(nullptr, obj.dma_section[NPU_DATA_WEIGHT]);
    EXPECT_NE(nullptr, obj.dma_section[NPU_DATA_COEFF]);
    EXPECT_NE(nullptr, obj.dma_section[NPU_DATA_INPUT]);
    EXPECT_NE(nullptr, obj.dma_section[NPU_DATA_OUTPUT]);
    const npu_cal_data_operator& op = *k.cal()->data_operator;
    // Stops on any other count, since the three operators are read by index below.
    ASSERT_EQ(3, op.op_count);
    EXPECT_EQ(10u, op.ops[0].kind);
    EXPECT_EQ(3, op.ops[0].src_a);
    EXPECT_EQ(0, op.ops[0].rnd_mode);
    EXPECT_EQ(1u, op.ops[1].kind);
    EXPECT_EQ(0u, op.ops[2].kind);
    // PReLU scales negative inputs and passes the others through, hence a negative predicate.
    EXPECT_TRUE(op.ops[2].predicate.neg);
    EXPECT_EQ(3, k.cal()->activation[6]->entries[0].operand_src);
    EXPECT_EQ(3u, k.cal()->activation[6]->entries[0].kind);
    EXPECT_NE(std::string::npos, text.find("pr_coeff_read_dma_cfg")) << text.substr(0, 400);
  }
}

// A CAL section that cannot keep one kind of record, as when memory runs out.
class refusing_cal : public npu_cal_section {
 public:
  refusing_cal(const std::string& name, npu_cal_configure_type refused)
      : npu_cal_section(name), refused_(refused) {}
  // Fails for the one refused kind and hands the others to the base class, so the build goes on
  // normally up to that record.
  int configure(npu_cal_configure_type type, const void* record) override {
    return type == refused_ ? NPU_SECTION_VALUE : npu_cal_section::configure(type, record);
  }

 private:
  npu_cal_configure_type refused_;
};

class refused_pool : public npu_kernel_pool {
 public:
  explicit refused_pool(npu_cal_configure_type refused)
      : npu_kernel_pool("pr", NPU_OP_MAX_POOL), refused_(refused) {}
  // The kernel gets its CAL section through this virtual function, which lets a test put the
  // refusing section in place while the build code stays the same.
  npu_cal_section* new_cal_section(const std::string& name) const override {
    return new refusing_cal(name, refused_);
  }

 private:
  npu_cal_configure_type refused_;
};

// Refuses one kind of CAL record per round. The search still finds a tiling, so the failure has to
// come from the full initialisation, which must pass on the status of configure() for each of the
// five kinds.
TEST(PoolKernel, RefusedCalRecordFailsTheBuild) {
  for (npu_cal_configure_type refused :
       {CAL_CONFIG_DATA_SOURCE, CAL_CONFIG_DATA_LOADER, CAL_CONFIG_OPERATOR, CAL_CONFIG_ACTIVATION,
        CAL_CONFIG_DATA_STORE}) {
    refused_pool k(refused);
    configure_prelu(k, {14, 14, 64, 14, 14, 1, 1});
    npu_mem_model mem;
    npu_perf_model model(mem);
    ASSERT_NE(nullptr, search_and_choose(model, k).best);
    EXPECT_NE(NPU_SECTION_OK, k.initialize(true)) << "refused record kind " << refused;
  }
}

// Every listed set passes; sets the search could not list are refused, so a tiled 1x1 max-pool
// row found under the same key is not applied to the PReLU kernel.
TEST(PoolKernel, OnlyListableSetsInitialise) {
  hw_version_scope hw(NPU_VERSION_2_0);
  npu_kernel_pool avg("ap", NPU_OP_SCALING);
  configure_avg(avg, {28, 28, 128, 28, 28, 3, 3, 1, 1, 1, 1}, true);
  npu_kernel_pool prelu("pr", NPU_OP_MAX_POOL);
  configure_prelu(prelu, {14, 14, 64, 14, 14, 1, 1});
  for (npu_kernel_pool* k : {&avg, &prelu}) {
    const std::vector<npu_param_value_set> space = k->get_param_space();
    ASSERT_FALSE(space.empty());
    for (const npu_param_value_set& s : space)
      ASSERT_EQ(NPU_SECTION_OK, evaluate(*k, s)) << k->get_name();
    // Each entry spoils one parameter of a listed set: zeros, counts that are too large such as 17
    // buffers, 0x80000001, which is negative when read as signed, and pad parameters left unset.
    const struct {
      uint32_t id, value;
    } corrupt[] = {{0, 0},
                   {0, 5},
                   {3, 0},
                   {3, 16},
                   {6, 0},
                   {8, 17},
                   {7, 9},
                   {6, 0x80000001u},
                   {10, 0},
                   {11, 0},
                   {13, 0},
                   {14, NPU_PARAM_UNSET},
                   {15, NPU_PARAM_UNSET}};
    for (const auto& c : corrupt) {
      // Reloads a complete listed set each time, because parameter values persist and the previous
      // entry's change would otherwise still be in place.
      for (const npu_param_value& v : space.front().values()) k->set_param(v.id, v.value);
      k->set_param(c.id, c.value);
      compiler_log_of(
          [&] { EXPECT_NE(NPU_SECTION_OK, k->initialize(false)) << c.id << " = " << c.value; });
    }
  }
  // The tiled max pool's row of a 1x1 window: no pad parameters.
  npu_kernel_pool k("pr", NPU_OP_MAX_POOL);
  // A new kernel is needed because ids 14 and 15 must be unset: the one above may still hold
  // values from the sets applied to it, and ids a set does not name keep their old values.
  configure_prelu(k, {14, 14, 64, 14, 14, 1, 1});
  EXPECT_EQ(NPU_SECTION_SELECTOR, try_set(k, {{0, 14},
                                              {1, 14},
                                              {2, 32},
                                              {3, 32},
                                              {4, 1},
                                              {5, 1},
                                              {6, 2},
                                              {7, 8},
                                              {8, 4},
                                              {9, 32},
                                              {10, 1},
                                              {11, 14},
                                              {12, 14},
                                              {13, 14}}));
}
