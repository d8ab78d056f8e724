#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "../graph/compiler_log_capture.h"
#include "npu_dma_section.h"
#include "npu_hw.h"
#include "npu_section_status.h"
#include "scripted_kernel.h"

namespace {

// A compute-array section as the control program sees it: a name and a kind.
class cal_stand_in : public npu_section {
 public:
  explicit cal_stand_in(const std::string& name) : npu_section(NPU_SECTION_CAL, name) {}
};

constexpr int64_t kUnset = -1;

// The configured value of a field anywhere in the section (its addend for a symbol).
int64_t field_of(npu_dma_section* s, npu_dma_register_field field) {
  if (!s) return kUnset;
  for (int32_t reg = 0; reg < static_cast<int32_t>(NPU_DMA_REGISTER_COUNT); ++reg) {
    npu_dma_field_entry e;
    if (s->find_field(static_cast<npu_dma_register>(reg), field, e)) return e.value;
  }
  return kUnset;
}

std::string symbol_of(npu_dma_section* s, npu_dma_register_field field) {
  for (int32_t reg = 0; reg < static_cast<int32_t>(NPU_DMA_REGISTER_COUNT); ++reg) {
    npu_dma_field_entry e;
    if (s->find_field(static_cast<npu_dma_register>(reg), field, e)) return e.text;
  }
  return "";
}

npu_dma_section* dma_of(npu_kernel& k, npu_data_type port) {
  npu_bin_obj obj;
  k.get_npu_obj(obj);
  return obj.dma_section[port];
}

// 64 channels, 16 x 8 pixels with `pad` elements around them.
npu_data_layout_descriptor image_layout(uint32_t pad) {
  npu_data_layout_descriptor l;
  l.num_dims = 3;
  l.dims[0] = {NPU_LAYOUT_DIM_CHANNEL, 64, 0, 0};
  l.dims[1] = {NPU_LAYOUT_DIM_X, 16, pad, pad};
  l.dims[2] = {NPU_LAYOUT_DIM_Y, 8, pad, pad};
  return l;
}

// A 3x3 stride-1 convolution of a 16x8x64 TF8 input padded by 1, on hardware 2.0.
class KernelDma : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_version_ = npu_hw::VERSION;
    npu_hw::init(NPU_VERSION_2_0, false);
    k_.reset(new scripted_kernel("L", NPU_OP_CONVOLUTION));
    k_->config_data(NPU_DATA_INPUT, port_desc(16, 8, 64, 1, NPU_QUANT_TF8, -3));
    k_->config_data(NPU_DATA_WEIGHT, port_desc(3, 3, 64, 64, NPU_QUANT_TF8));
    k_->config_data(NPU_DATA_OUTPUT, port_desc(16, 8, 64, 1, NPU_QUANT_TF8));
    k_->config_data_layout(NPU_DATA_INPUT, image_layout(1));
    k_->config_data_layout(NPU_DATA_OUTPUT, image_layout(0));
    npu_mem_info m;
    m.addr = 512;
    m.addr_symbol = "$_4294967294+512";
    m.channel_extent = 64;
    k_->config_data_mem_info(NPU_DATA_INPUT, m);
    m.addr = 0;
    m.addr_symbol = "$_4294967295+0";
    m.channel_extent = 0;
    k_->config_data_mem_info(NPU_DATA_WEIGHT, m);
    m.addr = 4096;
    m.addr_symbol = "$_4294967294+4096";
    m.channel_extent = 64;
    k_->config_data_mem_info(NPU_DATA_OUTPUT, m);
    k_->set_geometry(1, 1, 1, 1);

    dd_.tcm = 1;
    dd_.tcm_bpv = 1;
    dd_.tcm_addr = 0x100;
    dd_.ddr_bpv = 1;
    dd_.enable_sync = 1;
    dd_.sync_buf_count = 2;
    t_ = {18, 6, 16, 4, 32, 1, 2, 2, 1, 32};
  }
  void TearDown() override { npu_hw::init(static_cast<npu_version>(saved_version_), false); }

  int32_t read_input(uint32_t levels) {
    return k_->init_dma_input_cfg(NPU_DATA_INPUT, dd_, NPU_DMA_SLIDE_DIR_2, NPU_DMA_SLIDE_DIR_1, t_,
                                  false, levels, false);
  }

  uint32_t saved_version_ = 1;
  std::unique_ptr<scripted_kernel> k_;
  npu_data_descriptor_i dd_;
  npu_tiling_descriptor_i t_;
};

}  // namespace

