/*
 * Checks the two outputs of a CU instruction, the assembly line from PrintILM and the 16-byte word
 * from GenerateUBO, for sets 1.1 and 2.0. MakeCu returns either set behind one base pointer, so
 * many tests run the same steps for both and adjust just the expected bit positions. Line and word
 * are compared separately, because a setter can change one and leave the other alone.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "cu_instruction.h"
#include "cu_instruction_20.h"
#include "instruction_tables.h"
#include "isa_status.h"
#include "isa_test_util.h"

namespace {

const unsigned N = 255;

// Destination R0.1.3, A = R0.2 throughout; C-low and C-high absent unless given.
std::unique_ptr<CUInstruction> MakeCu(bool set20, unsigned opcode, unsigned bRsb = N,
                                      unsigned bTag = N, unsigned chiRsb = N, unsigned chiTag = N) {
  // The arguments run RSB, RSS, tag for the destination, then the opcode, then the same triple for
  // A, B, C-low and C-high; 0, 3, 1 prints as R0.1.3. The unique_ptr deletes a CUInstruction_20
  // through a base pointer, which requires a virtual destructor in CUInstruction.
  if (set20) {
    return std::unique_ptr<CUInstruction>(
        new CUInstruction_20(0, 3, 1, opcode, 0, 0, 2, bRsb, 0, bTag, N, N, N, chiRsb, 0, chiTag));
  }
  return std::unique_ptr<CUInstruction>(
      new CUInstruction(0, 3, 1, opcode, 0, 0, 2, bRsb, 0, bTag, N, N, N, chiRsb, 0, chiTag));
}

// op_ctrl_code is left unset in these rows and encodes as 15 from bit 7 up: a8 supplies bit 7 and
// 07 bits 8 to 10. The mask starts at bit 39, so 0xf gives 80 07, while the nopc rows leave it
// unset and get 32 ones.
TEST(CuInstruction, WorkedWords) {
  struct Row {
    bool set20;
    bool nopc;
    const char* line;
    const char* bytes;
  };
  const Row rows[] = {
      {false, false, "maxl16 R0.1.3, R0.2, reuse_op_b = 0x1, op_ctrl_mask = 0xf;\n",
       "a8 07 00 00 80 07 00 00 80 00 03 87 81 00 8c 13"},
      {true, false, "maxl16 R0.1.3, R0.2, reuse_op_b = 0x1, op_ctrl_mask = 0xf;\n",
       "a8 07 00 00 80 07 00 00 80 60 e0 30 10 00 0c 27"},
      {false, true, "nopc R0.1.3, R0.2, R1.3, ns = 0x2;\n",
       "aa 07 00 00 80 ff ff ff ff 76 01 dc 01 00 8c 13"},
      {true, true, "nopc R0.1.3, R0.2, R1.3, ns = 0x2;\n",
       "aa 07 00 00 80 ff ff ff ff 2c 80 3f 00 00 0c 27"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    std::unique_ptr<CUInstruction> cu =
        row.nopc ? MakeCu(row.set20, 20, 1, 3) : MakeCu(row.set20, 3);
    // Setting ns alone is enough to make the line print. It fills the low three bits of the first
    // byte: 0xaa & 7 = 2.
    if (row.nopc) {
      cu->SetNs(2);
    } else {
      ASSERT_TRUE(cu->SetReuseOpB(1) && cu->SetOpCtrlMask(15));
    }
    EXPECT_EQ(row.line, cu->PrintILM());
    Encoded e = Encode(*cu);
    EXPECT_EQ(ISA_OK, e.status);
    EXPECT_EQ(row.bytes, e.hex);
  }
}

TEST(CuInstruction, OpcodeOutsideTableIsRefused) {
  for (bool set20 : {false, true}) {
    for (unsigned opcode : {22u, 23u, 1000u}) {
      std::unique_ptr<CUInstruction> cu = MakeCu(set20, opcode);
      std::ostringstream out;
      EXPECT_EQ(ISA_NO_ENCODING, cu->GenerateUBO(out));
      EXPECT_EQ(ISA_NO_ENCODING, cu->GetCUOpCodingBits(out));
      EXPECT_TRUE(out.str().empty());
      // With no field set the line is empty for a valid opcode too, so one is set here to make the
      // empty line prove the refusal.
      ASSERT_TRUE(cu->SetRndVal(1));
      EXPECT_EQ("", cu->PrintILM());
    }
  }
  EXPECT_EQ(21u, MakeCu(false, 21)->GetOpcode());
}

// Defaults fill four slots; the fields still show what was set.
TEST(CuInstruction, SlotDefaults) {
  for (bool set20 : {false, true}) {
    // Set 2.0 holds these three slots three bits lower than 1.1, for example 103 becomes 100.
    const int bSgnd = set20 ? 77 : 80, bEqA = set20 ? 78 : 81, reuse = set20 ? 100 : 103;
    std::unique_ptr<CUInstruction> fresh = MakeCu(set20, 3);
    EXPECT_EQ("", fresh->PrintILM());
    std::ostringstream f;
    fresh->GenerateUBO(f);
    EXPECT_TRUE(BitAt(f.str(), bSgnd));
    EXPECT_TRUE(BitAt(f.str(), 71));

    std::unique_ptr<CUInstruction> cu = MakeCu(set20, 3);
    // A zero code or op_ctrl_vld still encodes as the default, 15 and 1. A zero op_b_sgnd_en does
    // reach its slot, which is 1 in a fresh word, so for that field unset and zero must stay
    // distinct.
    ASSERT_TRUE(cu->SetOpCtrlCode(0) && cu->SetOpCtrlVld(0) && cu->SetOpBSgndEn(0) &&
                cu->SetReuseOpB(1));
    std::ostringstream out;
    cu->GenerateUBO(out);
    const std::string w = out.str();
    unsigned code = 0;
    for (int b = 0; b < 32; ++b) code |= static_cast<unsigned>(BitAt(w, 7 + b)) << b;
    EXPECT_EQ(15u, code);
    EXPECT_TRUE(BitAt(w, 71));
    EXPECT_FALSE(BitAt(w, bSgnd));
    EXPECT_TRUE(BitAt(w, bEqA));
    EXPECT_TRUE(BitAt(w, reuse));
    EXPECT_EQ(0u, cu->PrintILM().find("maxl16 R0.1.3, R0.2, reuse_op_b = 0x1, op_b_sgnd_en = 0x0, "
                                      "op_ctrl_vld = 0x0, op_ctrl_code = 0x0;"));
  }
}

TEST(CuInstruction, TextOnlySettersLeaveTheWord) {
  for (bool set20 : {false, true}) {
    std::unique_ptr<CUInstruction> ref = MakeCu(set20, 3);
    std::unique_ptr<CUInstruction> cu = MakeCu(set20, 3);
    const std::string before = Encode(*ref).hex;
    // The word takes its opcode from the constructor argument, so even SetOpcode(5) leaves it
    // unchanged.
    ASSERT_TRUE(cu->SetReserved(1) && cu->SetRssTag(3) && cu->SetOpcode(5) && cu->SetOpAVld(1) &&
                cu->SetOpATag(3) && cu->SetOpBVld(1) && cu->SetOpBTag(3) && cu->SetOpBEqA(1) &&
                cu->SetOpCloVld(1) && cu->SetOpChiVld(1) && cu->SetOpCloTag(3) &&
                cu->SetOpChiTag(3) && cu->SetDmRssVld(0) && cu->SetDmRssTag(3) &&
                cu->SetDmSuccMax(5));
    if (set20) {
      // The cast is valid because MakeCu(true, ...) created a CUInstruction_20.
      auto* c20 = static_cast<CUInstruction_20*>(cu.get());
      ASSERT_TRUE(cu->SetOpCIntlv(1) && c20->SetOpCVld(1) && c20->SetOpCTag(3));
    }
    EXPECT_EQ(before, Encode(*cu).hex);
    const std::string line = cu->PrintILM();
    EXPECT_NE(std::string::npos, line.find(", ns = 0x5;\n"));
    // The 1.1 C-operand fields never show in a 2.0 line.
    EXPECT_EQ(set20, line.find("op_clo_vld") == std::string::npos);
    EXPECT_EQ(set20, line.find("op_c_vld = 0x1") != std::string::npos);
  }
  std::unique_ptr<CUInstruction> cu = MakeCu(false, 3);
  ASSERT_TRUE(cu->SetDmSuccMax(5));
  // A value given to SetNs wins over dm_succ_max in the line: 5 is set first, yet 2 is printed.
  cu->SetNs(2);
  EXPECT_NE(std::string::npos, cu->PrintILM().find(", ns = 0x2;"));
  std::ostringstream out;
  cu->GenerateUBO(out);
  EXPECT_EQ(2,
            static_cast<unsigned char>(out.str()[0]) & 7);  // the instruction's ns, not the field
}

TEST(CuInstruction, CHighIsTextOnlyIn20) {
  std::unique_ptr<CUInstruction> with = MakeCu(true, 3, N, N, 2, 3);
  std::unique_ptr<CUInstruction> without = MakeCu(true, 3);
  ASSERT_TRUE(with->SetRndVal(15) && without->SetRndVal(15));
  // The refused 16 leaves the earlier 15 in place, which the line below prints as 0xf.
  EXPECT_FALSE(with->SetRndVal(16));
  EXPECT_EQ("maxl16 R0.1.3, R0.2, R2.3, 0xf;\n", with->PrintILM());
  EXPECT_EQ(Encode(*without).hex, Encode(*with).hex);
  // In 1.1 C-high has its slot.
  std::unique_ptr<CUInstruction> c11 = MakeCu(false, 3, N, N, 2, 3);
  std::ostringstream out;
  c11->GenerateUBO(out);
  EXPECT_TRUE(BitAt(out.str(), 73) && BitAt(out.str(), 74) && BitAt(out.str(), 77));
}

TEST(CuInstruction, OpcodeTables) {
  // Entry 22 is the -1 that marks an index without a code; 21 is the last named opcode before it.
  EXPECT_EQ(-1, cu_opcode_bits[22]);
  EXPECT_EQ(-1, cu_opcode_bits_20[22]);
  EXPECT_EQ(55, cu_opcode_bits[CU_NOPC_INDEX]);
  EXPECT_EQ(63, cu_opcode_bits_20[CU_NOPC_INDEX]);
  EXPECT_STREQ("meard8", cu_inst_name[21]);
}

}  // namespace
