/*
 * Checks the register tables that npu_dma_layout returns for hardware versions 1.1 and 2.0. A
 * register id and a version lead to an entry with an offset and a list of bit fields, and
 * separately to a text order that names the fields to print, which may differ from the fields the
 * register holds. The first two tests walk the tables whole and derive what they expect from the
 * entries, while the last two pin chosen rows to literal numbers.
 */
#include <gtest/gtest.h>

#include <string>

#include "npu_dma_layout.h"
#include "npu_hw.h"

namespace {

TEST(DmaLayout, TablesHoldTheirInvariants) {
  for (uint32_t version : {NPU_VERSION_1_1, NPU_VERSION_2_0}) {
    SCOPED_TRACE(version);
    // Ids below the count serve as a plain index, and the count itself is the first id that must
    // give null.
    const uint32_t count = npu_dma_layout::register_count(version);
    EXPECT_EQ(version == NPU_VERSION_1_1 ? 55u : 58u, count);
    EXPECT_EQ(nullptr, npu_dma_layout::reg_field(version, static_cast<int32_t>(count)));
    uint32_t previous = 0;
    for (int32_t reg = 0; reg < static_cast<int32_t>(count); ++reg) {
      SCOPED_TRACE(npu_dma_layout::register_name(reg));
      const npu_dma_reg_field* entry = npu_dma_layout::reg_field(version, reg);
      ASSERT_NE(nullptr, entry);
      EXPECT_EQ(0u, entry->reset_value);
      EXPECT_EQ(0u, entry->offset % 4);
      // Each direction starts at 0; offsets ascend with ids but for the two shared pairs.
      const bool shared = reg == DMA_RD_START_ADDR1 || reg == DMA_RD_MAX_ADDR1;
      // A CFG register brings previous back to 0, so the ascent is checked within each direction
      // and not across the two.
      if (reg == DMA_WR_CFG || reg == DMA_RD_CFG)
        EXPECT_EQ(0u, entry->offset);
      else if (shared)
        EXPECT_EQ(previous, entry->offset);
      else
        EXPECT_LT(previous, entry->offset);
      previous = entry->offset;
      uint32_t used = 0;
      for (uint32_t i = 0; i < entry->field_count; ++i) {
        const npu_dma_field_info& f = entry->fields[i].info;
        // Keeps the shift below in range: a field of width 5 at bit 27 ends exactly at 32. The
        // shifted 1 has 64 bits because a field of width 32 would shift a 32-bit value by its full
        // width, which is undefined.
        ASSERT_LE(f.bit + f.width, 32u);
        const uint32_t bits = static_cast<uint32_t>(((uint64_t{1} << f.width) - 1u) << f.bit);
        EXPECT_EQ(0u, used & bits) << "overlapping fields";
        used |= bits;
      }
      const npu_dma_text_order* order = npu_dma_layout::text_order(version, reg);
      ASSERT_NE(nullptr, order);
      for (uint32_t i = 0; i < order->field_count; ++i)
        EXPECT_NE(nullptr, npu_dma_layout::field_name(order->fields[i]));
    }
  }
  EXPECT_STREQ("DMA_RD_META_END_ADDR", npu_dma_layout::register_name(DMA_RD_META_END_ADDR));
  EXPECT_STREQ("TH_MIN_VAL_SHIFT", npu_dma_layout::field_name(TH_MIN_VAL_SHIFT));
  EXPECT_EQ(nullptr, npu_dma_layout::field_name(89));
}

// A table entry answers from its places, any other entry by searching its list: both give the
// first field of the id, for every register and field id of both versions, and so does the
// version's place table.
TEST(DmaLayout, FindAgreesWithTheFieldList) {
  for (uint32_t version : {NPU_VERSION_1_1, NPU_VERSION_2_0}) {
    SCOPED_TRACE(version);
    // One byte per register and field id, register by register: 0 says the register lacks the
    // field, otherwise the byte is the field's index plus one.
    const uint8_t* places = npu_dma_layout::field_places(version);
    ASSERT_NE(nullptr, places);
    for (uint32_t r = 0; r < npu_dma_layout::register_count(version); ++r) {
      const npu_dma_reg_field* entry = npu_dma_layout::reg_field(version, static_cast<int32_t>(r));
      ASSERT_NE(nullptr, entry);
      // The copy lies outside the table, so find has to search its list and return a pointer into
      // the copy, not into the table entry.
      const npu_dma_reg_field copy = *entry;
      for (uint32_t f = 0; f <= NPU_DMA_FIELD_COUNT; ++f) {
        const npu_dma_register_field field = static_cast<npu_dma_register_field>(f);
        int first = -1;
        // Counts down so that the last match written is the lowest index; a register with no
        // fields leaves first at -1.
        for (uint32_t i = entry->field_count; i-- > 0;)
          if (entry->fields[i].field == field) first = static_cast<int>(i);
        EXPECT_EQ(first < 0 ? nullptr : &entry->fields[first].info, entry->find(field))
            << r << " " << f;
        EXPECT_EQ(first < 0 ? nullptr : &copy.fields[first].info, copy.find(field))
            << r << " " << f;
        // The id one past the last has no column in the place table; its index would land on the
        // next register's row.
        if (f < NPU_DMA_FIELD_COUNT) {
          EXPECT_EQ(first + 1, places[r * NPU_DMA_FIELD_COUNT + f]) << r << " " << f;
        }
      }
    }
  }
}

TEST(DmaLayout, RowsThatDifferBetweenVersions) {
  struct Case {
    npu_dma_register reg;
    npu_dma_register_field field;
    uint32_t offset_11, bit_11, width_11;  // width 0: the 1.1 register lacks the field
    uint32_t offset_20, bit_20, width_20;
  };
  // In these rows the read registers other than DMA_RD_CFG sit one word higher on 2.0, such as
  // 0x68 against 0x6C, while the write registers keep their offsets.
  const Case cases[] = {
      {DMA_RD_CFG, XFR_SLIDE_DIR0_FIRST, 0x00, 27, 5, 0x00, 27, 1},
      {DMA_WR_CFG, XFR_SLIDE_DIR0_FIRST, 0x00, 25, 1, 0x00, 25, 1},
      {DMA_RD_CFG, RE_CONCATE_EN, 0x00, 0, 0, 0x00, 29, 1},
      {DMA_WR_CFG, MACRO_TILE_EN, 0x00, 0, 0, 0x00, 26, 1},
      {DMA_RD_CLIENT_BUFF_CFG, CLT_NUM_BUF, 0x68, 0, 2, 0x6C, 0, 4},
      {DMA_WR_CLIENT_BUFF_CFG, CLT_BUF_SIZE, 0x44, 16, 14, 0x44, 16, 14},
      {DMA_RD_DIM0_CROP, CROP_LAST_PIXEL, 0x60, 8, 4, 0x64, 8, 5},
      {DMA_RD_DIM0_PAD_L, PAD_LEFT, 0x54, 0, 4, 0x58, 0, 4},
      {DMA_RD_C_PAD_BOTTOM, C_PAD_BOTTOM_LAST, 0x84, 16, 16, 0x88, 16, 16},
      {DMA_WR_DLBC_CFG, DLBC_EN, 0x50, 0, 0, 0x50, 0, 1},
      {DMA_WR_DLBC_THRESHOLD, TH_CNT_MAX_BLK_VAL, 0x58, 0, 0, 0x58, 24, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(npu_dma_layout::register_name(c.reg)) + "." +
                 npu_dma_layout::field_name(c.field));
    // Both entries are dereferenced unchecked, so a case may only name a register that exists in
    // both versions.
    const npu_dma_reg_field* e11 = npu_dma_layout::reg_field(1, c.reg);
    const npu_dma_reg_field* e20 = npu_dma_layout::reg_field(2, c.reg);
    EXPECT_EQ(c.offset_11, e11->offset);
    EXPECT_EQ(c.offset_20, e20->offset);
    const npu_dma_field_info* f11 = e11->find(c.field);
    if (c.width_11 == 0) {
      EXPECT_EQ(nullptr, f11);
    } else {
      ASSERT_NE(nullptr, f11);
      EXPECT_EQ(c.bit_11, f11->bit);
      EXPECT_EQ(c.width_11, f11->width);
    }
    const npu_dma_field_info* f20 = e20->find(c.field);
    ASSERT_NE(nullptr, f20);
    EXPECT_EQ(c.bit_20, f20->bit);
    EXPECT_EQ(c.width_20, f20->width);
  }
  // An entry without fields differs from a missing one: this register has its place on 1.1 but
  // nothing to set, whereas DMA_RD_DLBC_CFG gives null there.
  EXPECT_EQ(0u, npu_dma_layout::reg_field(1, DMA_WR_META_START_ADDR)->field_count);
  EXPECT_EQ(nullptr, npu_dma_layout::reg_field(1, DMA_RD_DLBC_CFG));
  EXPECT_EQ(0x94u, npu_dma_layout::reg_field(2, DMA_RD_META_END_ADDR)->offset);
}

TEST(DmaLayout, TextOrderDiffersFromLayout) {
  // Client buffer size has a layout in the write block but is never printed.
  const npu_dma_text_order* wr = npu_dma_layout::text_order(1, DMA_WR_CLIENT_BUFF_CFG);
  ASSERT_EQ(1u, wr->field_count);
  EXPECT_EQ(CLT_NUM_BUF, wr->fields[0]);
  // The 1.1 compression registers print fields they cannot hold.
  const npu_dma_text_order* dlbc = npu_dma_layout::text_order(1, DMA_WR_DLBC_THRESHOLD);
  // The count is asserted before the list is indexed, since a shorter list would be read past its
  // end.
  ASSERT_EQ(4u, dlbc->field_count);
  EXPECT_EQ(TH_CNT_MAX_BLK_VAL, dlbc->fields[0]);
  const npu_dma_text_order* crop = npu_dma_layout::text_order(2, DMA_RD_DIM0_CROP);
  ASSERT_EQ(2u, crop->field_count);
  EXPECT_EQ(CROP_FIRST_PIXEL, crop->fields[0]);
  EXPECT_EQ(CROP_LAST_PIXEL, crop->fields[1]);
  EXPECT_EQ(20u, npu_dma_layout::text_order(2, DMA_RD_CFG)->field_count);
  EXPECT_EQ(nullptr, npu_dma_layout::text_order(1, DMA_RD_META_START_ADDR));
}

}  // namespace