TEST_F(KernelDma, TiledInputReadOnThreeLevels) {
  ASSERT_EQ(NPU_SECTION_OK, read_input(3));
  npu_dma_section* s = dma_of(*k_, NPU_DATA_INPUT);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ("L_input_read_dma_cfg", s->getName());
  // The start skips one padded row (18 x 64) and one padded pixel (64).
  EXPECT_EQ("$_4294967294+1728", symbol_of(s, START_ADDR));
  npu_mem_info m;
  k_->get_data_mem_info(NPU_DATA_INPUT, m);
  EXPECT_EQ("$_4294967294+1728", m.addr_symbol);
  EXPECT_EQ(512u, m.addr);

  // Word size 32: sizes in words minus one, strides in words.
  struct Field {
    npu_dma_register_field field;
    int64_t value;
  } fields[] = {
      {DMA_DIMENSION, 2},       {SLIDE_DIR_0, 2},    {SLIDE_DIR_1, 1},
      {DIM0_BLK_SIZE_DWORD, 0}, {DIM0_NUM_BLKS, 1},  {STRIDE_DIM0, 1},
      {DIM1_BLK_SIZE, 17},      {DIM1_NUM_BLKS, 0},  {DIM0_INCR, 2},
      {DIM2_BLK_SIZE, 5},       {DIM2_NUM_BLKS, 1},  {STRIDE_DIM2, 144},
      {STRIDE_DIM2_FIRST, 108}, {ROW_INCR, 36},      {CLT_START_ADDR, 0x100},
      {ZERO_PAD_EN, 1},         {PAD_VALUE, 0x0303}, {PAD_DIM1_BOTTOM, 0},
      {PAD_DIM1_TOP, 1},        {PAD_DIM2_TOP, 1},   {EXTEND16_EN, 0},
      {CONCATE_EN, kUnset},     {DLBC_EN, kUnset},
  };
  for (const Field& f : fields) EXPECT_EQ(f.value, field_of(s, f.field)) << f.field;

  // A second read of the port reuses the section and moves the start again.
  ASSERT_EQ(NPU_SECTION_OK, read_input(3));
  EXPECT_EQ(s, dma_of(*k_, NPU_DATA_INPUT));
  EXPECT_EQ("$_4294967294+2944", symbol_of(s, START_ADDR));
}

