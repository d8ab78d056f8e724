/*
 * Checks behaviour seen across instruction kinds, using dmib, store and signal instructions as
 * samples: how the destination is written at the head of a line, how a missing mandatory immediate
 * is reported, and how an unknown opcode is refused.
 */
#include <gtest/gtest.h>

#include "dmib_instruction.h"
#include "isa_status.h"
#include "isa_test_util.h"
#include "sig_instruction.h"
#include "store_instruction.h"

namespace {

// Starts and ends with a newline, so the closing semicolon lands on a line of its own.
const std::string ERR = "\nError:: Not Configured mandatory values\n";

// The head drops a tag of 255 and an RSS equal to the tag.
TEST(Instruction, HeadText) {
  struct Case {
    unsigned rsb, rss, tag;
    const char* line;
  };
  const Case cases[] = {
      {3, 4, 1, "dmib R3.1.4, R5.2, rss_vld = 0x1;\n"},
      {3, 4, 255, "dmib R3.4, R5.2, rss_vld = 0x1;\n"},
      {3, 2, 2, "dmib R3.2, R5.2, rss_vld = 0x1;\n"},
      {3, 255, 255, "dmib R3, R5.2, rss_vld = 0x1;\n"},
  };
  for (const Case& c : cases) {
    DMIBInstruction d(c.rsb, c.rss, c.tag, 0, 5, 6, 2);
    // Without a set field PrintILM would return an empty string and the head could not be
    // compared.
    ASSERT_TRUE(d.SetRssVld(1));
    EXPECT_EQ(c.line, d.PrintILM());
    EXPECT_EQ(std::to_string(c.rsb), d.GetInstructionRSB());
  }
}

TEST(Instruction, StoreMandatoryImmediate) {
  StoreInstruction st(9, 4, 1, 3, 5, 6, 2, 255, 0, 1);
  st.SetImmediateValuesAsMandatory();
  EXPECT_EQ("st32 R9.1.4, R5.2" + ERR + ";\n", st.PrintILM());
}

TEST(Instruction, SignalOpcodeOutsideTableIsRefused) {
  SIGInstruction s(3, 2, 1);
  ASSERT_TRUE(s.SetLoop0Init(1));
  std::ostringstream out;
  EXPECT_EQ(ISA_NO_ENCODING, s.GenerateUBO(out));
  EXPECT_TRUE(out.str().empty());
  EXPECT_EQ("", s.PrintILM());
}

}  // namespace
