/*
 * Checks the line and the word of the dmib instruction in both sets, and which fields reach the
 * word at all. Each test builds instructions directly, sets fields and compares PrintILM and
 * GenerateUBO results with literals or with the fresh 1.1 word.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "dmib_instruction.h"
#include "dmib_instruction_20.h"
#include "isa_status.h"
#include "isa_test_util.h"

namespace {

// Even with nothing set, the word holds ns 1, code 15 and a mask of 32 ones.
const char* FRESH_11 = "b1 07 00 00 80 ff ff ff ff 40 00 00 00 00 10 15";

TEST(DmibInstruction, WorkedWordsOfBothSets) {
  DMIBInstruction d11(10, 4, 1, 0, 5, 6, 2);
  DMIBInstruction_20 d20(10, 4, 1, 0, 5, 6, 2);
  for (DMIBInstruction* d :
       {static_cast<DMIBInstruction*>(&d11), static_cast<DMIBInstruction*>(&d20)}) {
    d->SetNs(1);
    ASSERT_TRUE(d->SetOpCtrlMask(0xFF) && d->SetOpCtrlCode(3) && d->SetOpCtrlNeg(1));
    EXPECT_EQ("dmib R10.1.4, R5.2, op_ctrl_mask = 0xff, op_ctrl_code = 0x3, op_ctrl_neg = 0x1;\n",
              d->PrintILM());
  }
  // The words differ in the last byte alone, where RSB 10 sits one bit higher in 2.0.
  Encoded e11 = Encode(d11), e20 = Encode(d20);
  EXPECT_EQ(0, e11.status);
  EXPECT_EQ(0, e20.status);
  EXPECT_EQ("f1 01 00 00 80 7f 00 00 80 40 00 00 00 00 10 15", e11.hex);
  EXPECT_EQ("f1 01 00 00 80 7f 00 00 80 40 00 00 00 00 10 2a", e20.hex);
}

TEST(DmibInstruction, FieldsOutsideTheWord) {
  DMIBInstruction fresh(10, 4, 1, 0, 5, 6, 2);
  EXPECT_EQ("", fresh.PrintILM());
  EXPECT_EQ(FRESH_11, Encode(fresh).hex);
  DMIBInstruction d(10, 4, 1, 0, 5, 6, 2);
  ASSERT_TRUE(d.SetReserved(7) && d.SetDmibRssVld(0) && d.SetDmibRssTag(3) && d.SetDmibIncrVal(5));
  // Zero code and mask encode as their defaults, so the word stays equal to the fresh one although
  // the line prints the zeros.
  ASSERT_TRUE(d.SetOpCtrlCode(0) && d.SetOpCtrlMask(0) && d.SetRssVld(0));
  d.SetNs(1);
  EXPECT_EQ(
      "dmib R10.1.4, R5.2, reserved = 0x7, rss_vld = 0x0, op_ctrl_mask = 0x0, op_ctrl_code = 0x0, "
      "dmib_rss_vld = 0x0, dmib_rss_tag = 0x3, dmib_incr_val = 0x5;\n",
      d.PrintILM());
  EXPECT_EQ(FRESH_11, Encode(d).hex);
  EXPECT_TRUE(d.SetReserved(0xFFFFFFFF));
  EXPECT_FALSE(d.SetDmibIncrVal(8));
  EXPECT_FALSE(d.SetDmibRssTag(4));
}

TEST(DmibInstruction, MnemonicOutsideTableIsRefused) {
  DMIBInstruction_20 d(10, 4, 1, 1, 5, 6, 2);
  // One field is set because a fresh instruction prints an empty line anyway.
  ASSERT_TRUE(d.SetOpCtrlCode(3));
  std::ostringstream out;
  EXPECT_EQ(ISA_NO_ENCODING, d.GenerateUBO(out));
  EXPECT_TRUE(out.str().empty());
  EXPECT_EQ("", d.PrintILM());
}

}  // namespace