TEST_F(KernelDma, OtherLevelsAndOneDimensionalReads) {
  ASSERT_EQ(NPU_SECTION_OK, read_input(4));
  npu_dma_section* s = dma_of(*k_, NPU_DATA_INPUT);
  EXPECT_EQ(1, field_of(s, CONCATE_EN));
  EXPECT_EQ(0, field_of(s, STRIPE_NUM_BLKS));     // 32 / 32 blocks
  EXPECT_EQ(1, field_of(s, DIM0_NUM_BLKS));       // 64 channels in blocks of 32
  EXPECT_EQ(17, field_of(s, C_DIM0_SIZE_DWORD));  // 32 x 18 bytes, 18 words
  EXPECT_EQ(18, field_of(s, P_STRIDE));           // 18 x 32 bytes
  EXPECT_EQ(0, field_of(s, C_PAD_TOP));           // 32 bytes, one word
  // Four levels without a channel block size cannot divide the channels.
  t_.num_cus = 0;
  EXPECT_EQ(NPU_SECTION_VALUE, k_->init_dma_input_cfg(NPU_DATA_INPUT2, dd_, NPU_DMA_SLIDE_DIR_2,
                                                      NPU_DMA_SLIDE_DIR_1, t_, false, 4, false));
  EXPECT_EQ(nullptr, dma_of(*k_, NPU_DATA_INPUT2));
  t_.num_cus = 32;
  npu_data_descriptor_i wide = dd_;
  wide.tcm_bpv = 2;
  k_->config_data(NPU_DATA_WEIGHT, [] {
    npu_tensor_descriptor d = port_desc(3, 3, 64, 64, NPU_QUANT_TF8);
    d.is_signed = 1;
    return d;
  }());
  ASSERT_EQ(NPU_SECTION_OK, k_->init_dma_input_cfg(NPU_DATA_WEIGHT, wide, NPU_DMA_SLIDE_DIR_2,
                                                   NPU_DMA_SLIDE_DIR_1, t_, false, 2, false));
  s = dma_of(*k_, NPU_DATA_WEIGHT);
  EXPECT_EQ("L_weight_read_dma_cfg", s->getName());
  EXPECT_EQ(1, field_of(s, DMA_DIMENSION));
  EXPECT_EQ(1, field_of(s, EXTEND16_EN));
  EXPECT_EQ(1, field_of(s, SIGN_EXT_EN));
  EXPECT_EQ("$_4294967295+0", symbol_of(s, START_ADDR));  // only the input ports start late

  ASSERT_EQ(NPU_SECTION_OK, k_->init_1d_dma(NPU_DATA_BIAS, 256, dd_, 3));
  s = dma_of(*k_, NPU_DATA_BIAS);
  EXPECT_EQ("L_bias_read_dma_cfg", s->getName());
  EXPECT_EQ(0, field_of(s, DMA_DIMENSION));
  EXPECT_EQ(7, field_of(s, DIM0_BLK_SIZE_DWORD));
  EXPECT_EQ(2, field_of(s, DIM0_NUM_BLKS));
  EXPECT_EQ(8, field_of(s, STRIDE_DIM0));
  EXPECT_EQ(NPU_SECTION_SELECTOR, read_input(5));
}

TEST_F(KernelDma, TilingCheckFailsBeforeAnyRecord) {
  struct Case {
    uint32_t xin, yin;
  } cases[] = {
      {2, 6},   // 2 - overlap 2 < padding x 1
      {18, 2},  // 2 - overlap 2 < padding y 1
      {1, 6},   // 1 - 2 wraps to a huge width: passes the x test, as the hardware figures do
  };
  for (const Case& c : cases) {
    t_.xin_slice = c.xin;
    t_.yin_slice = c.yin;
    if (c.xin == 1) {
      EXPECT_EQ(NPU_SECTION_OK, read_input(3));
      k_->reset();
      continue;
    }
    std::string log = compiler_log_of([&] { EXPECT_EQ(NPU_SECTION_VALUE, read_input(3)); });
    EXPECT_EQ("dma error: invalid tiling configuration\n\n", log);
    EXPECT_EQ(nullptr, dma_of(*k_, NPU_DATA_INPUT));
    npu_mem_info m;
    k_->get_data_mem_info(NPU_DATA_INPUT, m);
    EXPECT_EQ("$_4294967294+512", m.addr_symbol);
  }
  // The weight port has no vertical check; two levels have no horizontal one.
  t_.xin_slice = 2;
  t_.yin_slice = 2;
  EXPECT_EQ(NPU_SECTION_OK, k_->init_dma_input_cfg(NPU_DATA_WEIGHT, dd_, NPU_DMA_SLIDE_DIR_2,
                                                   NPU_DMA_SLIDE_DIR_1, t_, false, 3, false));
  t_.xin_slice = 18;
  t_.yin_slice = 6;
  ASSERT_EQ(NPU_SECTION_OK, read_input(3));
  npu_dma_section* kept = dma_of(*k_, NPU_DATA_INPUT);
  t_.yin_slice = 2;
  EXPECT_EQ(NPU_SECTION_VALUE, read_input(3));
  EXPECT_EQ(kept, dma_of(*k_, NPU_DATA_INPUT));  // a section already there stays
}

