/*
 * Checks the signal instruction, which encodes to three 16-byte words, in sets 1.1 and 2.0. Lines
 * and full byte strings are compared for one shared configuration, then headers, fields split
 * across words and field widths are checked bit by bit. Unlike other instructions, a fresh one
 * prints a full line, so the loop groups and the missing init are visible before any setter is
 * called.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "isa_status.h"
#include "isa_test_util.h"
#include "sig_instruction.h"
#include "sig_instruction_20.h"

namespace {

const std::string ERR = "\nError:: Not Configured mandatory values\n";
// Loop groups are printed even when zero; l0 is left out here because the examples configure it.
const std::string ZERO_LOOPS = ", l1=0x0 xx 0x0, l2=0x0 xx 0x0, l3=0x0 xx 0x0";

void ConfigureExample(SIGInstruction& s) {
  EXPECT_TRUE(s.SetLoop0Init(5) && s.SetLoop0CntMax(3) && s.SetLoop0Stride(0x20) && s.SetSyncEn(1));
}

TEST(SigInstruction, FreshLineReportsMissingInitAndShowsAllLoopGroups) {
  SIGInstruction s(3, 2, 0);
  EXPECT_EQ("sigb R3.2" + ERR + ", l0=0x0 xx 0x0" + ZERO_LOOPS + ";\n", s.PrintILM());
  SIGInstruction noSlot(3, 255, 0);
  // The slot 255 is dropped from the head, and the newline after R3 is the first character of the
  // error text.
  EXPECT_EQ(0u, noSlot.PrintILM().find("sigb R3\n"));
}

TEST(SigInstruction, WorkedExample11) {
  SIGInstruction s(3, 2, 0);
  ConfigureExample(s);
  EXPECT_EQ("sigb R3.2, init = 0x5, l0=0x3 xx 0x20" + ZERO_LOOPS + ", sync_en = 0x1;\n",
            s.PrintILM());
  Encoded e = Encode(s);
  EXPECT_EQ(ISA_OK, e.status);
  // init starts at bit 7, so 5 sets bits 7 and 9, seen in f1 02. In 1.1 the count 3 starts at bit
  // 74 and gives 0c; in 2.0 init is one bit shorter and the count gives 06.
  EXPECT_EQ(
      "f1 02 00 00 00 00 00 00 00 0c 00 00 00 00 88 11 "
      "00 00 00 00 00 00 00 00 00 00 00 08 00 00 a8 11 "
      "00 00 00 00 02 00 00 00 00 00 00 00 00 00 c8 11",
      e.hex);
}

TEST(SigInstruction, WorkedExample20) {
  SIGInstruction_20 s(3, 2, 0);
  ConfigureExample(s);
  EXPECT_TRUE(s.SetSyncMode(1));
  s.SetNs(5);
  EXPECT_EQ("sigb R3.2, init = 0x5, l0=0x3 xx 0x20" + ZERO_LOOPS +
                ", sync_mode = 0x1, sync_en = 0x1, ns = 0x5;\n",
            s.PrintILM());
  Encoded e = Encode(s);
  EXPECT_EQ(ISA_OK, e.status);
  EXPECT_EQ(
      "f5 02 00 00 00 00 00 00 00 06 00 00 00 00 08 23 "
      "00 00 00 00 00 00 00 00 00 00 00 40 00 00 28 23 "
      "00 00 00 00 10 00 00 00 00 01 00 00 00 00 48 23",
      e.hex);
}

TEST(SigInstruction, WordHeadersOfBothSets) {
  SIGInstruction s11(1, 2, 0);
  SIGInstruction_20 s20(1, 2, 0);
  const std::string w11 = Encode(s11).hex, w20 = Encode(s20).hex;
  ASSERT_EQ(48u * 3 - 1, w11.size());
  // Each byte takes three characters, so this picks bytes 12 to 15 of the first word. The word
  // number adds 0x20 to the last two bytes: 0x1088, 0x10a8, 0x10c8.
  EXPECT_EQ("00 00 88 10", w11.substr(12 * 3, 11));
  EXPECT_EQ("00 00 a8 10", w11.substr(28 * 3, 11));
  EXPECT_EQ("00 00 c8 10", w11.substr(44 * 3, 11));
  EXPECT_EQ("00 00 08 21", w20.substr(12 * 3, 11));
  EXPECT_EQ("00 00 28 21", w20.substr(28 * 3, 11));
  EXPECT_EQ("00 00 48 21", w20.substr(44 * 3, 11));
}

// Fields split over two words land on both sides of the header.
TEST(SigInstruction, SplitFieldsAndWidths) {
  struct Case {
    bool set20;
    int stride2Lo, stride2Hi;  // last bit of loop2_stride in word 1 / first range in word 2
    int checkLo, checkHi;
  };
  // The parts must add up to the field width. In 1.1 the 16-bit stride splits 4 + 12 (110 to 113,
  // then 0 to 11); in 2.0 it splits 1 + 15. Bits from 114 up belong to the header.
  for (const Case& c : {Case{false, 110, 11, 98, 15}, Case{true, 113, 14, 100, 17}}) {
    std::unique_ptr<SIGInstruction> s(c.set20 ? new SIGInstruction_20(0, 0, 0)
                                              : new SIGInstruction(0, 0, 0));
    ASSERT_TRUE(s->SetLoop2Stride(0xFFFF));
    ASSERT_TRUE(s->SetIterCntCheckSync(0xFFFFFFFF));
    const std::string w = Raw(*s);
    for (int b = c.stride2Lo; b <= 113; ++b) EXPECT_TRUE(BitAt(w, 128 + b)) << b;
    // Checking the bit next to each run catches a field placed one position off or made too wide.
    EXPECT_FALSE(BitAt(w, 128 + c.stride2Lo - 1));
    for (int b = 0; b <= c.stride2Hi; ++b) EXPECT_TRUE(BitAt(w, 256 + b)) << b;
    EXPECT_FALSE(BitAt(w, 256 + c.stride2Hi + 1));
    for (int b = c.checkLo; b <= 113; ++b) EXPECT_TRUE(BitAt(w, b)) << b;
    EXPECT_FALSE(BitAt(w, c.checkLo - 1));
    for (int b = 0; b <= c.checkHi; ++b) EXPECT_TRUE(BitAt(w, 128 + b)) << b;
    EXPECT_FALSE(BitAt(w, 128 + c.checkHi + 1));
  }
  SIGInstruction s11(0, 0, 0);
  SIGInstruction_20 s20(0, 0, 0);
  EXPECT_TRUE(s11.SetLoop0Init(0x7FFFF));
  EXPECT_FALSE(s20.SetLoop0Init(0x7FFFF));
  EXPECT_TRUE(s20.SetLoop0Init(0x3FFFF));
  const std::string w = Raw(s11);
  for (int b = 7; b <= 25; ++b) EXPECT_TRUE(BitAt(w, b)) << b;
  EXPECT_FALSE(BitAt(w, 26));
  EXPECT_FALSE(s20.SetNumSyncBuffer(64));
  EXPECT_TRUE(s20.SetNumSyncBuffer(63));
  EXPECT_FALSE(s11.SetNumSyncBuffer(4));
  EXPECT_FALSE(s11.SetMemSel(4));
}

TEST(SigInstruction, TextOnlyFieldsAndRollover) {
  SIGInstruction s(3, 2, 0);
  const std::string fresh = Raw(s);
  EXPECT_EQ(0u, s.GetRollOver());
  // dm_succ_max changes the ns shown in the line but not the ns slot of the word.
  ASSERT_TRUE(s.SetDmSuccMax(5) && s.SetRseserved(7) && s.SetLoop0Init(1));
  const std::string line = s.PrintILM();
  EXPECT_EQ(0u, line.find("sigb R3.2, rseserved = 0x7, init = 0x1, l0="));
  EXPECT_NE(std::string::npos, line.find(", ns = 0x5;\n"));
  const std::string w = Raw(s);
  EXPECT_EQ(1, static_cast<unsigned char>(w[0]) & 7);  // ns slot still 1
  // Compares the third word alone, since setting init changes the first.
  EXPECT_EQ(fresh.substr(32), w.substr(32));           // rseserved stays out of the words
  ASSERT_TRUE(s.SetRollover(1));
  EXPECT_EQ(1u, s.GetRollOver());
}

}  // namespace
