/*
 * Checks load instructions of sets 1.1 and 2.0: the printed line, the encoded word, field widths
 * and refused opcodes. MakeLoad hides the set behind a LoadInstruction pointer, and Bits cuts a
 * field out of the raw word so that one slot can be compared without spelling out all 16 bytes.
 * Several tests encode a fresh instruction first and use it as the reference for fields that must
 * not touch the word.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "isa_status.h"
#include "isa_test_util.h"
#include "load_instruction.h"
#include "load_instruction_20.h"

namespace {

// A std::string rather than a literal, so that expected lines can be built with +.
const std::string ERR = "\nError:: Not Configured mandatory values\n";
const char* FRESH_LDMCAST = "a9 07 00 00 80 ff ff ff ff 18 04 00 00 00 90 11";

// R3.1.4 loading from R5.2 (A's RSS 6).
std::unique_ptr<LoadInstruction> MakeLoad(bool set20, unsigned opcode) {
  if (set20)
    return std::unique_ptr<LoadInstruction>(new LoadInstruction_20(3, 4, 1, opcode, 5, 6, 2));
  return std::unique_ptr<LoadInstruction>(new LoadInstruction(3, 4, 1, opcode, 5, 6, 2));
}

// Builds the value lowest bit first, matching the packing order. The count must not exceed 32, the
// width of the result.
unsigned Bits(const std::string& raw, int start, int count) {
  unsigned v = 0;
  for (int b = 0; b < count; ++b) v |= static_cast<unsigned>(BitAt(raw, start + b)) << b;
  return v;
}

TEST(LoadInstruction, WorkedWordAndFreshWord) {
  std::unique_ptr<LoadInstruction> fresh = MakeLoad(false, 1);
  EXPECT_EQ("", fresh->PrintILM());
  EXPECT_EQ(FRESH_LDMCAST, Encode(*fresh).hex);
  std::unique_ptr<LoadInstruction> ld = MakeLoad(false, 1);
  ASSERT_TRUE(ld->SetSyncEn(1) && ld->SetOpAOffset(0x100));
  EXPECT_EQ("ldmcast R3.1.4, R5.2, op_a_offset = 0x100, sync_en = 0x1;\n", ld->PrintILM());
  Encoded e = Encode(*ld);
  EXPECT_EQ(ISA_OK, e.status);
  // Against the fresh word, sync_en turns 04 into 24 (bit 85). The offset starts at bit 86, so
  // 0x100 sets bit 94 and gives the byte 40.
  EXPECT_EQ("a9 07 00 00 80 ff ff ff ff 18 24 40 00 00 90 11", e.hex);
}

TEST(LoadInstruction, DefaultsAndTextOnlyFields) {
  for (bool set20 : {false, true}) {
    std::unique_ptr<LoadInstruction> ld = MakeLoad(set20, 1);
    const std::string fresh = Encode(*ld).hex;
    // Zero code and mask fall back to their defaults in the word, so it must match the fresh one
    // while the line still shows the zeros.
    ASSERT_TRUE(ld->SetOpCtrlCode(0) && ld->SetOpCtrlMask(0) && ld->SetRssVld(0) &&
                ld->SetRssTag(3));
    EXPECT_EQ(
        "ldmcast R3.1.4, R5.2, rss_tag = 0x3, rss_vld = 0x0, op_ctrl_mask = 0x0, op_ctrl_code = "
        "0x0;\n",
        ld->PrintILM());
    EXPECT_EQ(fresh, Encode(*ld).hex);
    EXPECT_EQ(1u, Bits(Raw(*ld), 82, 2));  // the instruction's tag, not rss_tag

    std::unique_ptr<LoadInstruction> withNs = MakeLoad(set20, 1);
    withNs->SetNs(5);
    EXPECT_EQ("ldmcast R3.1.4, R5.2, ns = 0x5;\n", withNs->PrintILM());
    EXPECT_EQ(5u, Bits(Raw(*withNs), 0, 3));
  }
}

TEST(LoadInstruction, FieldWidthsPerSet) {
  std::unique_ptr<LoadInstruction> l11 = MakeLoad(false, 1), l20 = MakeLoad(true, 1);
  EXPECT_TRUE(l11->SetOpAOffset(0x7FFFF));
  // The offset has 19 bits in 1.1 and 18 in 2.0, where it also starts one bit lower. The Bits
  // checks below show that a refused value leaves the accepted one in place.
  EXPECT_FALSE(l20->SetOpAOffset(0x7FFFF));
  EXPECT_TRUE(l20->SetOpAOffset(0x3FFFF));
  EXPECT_FALSE(l11->SetOpAOffset(0x80000));
  EXPECT_FALSE(l11->SetOpImm(4));
  EXPECT_EQ(0x7FFFFu, Bits(Raw(*l11), 86, 19));
  EXPECT_EQ(0x3FFFFu, Bits(Raw(*l20), 85, 18));
}

TEST(LoadInstruction, Set20OnlyBehaviour) {
  LoadInstruction_20 ld(3, 4, 1, 12, 5, 6, 2);
  const std::string fresh = Raw(ld);
  // The slot holds the table's code, not the index: opcode 12 is encoded as 14.
  EXPECT_EQ(14u, Bits(fresh, 76, 6));
  ASSERT_TRUE(ld.SetZeroInsert(1) && ld.SetOpAHold(1));
  EXPECT_EQ(fresh, Raw(ld));
  ASSERT_TRUE(ld.SetReserved(1) && ld.SetKmeanEn(1));
  EXPECT_EQ("ldmcastq R3.1.4, R5.2, reserved = 0x1, kmean_en = 0x1;\n", ld.PrintILM());
  EXPECT_TRUE(BitAt(Raw(ld), 103));
  // These two fields do not count as set for printing, so the line stays empty, as for a fresh
  // instruction.
  LoadInstruction_20 hidden(3, 4, 1, 12, 5, 6, 2);
  ASSERT_TRUE(hidden.SetZeroInsert(1) && hidden.SetOpAHold(1));
  EXPECT_EQ("", hidden.PrintILM());
}

TEST(LoadInstruction, MandatoryImmediate) {
  std::unique_ptr<LoadInstruction> bare = MakeLoad(false, 2);
  // The mandatory flag alone makes the line print, with the error text right after the operands.
  bare->SetImmediateValuesAsMandatory();
  EXPECT_EQ("ldsmcast8 R3.1.4, R5.2" + ERR + ";\n", bare->PrintILM());
  std::unique_ptr<LoadInstruction> ld = MakeLoad(false, 2);
  ld->SetImmediateValuesAsMandatory();
  ASSERT_TRUE(ld->SetSyncEn(1));
  EXPECT_EQ("ldsmcast8 R3.1.4, R5.2" + ERR + ", sync_en = 0x1;\n", ld->PrintILM());
}

TEST(LoadInstruction, OpcodeOutsideTableIsRefused) {
  struct Case {
    bool set20;
    unsigned opcode;
  };
  // Index 12 is refused in 1.1 but valid in 2.0, so the limit depends on the set.
  for (const Case& c : {Case{false, 9}, Case{false, 12}, Case{true, 13}}) {
    std::unique_ptr<LoadInstruction> ld = MakeLoad(c.set20, c.opcode);
    ASSERT_TRUE(ld->SetSyncEn(1));
    std::ostringstream out;
    EXPECT_EQ(ISA_NO_ENCODING, ld->GenerateUBO(out));
    EXPECT_TRUE(out.str().empty());
    EXPECT_EQ("", ld->PrintILM());
  }
}

}  // namespace