TEST_F(KernelDma, PaddingChecksFailAfterTheRecords) {
  struct Case {
    int32_t bx, by;
    const char* log;
  } cases[] = {
      {-1, 0, "dma xpad error: invalid tiling configuration\n\n"},
      {0, -1, "dma ypad error: invalid tiling configuration\n\n"},
      {0, 6, ""},  // as tall as the tile
  };
  for (const Case& c : cases) {
    k_->pad_bottom[0] = c.bx;
    k_->pad_bottom[1] = c.by;
    std::string log = compiler_log_of([&] { EXPECT_EQ(NPU_SECTION_VALUE, read_input(3)); });
    EXPECT_EQ(c.log, log);
    EXPECT_EQ(nullptr, dma_of(*k_, NPU_DATA_INPUT));
  }
  // On a section that exists the records before the padding are written.
  k_->pad_bottom[0] = k_->pad_bottom[1] = 0;
  ASSERT_EQ(NPU_SECTION_OK, k_->init_1d_dma(NPU_DATA_INPUT, 64, dd_, 1));
  npu_dma_section* s = dma_of(*k_, NPU_DATA_INPUT);
  k_->pad_bottom[1] = 3;
  t_.yin_slice = 3;
  EXPECT_EQ(NPU_SECTION_VALUE, read_input(3));
  EXPECT_EQ(s, dma_of(*k_, NPU_DATA_INPUT));
  EXPECT_EQ(2, field_of(s, DMA_DIMENSION));
  EXPECT_EQ(kUnset, field_of(s, PAD_DIM2_BOTTOM));
}

TEST_F(KernelDma, OutputWriteFollowsTheBiasAndTheLastRows) {
  struct Case {
    bool bias, last_rows;
    uint32_t y_blocks;
    int64_t limit, last_words;
  } cases[] = {
      {false, false, 2, 0, 63},  // 32 x 16 x 4 bytes
      {true, true, 2, 1, 63},    // 8 rows in two blocks of 4: the last is full
      {false, true, 3, 0, 31},   // blocks of 3 rows: 8 - 9 + 3 = 2 rows in the last
  };
  for (const Case& c : cases) {
    SetUp();
    if (c.bias) k_->config_data(NPU_DATA_BIAS, port_desc(64, 1, 1, 1, NPU_QUANT_TF32));
    t_.y_blocks = c.y_blocks;
    t_.yout_slice = c.y_blocks == 3 ? 3 : 4;
    ASSERT_EQ(NPU_SECTION_OK, k_->init_dma_output_cfg(dd_, NPU_DMA_SLIDE_DIR_2, NPU_DMA_SLIDE_DIR_1,
                                                      t_, c.last_rows, 3));
    npu_dma_section* s = dma_of(*k_, NPU_DATA_OUTPUT);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ("L_output_write_dma_cfg", s->getName());
    EXPECT_EQ(c.limit, field_of(s, CLT_ADDR_LIMIT_EN));
    EXPECT_EQ(c.last_words, field_of(s, WRCLT_LAST_BLK_SIZE));
    EXPECT_EQ("$_4294967294+4096", symbol_of(s, START_ADDR));
    TearDown();
  }
  SetUp();
  // More blocks than rows: the last block is not a wrapped, huge one.
  t_.y_blocks = 5;
  ASSERT_EQ(NPU_SECTION_OK,
            k_->init_dma_output_cfg(dd_, NPU_DMA_SLIDE_DIR_2, NPU_DMA_SLIDE_DIR_1, t_, true, 3));
  EXPECT_EQ(63, field_of(dma_of(*k_, NPU_DATA_OUTPUT), WRCLT_LAST_BLK_SIZE));
}

TEST_F(KernelDma, ControlProgramOfTheSectionsThatExist) {
  // Input on TCM 1 synchronised, weight on TCM 2 not, output synchronised, and a compute array.
  ASSERT_EQ(NPU_SECTION_OK, read_input(3));
  npu_data_descriptor_i w = dd_;
  w.tcm = 2;
  w.enable_sync = 0;
  ASSERT_EQ(NPU_SECTION_OK, k_->init_1d_dma(NPU_DATA_WEIGHT, 576, w, 1));
  npu_data_descriptor_i o = dd_;
  o.tcm = 0;
  ASSERT_EQ(NPU_SECTION_OK,
            k_->init_dma_output_cfg(o, NPU_DMA_SLIDE_DIR_2, NPU_DMA_SLIDE_DIR_1, t_, false, 3));
  k_->adopt_cal(new cal_stand_in("L_cal"));
  ASSERT_EQ(NPU_SECTION_OK, k_->npu_kernel::init_cpc());
  npu_bin_obj obj;
  k_->get_npu_obj(obj);
  ASSERT_NE(nullptr, obj.cpc_section);
  EXPECT_EQ("L_cpc", obj.cpc_section->getName());
  int size = 0, count = 0;
  EXPECT_EQ(NPU_SECTION_OK, obj.cpc_section->get_size(size));
  EXPECT_EQ(NPU_SECTION_OK, obj.cpc_section->get_entry_count(count));
  EXPECT_EQ(80, size);
  EXPECT_EQ(16, count);
}

