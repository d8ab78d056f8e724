/*
 * Pins down the arithmetic that kernel setup rests on: splitting counts, fitting buffers, padding,
 * address symbols and layout sizes, and then the text form of the descriptors. Many rows sit
 * exactly on a bound, one step past it, or where a product leaves 32 or 64 bits, because a wrapped
 * result would look small and be accepted. Two tests change global hardware settings and put them
 * back at the end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "npu_helper.h"
#include "npu_hw.h"
#include "npu_kernel_dump.h"
#include "npu_kernel_port_names.h"
#include "npu_section_status.h"
#include "scripted_kernel.h"

// In each row a * b equals n, even when the split is refused. 362 is 181 * 2 and 404 is 4 * 101;
// both leave a factor above the limit of 100, and the outputs are still written.
TEST(KernelHelper, FactorizeSplitsByTheListedPrimes) {
  struct Case {
    uint32_t n, limit;
    int32_t status;
    uint32_t a, b;
  } cases[] = {
      {1000, 100, NPU_SECTION_OK, 25, 40},      {97, 100, NPU_SECTION_OK, 97, 1},
      {768, 32, NPU_SECTION_OK, 24, 32},        {362, 100, NPU_SECTION_SELECTOR, 181, 2},
      {404, 100, NPU_SECTION_SELECTOR, 1, 404}, {0, 0, NPU_SECTION_OK, 0, 1},
  };
  for (const Case& c : cases) {
    // Starting from 0 shows that b is really written: n = 0 must yield 0 and 1.
    uint32_t a = 0, b = 0;
    EXPECT_EQ(c.status, npu_helper::factorize(c.n, c.limit, a, b)) << c.n;
    EXPECT_EQ(c.a, a) << c.n;
    EXPECT_EQ(c.b, b) << c.n;
  }
}

TEST(KernelHelper, SizesAndPaddingFigures) {
  // Indexed by the numeric value of the quantization type, so the order matters. The last entry
  // expects a size of 0.
  const uint32_t bpv[] = {4, 1, 2, 1, 2, 4, 0};
  for (uint32_t q = 0; q < 7; ++q)
    EXPECT_EQ(bpv[q], npu_helper::get_bpv(static_cast<npu_quantization_type>(q))) << q;

  // The results agree with the first figure less the other two: 10 - 12 - 1 is negative and gives
  // 0, while 36 - 20 - 1 gives 15. 40 - 20 - 2 would be 18 and comes back as -1, the value that
  // the DMA setup reports as an invalid tiling.
  EXPECT_EQ(0, npu_helper::calc_pad_bottom(10, 12, 1));
  EXPECT_EQ(-1, npu_helper::calc_pad_bottom(40, 20, 2));
  EXPECT_EQ(15, npu_helper::calc_pad_bottom(36, 20, 1));
  // span - size would wrap in 32 bits into a huge padding.
  EXPECT_EQ(0, npu_helper::calc_pad_bottom(0, 0xFFFFFFFFu, 0xFFFFFFFFu));

  // The first six figures are multiplied and compared with the last: 16 * 16 * 32 * 2 is exactly
  // 16384 and fits, and one more factor of 2 does not.
  EXPECT_TRUE(npu_helper::fit_in_tcm(16, 16, 32, 2, 1, 1, 16384));
  EXPECT_FALSE(npu_helper::fit_in_tcm(16, 16, 32, 2, 1, 2, 16384));
  // 65536 * 65536 is 0 in 32 bits: it must not fit.
  EXPECT_FALSE(npu_helper::fit_in_tcm(65536, 65536, 1, 1, 1, 1, 32768));
  EXPECT_FALSE(npu_helper::fit_in_tcm(0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 2, 2, 2, 32768));
  // A zero factor makes the product 0, which fits even a capacity of 0, however large the other
  // factors are.
  EXPECT_TRUE(npu_helper::fit_in_tcm(0xFFFFFFFFu, 0xFFFFFFFFu, 0, 2, 2, 2, 0));
  // Past the capacity early, yet a last zero factor still fits; the bound itself fits.
  EXPECT_TRUE(npu_helper::fit_in_tcm(0xFFFFFFFFu, 2, 2, 2, 2, 0, 16));
  EXPECT_TRUE(npu_helper::fit_in_tcm(4, 4, 4, 4, 4, 4, 4096));
  EXPECT_FALSE(npu_helper::fit_in_tcm(4, 4, 4, 4, 4, 4, 4095));
  // Pair products of 2^32 whose product wraps to 0 in 64 bits, and the full 32-bit capacity.
  EXPECT_FALSE(npu_helper::fit_in_tcm(65536, 65536, 65536, 65536, 1, 1, 100));
  // The four factors of 65536 multiply to 2^64, which would be 0 in 64 bits.
  EXPECT_FALSE(npu_helper::fit_in_tcm(1, 1, 65536, 65536, 65536, 65536, 0xFFFFFFFFu));
  // 65535 * 65537 is 2^32 - 1, exactly the capacity; 65536 * 65536 in the next check is one more
  // and must fail.
  EXPECT_TRUE(npu_helper::fit_in_tcm(1, 65535, 1, 1, 65537, 1, 0xFFFFFFFFu));
  EXPECT_FALSE(npu_helper::fit_in_tcm(1, 65536, 1, 1, 65536, 1, 0xFFFFFFFFu));

  // Saturates exactly where the product leaves 64 bits, from either side of the 32-bit split.
  struct Mul {
    uint64_t a, b, product;
  };
  // The largest 64-bit value is both the saturated result and a legitimate product, as in kMax *
  // 1. A zero factor must give 0 and not saturate.
  constexpr uint64_t kMax = ~uint64_t{0};
  for (const Mul& m : {Mul{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFE00000001u},
                       Mul{uint64_t{1} << 32, 0xFFFFFFFFu, 0xFFFFFFFF00000000u},
                       Mul{uint64_t{1} << 32, uint64_t{1} << 32, kMax}, Mul{kMax, 1, kMax},
                       Mul{kMax, 0, 0}, Mul{0, kMax, 0}, Mul{uint64_t{3} << 62, 2, kMax}})
    EXPECT_EQ(m.product, npu_helper::saturating_mul(m.a, m.b)) << m.a << " * " << m.b;

  // The rule is window + ((blocks - 1) * slice - pad) * stride <= extent + pad. It does not apply
  // to a single block or to zero padding, which is why the second row passes with a window of 99
  // in an extent of 10.
  struct Pad {
    uint32_t blocks, slice, pad, stride, extent, window;
    bool ok;
  } pads[] = {
      {1, 8, 3, 1, 10, 3, true},
      {4, 8, 0, 1, 10, 99, true},
      {4, 1, 3, 2, 99, 3, false},  // stride * slice below the padding
      {4, 8, 1, 1, 25, 3, true},   // 3 + (24 - 1) = 26 <= 26
      {4, 8, 1, 1, 24, 3, false},
      // (blocks - 1) * slice is 2^32 + 1: in 32 bits the reach would be 0.
      {642, 6700417, 1, 1, 100, 3, false},
  };
  for (const Pad& p : pads)
    EXPECT_EQ(p.ok, npu_helper::verify_dma_padding(p.blocks, p.slice, p.pad, p.stride, p.extent,
                                                   p.window))
        << p.blocks << " " << p.slice << " " << p.extent;
}

// A symbol without a number gets one appended, and an existing first number is increased in place.
// The sum is kept in 64 bits, so 4294967295 + 1 carries on to 4294967296 instead of returning to
// 0.
TEST(KernelHelper, OffsetsAddToMemorySymbols) {
  struct Case {
    const char* before;
    uint64_t offset;
    const char* after;
  } cases[] = {
      {"$_5", 64, "$_5+64"},
      {"$_5+64", 64, "$_5+128"},
      {"$_4294967294+128+7", 8, "$_4294967294+136+7"},  // only the first number grows
      {"", 64, ""},
      {"$_5+64", 0, "$_5+64"},
      {"$_5+4294967295", 1, "$_5+4294967296"},
  };
  for (const Case& c : cases) {
    std::string s = c.before;
    EXPECT_EQ(NPU_SECTION_OK, npu_helper::add_offset_to_addr_symbol(s, c.offset));
    EXPECT_EQ(c.after, s);
  }
}

TEST(KernelHelper, BufferCountsPerHardwareVersion) {
  scripted_kernel k("k", NPU_OP_CONVOLUTION);
  // The version is a global that the buffer count depends on, so it is saved here and restored
  // after the loop. The loop uses EXPECT, which carries on after a failure; an ASSERT would return
  // early and leave the wrong version for later tests.
  const uint32_t saved = npu_hw::VERSION;
  struct Case {
    // For 300 bytes in 1000, version 2.0 gives 1000 / 300 rounded down, 3, whereas 1.1 gives 2. A
    // unit of 0 returns the maximum and must not be used as a divisor.
    uint32_t version, max, unit, capacity, count;
  } cases[] = {
      {NPU_VERSION_1_1, 8, 300, 1000, 2},
      {NPU_VERSION_2_0, 8, 300, 1000, 3},
      {NPU_VERSION_1_1, 8, 300, 0, 0},
      {NPU_VERSION_2_0, 8, 300, 0, 0},
      {NPU_VERSION_1_1, 3, 600, 500, 0},
      {NPU_VERSION_2_0, 3, 600, 500, 0},
      {NPU_VERSION_2_0, 5, 0, 10, 5},
      // On 2.0 the full count is tested by a product: exactly full, one byte short, and a product
      // beyond 32 bits.
      {NPU_VERSION_2_0, 8, 125, 1000, 8},
      {NPU_VERSION_2_0, 8, 126, 1000, 7},
      {NPU_VERSION_2_0, 8, 0x80000000u, 0xFFFFFFFFu, 1},
      // 2^31 * 2 wraps to 0 in 32 bits.
      {1, 2, 0x80000000u, 1000, 0},
      {NPU_VERSION_2_0, 2, 0x80000000u, 1000, 0},
  };
  for (const Case& c : cases) {
    npu_hw::VERSION = c.version;
    EXPECT_EQ(c.count, k.cal_buf_count(c.max, c.unit, c.capacity))
        << c.version << " " << c.max << " " << c.unit << " " << c.capacity;
  }
  npu_hw::VERSION = saved;
}

TEST(KernelHelper, LayoutDimensionsAndMetaSize) {
  npu_data_layout_descriptor l;
  l.num_dims = 4;
  l.dims[0] = {3, 64, 0, 0};
  l.dims[1] = {1, 56, 1, 1};
  l.dims[2] = {2, 56, 1, 1};
  l.dims[3] = {7, 9, 0, 0};  // not a kind: no part of any size
  uint32_t d1, d2, d3, d4;
  EXPECT_EQ(NPU_SECTION_OK, l.get_dim_info(d1, d2, d3, d4));
  // 56 plus one element of padding on either side. The fourth size has no dimension of its kind
  // and stays 1, so it does not disturb a product.
  EXPECT_EQ(58u, d1);
  EXPECT_EQ(58u, d2);
  EXPECT_EQ(64u, d3);
  EXPECT_EQ(1u, d4);
  EXPECT_EQ(58u * 58 * 64, l.get_size_info(1, false));

  const uint32_t saved = npu_hw::DATA_MEM_ALIGNMENT;
  npu_hw::DATA_MEM_ALIGNMENT = 256;
  // The header counts towards the meta size: 58 * 58 * 64 = 215296 bytes, plus 64, gives the
  // 215360 below.
  l.header_size = 64;
  // 215360 bytes are 842 blocks, rounded up to 1024.
  EXPECT_EQ(1024u, l.update_meta_size(1));
  EXPECT_EQ(1024u, l.update_meta_size(4));  // already set: kept whatever the size
  npu_hw::DATA_MEM_ALIGNMENT = saved;

  npu_data_layout_descriptor huge;
  huge.num_dims = 2;
  // Both dimensions have the same kind, so their sizes multiply to 2^32. The result is held at the
  // largest 32-bit value and reported as an error, not wrapped to 0.
  huge.dims[0] = {1, 0x10000, 0, 0};
  huge.dims[1] = {1, 0x10000, 0, 0};
  EXPECT_EQ(NPU_SECTION_SELECTOR, huge.get_dim_info(d1, d2, d3, d4));
  EXPECT_EQ(0xFFFFFFFFu, d1);
  EXPECT_EQ(0u, huge.update_meta_size(1));  // larger than 32 bits: no meta size
  EXPECT_EQ(0u, huge.meta_size);
}

TEST(KernelHelper, RecordTexts) {
  std::ostringstream os;
  npu_tensor_descriptor t = port_desc(56, 28, 64, 1, NPU_QUANT_TF8, -3);
  t.is_signed = 1;
  t.min = -1.5f;
  t.max = 2.0f;
  t.delta = 0.25;
  os << t;
  // This type is printed as its number, 2, whereas TF8 above is printed by name.
  t.quant = NPU_QUANT_FIXED16;
  t.is_signed = 0;
  os << t;
  EXPECT_EQ(
      "tensor_desc x=56 y=28 ni=64 no=1 is_signed=true quant{TF8 min=-1.5 max=2 offset=-3 "
      "delta=0.25}\n"
      "tensor_desc x=56 y=28 ni=64 no=1 is_signed=false quant{2 min=-1.5 max=2 offset=-3 "
      "delta=0.25}\n",
      os.str());

  os.str("");
  npu_data_layout_descriptor l;
  // A layout without dimensions prints nothing, so the expected text holds just the two lines of
  // the second print.
  os << l;
  l.num_dims = 2;
  l.dims[0] = {3, 64, 0, 0};
  l.dims[1] = {1, 56, 2, 0};
  os << l;
  EXPECT_EQ("desc dim #0 dim: 3 size: 64\ndesc dim #1 dim: 1 size: 56\n", os.str());

  os.str("");
  npu_tiling_descriptor_i td;
  // The nine values all differ, so two fields printed in each other's place would show.
  td.xin_slice = 1, td.yin_slice = 2, td.xout_slice = 3, td.yout_slice = 4, td.ni_slice = 5;
  td.x_blocks = 6, td.y_blocks = 7, td.ni_blocks = 8, td.no_blocks = 9;
  os << td;
  EXPECT_EQ(
      "npu_tiling_descriptor_i: \n\txin_slice: 1\n\tyin_slice: 2\n\txout_slice: 3\n"
      "\tyout_slice: 4\n\tni_slice: 5\n\tx_blocks: 6\n\ty_blocks: 7\n\tni_blocks: 8\n"
      "\tno_blocks: 9\n",
      os.str());

  os.str("");
  npu_data_descriptor_i dd;
  dd.tcm = -1, dd.tcm_bpv = 2, dd.tcm_addr = 4096, dd.ddr_bpv = 1, dd.enable_sync = 1;
  dd.sync_buf_count = 3;
  os << dd;
  EXPECT_EQ(" tcm: -1 tcm_bpv: 2 tcm_addr: 4096 ddr_bpv: 1 enable_sync: 1 sync_buf_count 3",
            os.str());

  os.str("");
  ti_kernel_tiled_param p = {};
  uint32_t w[18];
  // Word i holds 100 + i, so a printed number tells which word of the record it came from: 106 is
  // word 6. The copy ties this test to the order of the fields. Word 9 and the words from 13 on do
  // not appear in the text.
  for (uint32_t i = 0; i < 18; ++i) w[i] = 100 + i;
  std::memcpy(&p, w, sizeof w);
  os << p;
  EXPECT_EQ(
      "Tiled_param: \n      \tslice\t\tblocks\nni    \t100\t\t106\nxin   \t101\t\t\n"
      "yin   \t102\t\t110\nxout  \t103\t\t107\nyout  \t104\t\t111\n\n"
      "y_check\tddr_yout\tni_in_slice\n105\t\t108\t\t112\n",
      os.str());

  // The names are looked up by port number, so the table has to keep the order of the port
  // enumeration.
  EXPECT_STREQ("input", npu_kernel_port_names[NPU_DATA_INPUT]);
  EXPECT_STREQ("input2", npu_kernel_port_names[NPU_DATA_INPUT2]);
}
