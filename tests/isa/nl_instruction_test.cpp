/*
 * Checks the NL instruction, which encodes to two 16-byte words, in sets 1.1 and 2.0. MakeNl picks
 * the class, and small configure functions fill in fields so that one table can drive different
 * setups through the same comparison of line and bytes. The other tests cover refused words,
 * operand B, bits that default to 1, and getters.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "isa_status.h"
#include "isa_test_util.h"
#include "nl_instruction.h"
#include "nl_instruction_20.h"

namespace {

const unsigned N = 255;
const std::string ERR = "\nError:: Not Configured mandatory values\n";

// Destination R0.1.4 throughout.
std::unique_ptr<NLInstruction> MakeNl(bool set20, unsigned opcode, unsigned aTag, unsigned bRsb,
                                      unsigned bTag) {
  // The arguments are destination RSB, RSS, tag, the opcode, then RSB, RSS, tag for A and for B. A
  // tag or RSB of 255 means absent.
  if (set20) {
    return std::unique_ptr<NLInstruction>(
        new NLInstruction_20(0, 4, 1, opcode, 0, 0, aTag, bRsb, 0, bTag));
  }
  return std::unique_ptr<NLInstruction>(
      new NLInstruction(0, 4, 1, opcode, 0, 0, aTag, bRsb, 0, bTag));
}

// ASSERT_TRUE returns from the function it stands in, which must return void. A failure here ends
// this helper, not the calling test.
void SetSat(NLInstruction& nl) {
  nl.SetNs(1);
  ASSERT_TRUE(nl.SetKVal(0x1234) && nl.SetValidVal(5) && nl.SetRnd1Val(3) && nl.SetRnd2Val(2) &&
              nl.SetReluEn(1));
}

// Both sets accept alpha_byp, but just the 2.0 line prints it; there it also sets bit 23 of the
// second word, right above the 16 bits of alpha that start at bit 7.
void SetNop(NLInstruction& nl) {
  ASSERT_TRUE(nl.SetScaleMode(0) && nl.SetAlphaByp(1) && nl.SetAlphaVal(0x1234));
}

// K spans both words: its low 25 bits fill bits 89 to 113 of the first and the other 7 start the
// second, which gives fe ff ff 13 and then 7f.
void SetWideK(NLInstruction& nl) { ASSERT_TRUE(nl.SetKVal(0xFFFFFFFF)); }

TEST(NlInstruction, WorkedWords) {
  struct Row {
    bool set20;
    unsigned opcode, bRsb, bTag;
    // A plain function pointer is enough because the helpers keep no state.
    void (*configure)(NLInstruction&);
    const char* line;
    const char* bytes;
  };
  const Row rows[] = {
      {false, 3, N, N, SetSat,
       "nlsat32 R0.1.4, R0.2, 0x3, 0x2, 0x5, 0x1234, relu_en = 0x1, ns = 0x1;\n",
       "a9 07 00 00 80 ff ff ff ff a1 54 68 24 00 10 14 00 00 00 44 20 06 00 00 00 00 00 00 00 00 "
       "30 14"},
      {true, 3, N, N, SetSat,
       "nlsat32 R0.1.4, R0.2, 0x3, 0x2, 0x5, 0x1234, relu_en = 0x1, ns = 0x1;\n",
       "a9 07 00 00 80 ff ff ff ff a1 54 68 24 00 10 28 00 00 00 88 40 0c 01 00 00 00 00 00 00 00 "
       "30 28"},
      {false, 8, 1, 3, SetNop, "nlnop R0.1.4, R0.2, R1.3, 0x1234, scale_mode = 0x0;\n",
       "a8 07 00 00 80 ff ff ff ff 2e 04 00 00 00 10 14 00 1a 09 04 00 00 00 00 00 00 00 00 00 00 "
       "30 14"},
      {true, 8, 1, 3, SetNop,
       "nlnop R0.1.4, R0.2, R1.3, 0x1234, alpha_byp = 0x1, scale_mode = 0x0;\n",
       "a8 07 00 00 80 ff ff ff ff 2e 04 00 00 00 10 28 00 1a 89 08 00 00 01 00 00 00 00 00 00 00 "
       "30 28"},
      {false, 3, N, N, SetWideK, "nlsat32 R0.1.4, R0.2, 0xffffffff;\n",
       "a8 07 00 00 80 ff ff ff ff a1 04 fe ff ff 13 14 7f 00 00 04 00 00 00 00 00 00 00 00 00 00 "
       "30 14"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    std::unique_ptr<NLInstruction> nl = MakeNl(row.set20, row.opcode, 2, row.bRsb, row.bTag);
    row.configure(*nl);
    EXPECT_EQ(row.line, nl->PrintILM());
    Encoded e = Encode(*nl);
    EXPECT_EQ(ISA_OK, e.status);
    EXPECT_EQ(row.bytes, e.hex);
  }
}

TEST(NlInstruction, RefusedWords) {
  for (bool set20 : {false, true}) {
    // A without a tag: the line still shows it, the word is refused.
    std::unique_ptr<NLInstruction> noA = MakeNl(set20, 3, N, N, N);
    SetSat(*noA);
    EXPECT_EQ(0u, noA->PrintILM().find("nlsat32 R0.1.4, R0.255, 0x3"));
    // getlo, gethi and indexes outside the table have no code.
    std::unique_ptr<NLInstruction> getlo = MakeNl(set20, 0, 2, N, N);
    std::unique_ptr<NLInstruction> gethi = MakeNl(set20, 1, 2, N, N);
    std::unique_ptr<NLInstruction> past = MakeNl(set20, 9, 2, N, N);
    // Needed so that the empty line below comes from the opcode and not from having no field set.
    ASSERT_TRUE(past->SetReluEn(1));
    EXPECT_EQ("", past->PrintILM());
    struct Case {
      NLInstruction* nl;
      int status;
    };
    // A missing A tag and a missing opcode code give different statuses, -4 and -9. Neither may
    // write bytes to the stream.
    for (const Case& c : {Case{noA.get(), -4}, Case{getlo.get(), -9}, Case{gethi.get(), -9},
                          Case{past.get(), -9}}) {
      std::ostringstream out;
      EXPECT_EQ(c.status, c.nl->GenerateUBO(out));
      EXPECT_TRUE(out.str().empty());
    }
  }
}

TEST(NlInstruction, OperandBAndDefaultBits) {
  // B shown by its RSB but encoded by its tag.
  std::unique_ptr<NLInstruction> nl = MakeNl(false, 3, 2, 31, N);
  ASSERT_TRUE(nl->SetReluEn(1));
  EXPECT_EQ(0u, nl->PrintILM().find("nlsat32 R0.1.4, R0.2, R31.255, relu_en"));
  std::ostringstream out;
  nl->GenerateUBO(out);
  // With tag 3, as in the nlnop rows, these bits are set. Here the tag is 255, so B counts as
  // absent in the word even though the line shows its RSB.
  for (int b = 73; b <= 75; ++b) EXPECT_FALSE(BitAt(out.str(), b));
  // op_ctrl_vld (71), scale_mode (72) and out_sgnd_en (second word bit 26/27) default to 1.
  for (bool set20 : {false, true}) {
    const int outSgnd = 128 + (set20 ? 27 : 26);
    std::unique_ptr<NLInstruction> fresh = MakeNl(set20, 3, 2, N, N);
    std::unique_ptr<NLInstruction> cleared = MakeNl(set20, 3, 2, N, N);
    // Unlike a zero op_ctrl_code elsewhere, an explicit zero in these fields reaches the word.
    ASSERT_TRUE(cleared->SetOpCtrlVld(0) && cleared->SetScaleMode(0) && cleared->SetOutSgndEn(0));
    std::ostringstream f, c;
    fresh->GenerateUBO(f);
    cleared->GenerateUBO(c);
    for (int bit : {71, 72, outSgnd}) {
      EXPECT_TRUE(BitAt(f.str(), bit)) << bit;
      EXPECT_FALSE(BitAt(c.str(), bit)) << bit;
    }
    // The getter returns the stored field, which is 0 when unset, while the word carries a default
    // mask of all ones.
    EXPECT_EQ(0u, fresh->GetOpCtrlMask());
    EXPECT_EQ("", fresh->PrintILM());
  }
}

TEST(NlInstruction, MandatoryRoundingValuesAndGetters) {
  NLInstruction_20 nl(0, 4, 1, 5, 6, 7, 2, N, 0, N);
  nl.SetImmediateValuesAsMandatory();
  // Two mandatory values are missing, and each adds its own error text.
  EXPECT_EQ("cubic16 R0.1.4, R6.2" + ERR + ERR + ";\n", nl.PrintILM());
  ASSERT_TRUE(nl.SetOpCtrlCode(3) && nl.SetOpCtrlMask(0xff) && nl.SetOpCtrlNeg(1) &&
              nl.SetValidVal(31));
  // valid_val has five bits; the refused 32 leaves 31, as the getter shows below.
  EXPECT_FALSE(nl.SetValidVal(32));
  EXPECT_EQ(3u, nl.GetOpCtrlCode());
  EXPECT_EQ(0xffu, nl.GetOpCtrlMask());
  EXPECT_EQ(1u, nl.GetOpCtrlNeg());
  EXPECT_EQ(31u, nl.GetValidVal());
  EXPECT_EQ(6u, nl.GetOpARsb());
  EXPECT_EQ(7u, nl.GetOpARss());
  EXPECT_EQ(2u, nl.GetOpATag());
  EXPECT_EQ(5u, nl.GetOpcode());
}

}  // namespace