namespace {

// Everything a layer's sections put into the object and the dump.
std::string program_of(npu_kernel& k) {
  std::ostringstream os;
  EXPECT_EQ(NPU_SECTION_OK, k.generate_ilm(os));
  npu_bin_obj obj;
  k.get_npu_obj(obj);
  for (npu_dma_section* s : obj.dma_section) {
    if (!s) continue;
    EXPECT_EQ(NPU_SECTION_OK, s->generateUboSection(os));
    for (const npu_patch_info& p : s->get_patch_info())
      os << "\npatch " << p.symbol << " " << p.location << " " << p.addend << " "
         << int(p.area_kind) << " " << p.byte_size << " " << p.bit_width << " " << p.bit_offset;
  }
  EXPECT_EQ(NPU_SECTION_OK, obj.cpc_section->generateUboSection(os));
  return os.str();
}

}  // namespace

TEST_F(KernelDma, RetryAfterAFailedBuildGivesTheProgramOfAFirstSuccess) {
  npu_tensor_descriptor in = port_desc(16, 8, 64, 1, NPU_QUANT_TF8, -3);
  in.compressed = 1;
  auto build = [&](scripted_kernel& k, int* cal_failures) {
    k.config_data(NPU_DATA_INPUT, in);
    k.on_dma = [this](scripted_kernel& self) {
      int32_t st = self.init_dma_input_cfg(NPU_DATA_INPUT, dd_, NPU_DMA_SLIDE_DIR_2,
                                           NPU_DMA_SLIDE_DIR_1, t_, false, 3, false);
      st |= self.init_1d_dma(NPU_DATA_WEIGHT, 576, dd_, 1);
      return st |
             self.init_dma_output_cfg(dd_, NPU_DMA_SLIDE_DIR_2, NPU_DMA_SLIDE_DIR_1, t_, true, 3);
    };
    k.on_cal = [cal_failures](scripted_kernel& self) {
      self.adopt_cal(new cal_stand_in("L_cal"));
      return (*cal_failures)-- > 0 ? NPU_SECTION_RESOURCE : NPU_SECTION_OK;
    };
  };
  int fail_once = 1, never = 0;
  build(*k_, &fail_once);
  EXPECT_EQ(NPU_SECTION_RESOURCE, k_->initialize(true));
  EXPECT_EQ(NPU_SECTION_OK, k_->initialize(true));
  const std::string retried = program_of(*k_);

  std::unique_ptr<scripted_kernel> first(k_.release());
  SetUp();
  build(*k_, &never);
  EXPECT_EQ(NPU_SECTION_OK, k_->initialize(true));
  EXPECT_EQ(program_of(*k_), retried);
  // 512, behind 256 bytes of meta data, then the padded start of 1216: each added once.
  EXPECT_NE(std::string::npos, retried.find("$_4294967294+1984"));
  EXPECT_NE(std::string::npos, retried.find("patch $_4294967294 "));
}

// A model's most negative zero point pads with its negation modulo the pad word, without the
// signed overflow of negating it.
TEST_F(KernelDma, MostNegativeZeroPointPadsWithoutOverflow) {
  k_->config_data(NPU_DATA_INPUT, port_desc(16, 8, 64, 1, NPU_QUANT_TF8, INT32_MIN));
  k_->config_data_layout(NPU_DATA_INPUT, image_layout(1));
  ASSERT_EQ(NPU_SECTION_OK, read_input(3));
  EXPECT_EQ(0, field_of(dma_of(*k_, NPU_DATA_INPUT), PAD_VALUE));
}
