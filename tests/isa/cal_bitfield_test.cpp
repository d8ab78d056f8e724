#include <gtest/gtest.h>

#include <deque>

#include "cal_bitfield.h"
#include "field_name.h"

namespace {

const std::string ERR = "\nError:: Not Configured mandatory values\n";

// A field refers to its row of a field table, which outlives it.
CALBitfield Field(int width, unsigned id = 53, bool valueOnly = false) {
  static std::deque<CALFieldDef> rows;
  rows.push_back({id, width, false, valueOnly, 0, 0});
  return CALBitfield(rows.back());
}

TEST(CalBitfield, ValuesAreHeldToTheWidth) {
  struct Case {
    int width;
    unsigned fits;
    bool refuses;  // whether fits + 1 is refused
  };
  const Case cases[] = {
      {1, 1, true},
      {16, 0xFFFF, true},
      {31, 0x7FFFFFFF, true},
      {32, 0xFFFFFFFF, false},
      {45, 0xFFFFFFFF, false},
      {0, 0xFFFFFFFF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    CALBitfield f = Field(c.width);
    EXPECT_TRUE(f.SetFieldValue(0));
    EXPECT_TRUE(f.SetFieldValue(c.fits));
    if (c.refuses) {
      EXPECT_FALSE(f.SetFieldValue(c.fits + 1));
      EXPECT_EQ(c.fits, f.GetValue());  // the earlier value stays
    }
  }
  CALBitfield one = Field(1);
  EXPECT_FALSE(one.SetFieldValue(2));
  EXPECT_FALSE(one.IsSet());
  EXPECT_EQ("", one.PrintILM());
}

TEST(CalBitfield, OverrideMaxValueOnlyNarrows) {
  CALBitfield f = Field(4);
  EXPECT_FALSE(f.OverrideMaxValue(15));
  EXPECT_FALSE(f.OverrideMaxValue(16));
  EXPECT_TRUE(f.OverrideMaxValue(3));
  EXPECT_TRUE(f.SetFieldValue(3));
  EXPECT_FALSE(f.SetFieldValue(4));
}

TEST(CalBitfield, Text) {
  CALBitfield fresh = Field(5);
  EXPECT_EQ("", fresh.PrintILM());
  CALBitfield mandatory = Field(5);
  mandatory.OverrideMandatory();
  EXPECT_EQ(ERR, mandatory.PrintILM());

  CALBitfield zero = Field(5);
  ASSERT_TRUE(zero.SetFieldValue(0));
  EXPECT_EQ(", sync_en = 0x0", zero.PrintILM());
  CALBitfield valueOnly = Field(5, 49, true);
  ASSERT_TRUE(valueOnly.SetFieldValue(31));
  EXPECT_EQ(", 0x1f", valueOnly.PrintILM());
  CALBitfield hex = Field(32, 25);
  ASSERT_TRUE(hex.SetFieldValue(255));
  EXPECT_EQ(", op_ctrl_mask = 0xff", hex.PrintILM());
  CALBitfield full = Field(32, 25);
  ASSERT_TRUE(full.SetFieldValue(0xFFFFFFFF));
  EXPECT_EQ("0xffffffff", full.FieldValue());
}

TEST(CalBitfield, ValueTextIsMadeOnceAndKept) {
  CALBitfield sym = Field(32, 51);
  EXPECT_TRUE(sym.StringSetFunc("$_-1+64"));
  EXPECT_TRUE(sym.IsSet());
  EXPECT_EQ(0u, sym.GetValue());
  EXPECT_EQ(", op_a_offset = $_-1+64", sym.PrintILM());

  // The first text sticks; the value (and so the word) follows the setter.
  CALBitfield f = Field(8);
  ASSERT_TRUE(f.SetFieldValue(1));
  EXPECT_EQ(", sync_en = 0x1", f.PrintILM());
  ASSERT_TRUE(f.SetFieldValue(2));
  EXPECT_EQ(", sync_en = 0x1", f.PrintILM());
  EXPECT_EQ(2u, f.GetValue());
}

// The text keeps the value it first showed through any number of later sets, and a cleared
// symbol text lets the next text show the value of then.
TEST(CalBitfield, FirstTextOutlivesLaterValues) {
  CALBitfield early = Field(8);
  EXPECT_EQ("", early.PrintILM());  // asked before any value
  ASSERT_TRUE(early.SetFieldValue(5));
  EXPECT_EQ(", sync_en = 0x0", early.PrintILM());
  EXPECT_EQ(5u, early.GetValue());

  CALBitfield f = Field(8);
  ASSERT_TRUE(f.SetFieldValue(1));
  EXPECT_EQ("0x1", f.FieldValue());
  for (unsigned v : {2u, 3u, 1u, 4u}) ASSERT_TRUE(f.SetFieldValue(v));
  EXPECT_EQ("0x1", f.FieldValue());
  EXPECT_FALSE(f.SetFieldValue(256));  // a refused value leaves value and text alone
  EXPECT_EQ(4u, f.GetValue());
  EXPECT_TRUE(f.StringSetFunc(""));
  EXPECT_EQ("0x4", f.FieldValue());
  ASSERT_TRUE(f.SetFieldValue(7));
  EXPECT_EQ("0x4", f.FieldValue());

  CALBitfield sym = Field(8);
  ASSERT_TRUE(sym.SetFieldValue(2));
  EXPECT_TRUE(sym.StringSetFunc("$_3"));
  ASSERT_TRUE(sym.SetFieldValue(9));
  EXPECT_EQ("$_3", sym.FieldValue());
  EXPECT_TRUE(sym.StringSetFunc(""));
  EXPECT_EQ("0x9", sym.FieldValue());

  // A narrowed field keeps its narrower bound next to a kept text.
  CALBitfield narrow = Field(8);
  ASSERT_TRUE(narrow.SetFieldValue(1));
  EXPECT_EQ("0x1", narrow.FieldValue());
  EXPECT_TRUE(narrow.OverrideMaxValue(3));
  EXPECT_EQ(3u, narrow.GetMaxValue());
  EXPECT_TRUE(narrow.SetFieldValue(3));
  EXPECT_FALSE(narrow.SetFieldValue(4));
  EXPECT_EQ("0x1", narrow.FieldValue());
}

// A field with a narrowed bound, a symbol or a kept text carries them (and its row) along when it
// is moved; the field moved from is left with its row alone, and assigning over a field with an
// extra lets that extra go (the sanitizer build catches a double or missed release).
TEST(CalBitfield, MoveCarriesTheExtra) {
  CALBitfield sym = Field(8, 25);
  ASSERT_TRUE(sym.OverrideMaxValue(6));
  ASSERT_TRUE(sym.StringSetFunc("$_2"));
  CALBitfield moved(std::move(sym));
  EXPECT_EQ(", op_ctrl_mask = $_2", moved.PrintILM());
  EXPECT_EQ(6u, moved.GetMaxValue());
  EXPECT_EQ(255u, sym.GetMaxValue());  // NOLINT(bugprone-use-after-move): its row stays
  EXPECT_TRUE(sym.SetFieldValue(7));
  EXPECT_EQ(", op_ctrl_mask = 0x7", sym.PrintILM());

  CALBitfield kept = Field(8);
  ASSERT_TRUE(kept.SetFieldValue(1));
  EXPECT_EQ("0x1", kept.FieldValue());
  ASSERT_TRUE(kept.SetFieldValue(2));  // the text's value is kept apart now
  moved = std::move(kept);
  EXPECT_EQ(", sync_en = 0x1", moved.PrintILM());
  EXPECT_EQ(2u, moved.GetValue());
  EXPECT_EQ(255u, moved.GetMaxValue());
  moved = Field(4);  // over a field with an extra
  EXPECT_EQ(15u, moved.GetMaxValue());
  EXPECT_EQ("", moved.PrintILM());
}

// Rows assigned over fields already in use: the row decides the name, the width and whether the
// field is mandatory, and what a field's extra holds (a narrowed bound, a symbol) stays with it.
TEST(CalBitfield, AssignedRowsReplaceTheRowOnly) {
  static const CALFieldDef rows[] = {{25, 8, false, false, 0, 0}, {51, 4, true, false, 0, 0}};
  CALBitfield fields[2];
  ASSERT_TRUE(fields[0].OverrideMaxValue(6));  // an extra from here on
  ASSERT_TRUE(fields[0].StringSetFunc("$_2"));
  fields[0].OverrideMandatory();
  fields[1].OverrideMandatory();
  AssignCALFields(fields, rows, 2);
  EXPECT_EQ(6u, fields[0].GetMaxValue());
  EXPECT_EQ(", op_ctrl_mask = $_2", fields[0].PrintILM());
  EXPECT_EQ(15u, fields[1].GetMaxValue());
  EXPECT_EQ(ERR, fields[1].PrintILM());  // the row's flag

  CALBitfield plain[1];
  plain[0].OverrideMandatory();
  AssignCALFields(plain, rows, 1);
  EXPECT_EQ("", plain[0].PrintILM());  // a flag made before the row went with the old one
}

TEST(FieldName, TableEntries) {
  EXPECT_STREQ("rnd1_val", field_name[0]);
  EXPECT_STREQ("reserved", field_name[6]);
  EXPECT_STREQ("rseserved", field_name[54]);
  EXPECT_STREQ("init", field_name[89]);
  EXPECT_STREQ("sync_mode", field_name[94]);
}

}  // namespace
