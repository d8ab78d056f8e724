/*
 * Checks store instructions as ILM text from PrintILM and as the encoded word, for the base class
 * and its 2.0 subclass. MakeStore builds either one from the same operands; the tests then set
 * fields and compare the outputs. Setting a field to zero can change the text while the word stays
 * the same.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "isa_status.h"
#include "isa_test_util.h"
#include "store_instruction.h"
#include "store_instruction_20.h"

namespace {

// Passed as B's RSB, 255 makes PrintILM leave the operand out, yet the encoded bytes equal those
// of R8.1.
const unsigned N = 255;

// R9.1.4 storing A = R5.2 (RSS 6) and B = R8.1 (RSS 10) unless B's RSB is given.
std::unique_ptr<StoreInstruction> MakeStore(bool set20, unsigned opcode, unsigned bRsb = 8) {
  if (set20)
    return std::unique_ptr<StoreInstruction>(
        new StoreInstruction_20(9, 4, 1, opcode, 5, 6, 2, bRsb, 10, 1));
  return std::unique_ptr<StoreInstruction>(
      new StoreInstruction(9, 4, 1, opcode, 5, 6, 2, bRsb, 10, 1));
}

TEST(StoreInstruction, WorkedWords) {
  std::unique_ptr<StoreInstruction> st = MakeStore(false, 3);
  ASSERT_TRUE(st->SetSyncEn(1) && st->SetOpImm(7));
  EXPECT_EQ("st32 R9.1.4, R5.2, R8.1, 0x7, sync_en = 0x1;\n", st->PrintILM());
  Encoded e = Encode(*st);
  EXPECT_EQ(ISA_OK, e.status);
  EXPECT_EQ("1e 00 00 00 fe ff ff ff 67 90 00 00 00 00 90 14",
            e.hex);  // op_imm stays out of bits 109-113

  // With sync_en set, the tenth byte reads 0x90 above and 0x50 here. Bit 78 is the 0x40 of that
  // byte, which the word with no field set, further down, leaves clear at 0x10.
  std::unique_ptr<StoreInstruction> st20 = MakeStore(true, 4);
  ASSERT_TRUE(st20->SetSyncEn(1));
  EXPECT_EQ("st128 R9.1.4, R5.2, R8.1, sync_en = 0x1;\n", st20->PrintILM());
  EXPECT_EQ("1e 00 00 00 fe ff ff ff 27 50 00 00 00 00 10 29", Encode(*st20).hex);

  std::unique_ptr<StoreInstruction> fresh = MakeStore(false, 4);
  EXPECT_EQ("", fresh->PrintILM());
  EXPECT_EQ("1e 00 00 00 fe ff ff ff 27 10 00 00 00 00 90 14", Encode(*fresh).hex);
}

TEST(StoreInstruction, AbsentBStillEncodesItsTag) {
  std::unique_ptr<StoreInstruction> st = MakeStore(false, 4, N);
  std::unique_ptr<StoreInstruction> ref = MakeStore(false, 4);
  ASSERT_TRUE(st->SetSyncEn(1) && ref->SetSyncEn(1));
  EXPECT_EQ("st128 R9.1.4, R5.2, sync_en = 0x1;\n", st->PrintILM());
  EXPECT_EQ(Encode(*ref).hex, Encode(*st).hex);
}

TEST(StoreInstruction, DefaultsWidthsAndHold) {
  for (bool set20 : {false, true}) {
    std::unique_ptr<StoreInstruction> st = MakeStore(set20, 4);
    // Taken before any setter runs, as it is the reference for the fields set to zero below.
    const std::string fresh = Encode(*st).hex;
    ASSERT_TRUE(st->SetOpCtrlCode(0) && st->SetOpCtrlMask(0) && st->SetRssVld(0));
    EXPECT_EQ("st128 R9.1.4, R5.2, R8.1, rss_vld = 0x0, op_ctrl_mask = 0x0, op_ctrl_code = 0x0;\n",
              st->PrintILM());
    EXPECT_EQ(fresh, Encode(*st).hex);
    // Bits 109 to 113 give op_imm five bits, so 31 is the largest value that fits and 32 is
    // refused.
    EXPECT_FALSE(st->SetOpImm(32));
    EXPECT_EQ(!set20, st->SetOpAOffset(0x7FFFF));
    ASSERT_TRUE(st->SetOpAHold(1));
    // 2.0 keeps op_a_hold out of text and word (bit 78 is sync_en there).
    EXPECT_EQ(set20, st->PrintILM().find("op_a_hold") == std::string::npos);
    EXPECT_EQ(!set20, BitAt(Raw(*st), 78));
  }
}

TEST(StoreInstruction, CodelessOpcodeIsRefused) {
  for (bool set20 : {false, true}) {
    for (unsigned opcode : {0u, 5u}) {
      std::unique_ptr<StoreInstruction> st = MakeStore(set20, opcode);
      std::ostringstream out;
      EXPECT_EQ(ISA_NO_ENCODING, st->GenerateUBO(out));
      EXPECT_TRUE(out.str().empty());
    }
  }
  // Opcode 0 has a mnemonic but no encoding. sync_en is set first because an untouched instruction
  // prints as an empty string.
  std::unique_ptr<StoreInstruction> stword = MakeStore(false, 0);
  ASSERT_TRUE(stword->SetSyncEn(1));
  EXPECT_EQ("stword R9.1.4, R5.2, R8.1, sync_en = 0x1;\n", stword->PrintILM());
}

}  // namespace
