/*
 * Pins the text and binary that a section produces on hardware 1.1 and 2.0. Records go in through
 * configure, SizeOf gives the size to reserve and settles the 2.0 filler, and Text or Binary
 * builds the nodes when needed and writes them. The binary consists of 16-byte words: a header,
 * the instructions, lookup tables, two configuration words, an end word and then filler. Tests set
 * the version through HwVersion before they configure a section.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cal_test_util.h"
#include "instruction.h"
#include "isa_status.h"
#include "npu_section_status.h"

namespace {

const char* const ZERO_WORD_TAIL = "00 00 00 00 00 00 00 00 00 00 00 00 00 00";

struct VersionWords {
  uint32_t version;
  // The reserved size is larger than the bytes written, by 16 on 1.1 and by 32 on 2.0.
  int size;
  size_t bytes;  // written after get_size
  const char* configA;
  const char* configB;
  const char* end;
};

TEST(CalOutput, ExampleBinaryOnBothVersions) {
  const VersionWords cases[] = {
      {NPU_VERSION_1_1, 256, 240, "01 10 80 00 00 00 f4 ff 2f 00 00 00 00 00 80 15",
       "01 00 00 00 00 00 00 00 00 00 00 00 00 00 84 15",
       "0d 00 00 00 00 00 00 00 00 00 00 00 00 00 00 20"},
      {NPU_VERSION_2_0, 288, 256, "01 10 80 00 00 00 f4 ff 2f 00 08 00 00 00 00 2b",
       "01 00 00 00 00 00 00 00 00 00 00 00 00 00 08 2b",
       "0d 00 00 00 00 00 00 00 00 00 00 00 00 00 00 40"},
  };
  for (const VersionWords& c : cases) {
    HwVersion hw(c.version);
    CalPeek s;
    ConfigureExample(s);
    // The size is asked before the binary because it works out the filler. The content is 15 words
    // or 240 bytes, and 2.0 adds 16 filler bytes to reach 256.
    EXPECT_EQ(c.size, SizeOf(s));
    int status = -1;
    const std::string bin = Binary(s, &status);
    EXPECT_EQ(NPU_SECTION_OK, status);
    ASSERT_EQ(c.bytes, bin.size());
    EXPECT_EQ(std::string("01 00 ") + ZERO_WORD_TAIL, WordHex(bin, 0));
    // Instruction words: SIG 0 and 6 (three words each), load, CU, NL (two words), store.
    std::string words;
    const std::pair<CAL_HW_BLOCK, int> order[] = {{CAL_HW_SIG, 0},  {CAL_HW_SIG, 6},
                                                  {CAL_HW_LOAD, 0}, {CAL_HW_CU, 0},
                                                  {CAL_HW_NL, 6},   {CAL_HW_STORE, 6}};
    // The words add up to 3 + 3 + 1 + 1 + 2 + 1 = 11, or 176 bytes after the header. A changed
    // node order fails here even if each encoding is still right.
    for (const auto& o : order) {
      std::ostringstream os;
      EXPECT_EQ(ISA_OK, s.at(o.first, o.second)->getInstruction(0)->GenerateUBO(os));
      words += os.str();
    }
    EXPECT_EQ(words, bin.substr(16, 176));
    EXPECT_EQ(c.configA, WordHex(bin, 12));
    EXPECT_EQ(c.configB, WordHex(bin, 13));
    EXPECT_EQ(c.end, WordHex(bin, 14));
    // On 1.1 the filler is empty and substr(240) starts exactly at the end, which std::string
    // allows.
    EXPECT_EQ(std::string(c.bytes - 240, '\xff'), bin.substr(240));
  }
}

TEST(CalOutput, ExampleText) {
  HwVersion hw(NPU_VERSION_1_1);
  CalPeek s;
  ConfigureExample(s);
  int status = -1;
  const std::string text = Text(s, &status);
  EXPECT_EQ(NPU_SECTION_OK, status);
  // The number after R is the bank, and later instructions name their inputs by it, so one wrong
  // bank changes several lines. The two quads are the values packed into word 12 of the binary:
  // after 16 mask bits come 51 bits of the first quad and then the 5, so byte 8 of that word is 7
  // | 5 << 3 = 0x2f.
  EXPECT_EQ(
      "\n.section \".caldata\"\n"
      "k_cal_ccmb_info_sec:\n"
      ".quad 0x7fff400000080\n"
      ".quad 0x5\n"
      "\n.section \".calcfg\"\n"
      "k_cal:\n"
      "sigb R0.0, init = 0x40, l0=0x2 xx 0x100, l1=0x3 xx 0x20, l2=0x4 xx 0x10, l3=0x5 xx 0x1, "
      "lm_en = 0x0, "
      "mem_sel = 0x0, sync_en = 0x0, ns = 0x1;\n"
      "sigb R3.0, init = 0x40, l0=0x2 xx 0x80, l1=0x3 xx 0x20, l2=0x4 xx 0x8, l3=0x5 xx 0x2, lm_en "
      "= 0x0, "
      "mem_sel = 0x1, sync_en = 0x0, producer = 0x1, ns = 0x1;\n"
      "ldwide R4.0, R0.0, sync_en = 0x0, ns = 0x1;\n"
      "mult8 R7.0, R4.0, 0x0, rnd_mode = 0x0, op_a_sgnd_en = 0x0, op_a_ofst_en = 0x1, ns = 0x1;\n"
      "nlsat16 R8.0, R7.0, 0x0, 0x0, 0x0, rnd_mode = 0x0, rnd2_mode = 0x0, reduce_mode = 0x2, "
      "op_ofst_en = 0x1, "
      "out_sgnd_en = 0x0, scale_sel = 0x0, ns = 0x1;\n"
      "st128 R9.0, R3.0, R8.0, sync_en = 0x0;\n"
      ".ccmb k_cal_ccmb_info_sec\n"
      ".calcfg_end_of_label k_cal\n",
      text);
}

// Without offset-quantised streams there is no CCMB sub-section: the text has none and the binary
// stops after the instruction words.
TEST(CalOutput, WithoutCcmbTheBinaryFailsAfterTheInstructions) {
  HwVersion hw(NPU_VERSION_1_1);
  CalPeek s;
  ConfigureExample(s);
  // The loops equal l0 to l3 of the first signal line in the example text, so the instruction
  // words stay at 11 while the quantisation changes.
  const npu_cal_data_source in =
      Source(0, {{2, 0x100}, {3, 0x20}, {4, 0x10}, {5, 1}}, 8, NPU_QUANT_TF32, 128);
  s.configure(CAL_CONFIG_DATA_SOURCE, &in);
  int status = 0;
  const std::string text = Text(s, &status);
  EXPECT_EQ(NPU_SECTION_OK, status);
  EXPECT_EQ(0u, text.find("\n.section \".calcfg\"\nk_cal:\n")) << text;
  EXPECT_EQ(std::string::npos, text.find(".ccmb"));
  const std::string bin = Binary(s, &status);
  // Text succeeds where Binary fails, and Binary has already written 192 bytes by then. A caller
  // must go by the status, not by whether there is output.
  EXPECT_EQ(NPU_SECTION_VALUE, status);
  EXPECT_EQ(16u + 11 * 16, bin.size());
}

// Version 2.0 leaves load opcodes to the encoder: a refused load is reported even when the
// unit's last instruction is written fine.
TEST(CalOutput, EveryRefusedInstructionCounts) {
  HwVersion hw(NPU_VERSION_2_0);
  CalPeek s;
  ConfigureExample(s);
  const npu_cal_data_source b = Source(1, {{2, 1}});
  // The refused load sits in loader 0 and the valid one in loader 1, so an error is followed by a
  // success. The status has to keep the error instead of the last result.
  const npu_cal_data_loader bad = Loader(0, 1, 13), good = Loader(1);
  s.configure(CAL_CONFIG_DATA_SOURCE, &b);
  s.configure(CAL_CONFIG_DATA_LOADER, &bad);
  s.configure(CAL_CONFIG_DATA_LOADER, &good);
  SizeOf(s);
  int status = 0;
  Binary(s, &status);
  EXPECT_EQ(ISA_NO_ENCODING, status);
}

// The example with a load predicate that cannot be placed: the build fails.
void ConfigureUnplaceableLoad(npu_cal_section& s) {
  ConfigureExample(s);
  npu_cal_data_loader l = Loader(0);
  // Condition 7 lies outside the conditions 0 to 4 that a control code can express. The error
  // surfaces only when a request builds the nodes.
  l.entries[0].predicate = Pred(false, {{0, 7}});
  s.configure(CAL_CONFIG_DATA_LOADER, &l);
}

// A failed build is answered by every later request: a text dump that failed must not be followed
// by a binary of half-built nodes.
TEST(CalOutput, FailedBuildIsKept) {
  HwVersion hw(NPU_VERSION_1_1);
  CalPeek s;
  ConfigureUnplaceableLoad(s);
  int status = 0;
  EXPECT_EQ("", Text(s, &status));
  EXPECT_EQ(NPU_SECTION_VALUE, status);
  EXPECT_EQ("", Binary(s, &status));
  EXPECT_EQ(NPU_SECTION_VALUE, status);
  // Asking for the build directly must give the kept error too, not start over on the half-built
  // nodes.
  EXPECT_EQ(NPU_SECTION_VALUE, s.generate_inst_obj());
  EXPECT_EQ("", Text(s, &status));
  EXPECT_EQ(NPU_SECTION_VALUE, status);
}

// Releasing what was built leaves the records: the next request builds it again, slot and tag
// numbering included, to the same bytes, text and status.
TEST(CalOutput, ReleasedBuildIsMadeAgainAlike) {
  for (const uint32_t version : {NPU_VERSION_1_1, NPU_VERSION_2_0}) {
    SCOPED_TRACE(version);
    HwVersion hw(version);
    CalPeek fresh;
    ConfigureExample(fresh);
    SizeOf(fresh);
    const std::string text = Text(fresh);

    CalPeek s;
    ConfigureExample(s);
    s.release_built();  // before any build: nothing to let go
    SizeOf(s);
    int status = -1;
    const std::string bin = Binary(s, &status);
    ASSERT_EQ(NPU_SECTION_OK, status);
    s.release_built();
    // Slot and tag counters have to restart with the release. If they carried on, the rebuilt
    // instructions would get other numbers and the text would differ.
    EXPECT_EQ(nullptr, s.at(CAL_HW_SIG, 0));
    EXPECT_EQ(nullptr, s.ccmb_section());
    EXPECT_EQ(text, Text(s, &status));
    EXPECT_EQ(NPU_SECTION_OK, status);
    s.release_built();
    // SizeOf is not asked again, so the 2.0 filler worked out earlier has to survive both
    // releases.
    EXPECT_EQ(bin, Binary(s, &status));
    EXPECT_EQ(NPU_SECTION_OK, status);
  }
  // A failed build fails again the same way.
  HwVersion hw(NPU_VERSION_1_1);
  CalPeek s;
  ConfigureUnplaceableLoad(s);
  EXPECT_EQ(NPU_SECTION_VALUE, s.generate_inst_obj());
  s.release_built();
  int status = 0;
  EXPECT_EQ("", Binary(s, &status));
  EXPECT_EQ(NPU_SECTION_VALUE, status);
}

TEST(CalOutput, VersionTwoSizeIsPaddedToThirtyTwo) {
  // Without the loader the hardware-1.1 size is 240: 256 on 2.0, no filler.
  {
    HwVersion hw(NPU_VERSION_1_1);
    CalPeek s;
    ConfigureExample(s);
    s.data_loader[0].reset();
    EXPECT_EQ(240, SizeOf(s));
  }
  HwVersion hw(NPU_VERSION_2_0);
  CalPeek s;
  ConfigureExample(s);
  s.data_loader[0].reset();
  EXPECT_EQ(256, SizeOf(s));
  EXPECT_EQ(0u, s.pad_bytes);
  int status = -1;
  // These are 14 words: the header, ten instruction words without the load, two configuration
  // words and the end word.
  EXPECT_EQ(224u, Binary(s, &status).size());
  EXPECT_EQ(NPU_SECTION_OK, status);

  CalPeek t;  // 256 on 1.1
  ConfigureExample(t);
  // 2.0 needs 16 bytes more than 1.1, so 256 becomes 272, and the next multiple of 32 is 288. If
  // each call added filler to the last total, the second answer would grow.
  EXPECT_EQ(288, SizeOf(t));
  EXPECT_EQ(288, SizeOf(t));  // asking again keeps one filler of 16
  EXPECT_EQ(16u, t.pad_bytes);
}

std::vector<uint8_t> Bytes(size_t n) {
  std::vector<uint8_t> v(n);
  // The cast wraps at 256, and since 7 is odd the values repeat only after 256 entries. Neighbours
  // differ, so swapped bytes show up: 80 87 8e 95 must print as the halves 0x8780 and 0x958e.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 0x80);
  return v;
}

struct LutCase {
  uint32_t version;
  size_t lut1Bytes;
  int size;
  // The index numbers the 8-byte groups of lut1: 256 / 8 = 32 needs 5 bits and 512 / 8 = 64 needs
  // 6. Index and marker together fill bits 114 to 127 of a word.
  int indexBits;
  uint32_t lut0Marker;  // above the index: 1.1 a 5-bit kind below a 4-bit 1, 2.0 one byte
  uint32_t lut1Marker;
};

TEST(CalOutput, LookupTableWordsAndText) {
  // lut0 adds 16 words, and lut1 adds 32 on 1.1 or 64 on 2.0. On 2.0 that makes 272 + 256 + 1024 =
  // 1552, which is rounded up to 1568.
  const LutCase cases[] = {
      {NPU_VERSION_1_1, 256, 256 + 256 + 512, 5, 13 | 1 << 5, 12 | 1 << 5},
      {NPU_VERSION_2_0, 512, 1568, 6, 45, 44},
  };
  for (const LutCase& c : cases) {
    HwVersion hw(c.version);
    const std::vector<uint8_t> lut0 = Bytes(32), lut1 = Bytes(c.lut1Bytes);
    CalPeek s;
    ConfigureExample(s, {Lut(&lut0, &lut1)});
    EXPECT_EQ(c.size, SizeOf(s));
    int status = -1;
    const std::string bin = Binary(s, &status);
    EXPECT_EQ(NPU_SECTION_OK, status);
    EXPECT_EQ(static_cast<size_t>(c.size) - (c.version == NPU_VERSION_1_1 ? 16 : 32), bin.size());
    // Table words follow the header and the 11 instruction words, with lut0 ahead of lut1.
    const size_t first = 12 * 16;
    for (size_t i = 0; i < 16; ++i) {
      const size_t w = (first + 16 * i) * 8;
      // A lut0 word carries two table bytes, low byte first, in bits 0 to 15. Bits 16 to 113 must
      // stay zero up to the index.
      EXPECT_EQ(lut0[2 * i] | lut0[2 * i + 1] << 8, BitsAt(bin, w, 16)) << i;
      EXPECT_EQ(0u, BitsAt(bin, w + 16, 32) | BitsAt(bin, w + 48, 32) | BitsAt(bin, w + 80, 32) |
                        BitsAt(bin, w + 112, 2));
      EXPECT_EQ(i, BitsAt(bin, w + 114, c.indexBits)) << i;
      EXPECT_EQ(c.lut0Marker, BitsAt(bin, w + 114 + c.indexBits, 14 - c.indexBits)) << i;
    }
    for (size_t g = 0; g < c.lut1Bytes / 8; ++g) {
      const size_t w = (first + 16 * (16 + g)) * 8;
      // A lut1 word carries eight table bytes in memory order, so its zero gap is shorter and runs
      // from bit 64 to 113.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&lut1[8 * g]), 8), bin.substr(w / 8, 8))
          << g;
      EXPECT_EQ(0u, BitsAt(bin, w + 64, 32) | BitsAt(bin, w + 96, 18));
      EXPECT_EQ(g, BitsAt(bin, w + 114, c.indexBits)) << g;
      EXPECT_EQ(c.lut1Marker, BitsAt(bin, w + 114 + c.indexBits, 14 - c.indexBits)) << g;
    }
    const std::string text = Text(s, &status);
    EXPECT_EQ(NPU_SECTION_OK, status);
    EXPECT_EQ(
        0u,
        text.find("\n.section \".caldata\"\nk_cal_lut0_info_sec:\n.half 0x8780\n.half 0x958e\n"))
        << text;
    const std::string lut1Head =
        "k_cal_lut1_info_sec:\n.quad 0xb1aaa39c958e8780\n.quad 0xe9e2dbd4cdc6bfb8\n";
    // Entries 30 and 31 of lut0 are 0x152 and 0x159 before the cast, so its last half is 0x5952.
    // The lut1 label must follow directly.
    EXPECT_NE(std::string::npos, text.find(".half 0x5952\nk_cal_lut1_info_sec:")) << text;
    EXPECT_NE(std::string::npos, text.find(lut1Head)) << text;
    EXPECT_NE(
        std::string::npos,
        text.find(
            ".ccmb k_cal_ccmb_info_sec\n.lut0 k_cal_lut0_info_sec\n.lut1 k_cal_lut1_info_sec\n"
            ".calcfg_end_of_label k_cal\n"));
  }
}

// Tables the hardware has no words for are refused before anything is written.
TEST(CalOutput, TablesOfOtherLengthsAreRefused) {
  struct Case {
    uint32_t version;
    size_t lut0;
    size_t lut1;
    int status;
  };
  // Either table may be empty. Otherwise lut0 takes 32 bytes and lut1 takes 256 on 1.1 or 512 on
  // 2.0. Whole 8-byte groups are not enough, as 264 shows, and a good lut1 does not make up for a
  // lut0 of 33.
  const Case cases[] = {
      {NPU_VERSION_1_1, 31, 0, -4},   {NPU_VERSION_1_1, 34, 0, -4},  {NPU_VERSION_1_1, 0, 255, -4},
      {NPU_VERSION_1_1, 0, 264, -4},  {NPU_VERSION_1_1, 0, 512, -4}, {NPU_VERSION_2_0, 0, 256, -4},
      {NPU_VERSION_2_0, 33, 512, -4}, {NPU_VERSION_1_1, 0, 256, 0},  {NPU_VERSION_2_0, 0, 512, 0},
      {NPU_VERSION_2_0, 32, 0, 0},
  };
  for (const Case& c : cases) {
    HwVersion hw(c.version);
    const std::vector<uint8_t> lut0 = Bytes(c.lut0), lut1 = Bytes(c.lut1);
    CalPeek s;
    ConfigureExample(s, {Lut(&lut0, &lut1)});
    int text = 1, bin = 1;
    const std::string t = Text(s, &text), b = Binary(s, &bin);
    EXPECT_EQ(c.status, text) << c.version << "/" << c.lut0 << "/" << c.lut1;
    EXPECT_EQ(c.status, bin) << c.version << "/" << c.lut0 << "/" << c.lut1;
    if (c.status != 0) {
      EXPECT_TRUE(t.empty() && b.empty());
    }
  }
}

// Bit bank x 4 + slot of the end mask: clear where a SIG chain rolls over into its next
// instruction, set at the end of a chain.
TEST(CalOutput, SignalEndMask) {
  for (const uint8_t rollover : {0, 1}) {
    HwVersion hw(NPU_VERSION_1_1);
    CalPeek s;
    ConfigureExample(s);
    // Six loops exceed the four levels of one SIG instruction, so bank 0 holds a chain of two.
    npu_cal_data_source in =
        Source(0, {{2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}}, 8, NPU_QUANT_TF8);
    in.rollover = rollover;
    s.configure(CAL_CONFIG_DATA_SOURCE, &in);
    const std::string bin = Binary(s);
    // Bank 3 slot 0 is bit 3 * 4 + 0 = 12 and stays set in both runs. Rollover clears bit 0, which
    // turns 0x1001 into 0x1000, and bit 1 is clear either way.
    const uint32_t expected =
        (rollover ? 0u : 0x1u) | 0x1000u;  // bank 0 slots 0 (outer) and 1; bank 3 slot 0
    EXPECT_EQ(expected, BitsAt(bin, (bin.size() - 48) * 8, 16)) << int(rollover);
    EXPECT_EQ(bin, Binary(s));
  }
}

TEST(CalOutput, ValidMask) {
  struct Case {
    uint32_t version;
    uint32_t kind;
    uint32_t validCount;
    uint32_t mask;
  };
  // For the narrow kind last_valid is the count in steps of 32, less one: 128 / 32 - 1 = 3, and
  // the mask gets last_valid + 1 low bits, 0xF. Wide kinds step by 16, and last_valid 0 already
  // sets 16 bits. At last_valid 31 the mask needs all 32 bits, which a 32-bit 1 << 32 cannot
  // provide because that shift is undefined in C++.
  const Case cases[] = {
      {NPU_VERSION_1_1, 2, 128, 0xF},  // last_valid 3
      {1, 2, 992, 0x7FFFFFFF},         // 30
      {1, 2, 1024, 0xFFFFFFFF},        // 31
      {1, 5, 64, 0xFFFFFFFF},          // wide compute result, last_valid 3
      {1, 5, 16, 0xFFFF},              // wide, last_valid 0
      {2, 11, 16, 0xFFFF},             // a wide kind of 2.0 only
      {2, 2, 128, 0xF},
  };
  for (const Case& c : cases) {
    HwVersion hw(c.version);
    CalPeek s;
    npu_cal_activation_entry e = Requant();
    e.params.nl.valid_count = c.validCount;
    ConfigureExample(s, {e});
    const npu_cal_data_operator op = Operator({Op(c.kind, 0)});
    s.configure(CAL_CONFIG_OPERATOR, &op);
    int status = -1;
    const std::string bin = Binary(s, &status);
    ASSERT_EQ(NPU_SECTION_OK, status) << c.kind << "/" << c.validCount;
    // The mask opens the second configuration word, 32 bytes from the end. SizeOf is not asked in
    // this test, so on 2.0 no filler follows and the offset holds there too.
    EXPECT_EQ(c.mask, BitsAt(bin, (bin.size() - 32) * 8, 32)) << c.kind << "/" << c.validCount;
  }
}

// The size the assembler reserves is the block it then receives.
TEST(CalOutput, SizeIsTheBlockWritten) {
  // The section keeps pointers to the tables, so they live out here and not inside the shapes,
  // whose locals are gone before the binary is written.
  const std::vector<uint8_t> lut0 = Bytes(32), lut1v1 = Bytes(256), lut1v2 = Bytes(512);
  npu_cal_activation_entry predicated = Requant();
  predicated.predicate = Pred(true, {{1, 1}});
  const std::function<void(CalPeek&, uint32_t)> shapes[] = {
      [](CalPeek&, uint32_t) {},
      [](CalPeek& s, uint32_t) { s.data_loader[0].reset(); },
      [&](CalPeek& s, uint32_t) {
        const npu_cal_activation a = Activation(6, {predicated, Requant()});
        s.configure(CAL_CONFIG_ACTIVATION, &a);
      },
      [&](CalPeek& s, uint32_t) {  // a DMIB instruction
        const npu_cal_activation a = Activation(6, {predicated});
        s.configure(CAL_CONFIG_ACTIVATION, &a);
      },
      [&](CalPeek& s, uint32_t v) {
        const npu_cal_activation a = Activation(6, {Lut(&lut0, v == 1 ? &lut1v1 : &lut1v2)});
        s.configure(CAL_CONFIG_ACTIVATION, &a);
      },
      [&](CalPeek& s, uint32_t) {
        // The second record replaces the first in slot 6. The 32 bytes first given as lut1 match
        // neither length accepted for it and must not linger.
        const npu_cal_activation a = Activation(6, {Lut(nullptr, &lut0)});
        const npu_cal_activation b = Activation(6, {Lut(&lut0, nullptr)});
        s.configure(CAL_CONFIG_ACTIVATION, &a);
        s.configure(CAL_CONFIG_ACTIVATION, &b);
      },
      [](CalPeek& s, uint32_t) {
        // Nine loops at four per SIG instruction take a chain of three, source 2 has no loops, and
        // the loader has three entries. The size therefore cannot be a fixed amount per record.
        const npu_cal_data_source in =
            Source(0, {{2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}}, 8,
                   NPU_QUANT_TF8);
        const npu_cal_data_source idle = Source(2, {});
        const npu_cal_data_loader l = Loader(0, 3);
        s.configure(CAL_CONFIG_DATA_SOURCE, &in);
        s.configure(CAL_CONFIG_DATA_SOURCE, &idle);
        s.configure(CAL_CONFIG_DATA_LOADER, &l);
      },
      [](CalPeek& s, uint32_t) {
        const npu_cal_data_operator op = Operator({Op(2, 0), Op(3, 5), Op(4, 0)});
        s.configure(CAL_CONFIG_OPERATOR, &op);
      },
  };
  for (const uint32_t v : {NPU_VERSION_1_1, NPU_VERSION_2_0}) {
    HwVersion hw(v);
    for (size_t i = 0; i < sizeof(shapes) / sizeof(shapes[0]); ++i) {
      CalPeek s;
      ConfigureExample(s);
      // The shape is applied before the size is asked, since it changes the records that the size
      // has to cover.
      shapes[i](s, v);
      const int size = SizeOf(s);
      int status = -1;
      const std::string bin = Binary(s, &status);
      EXPECT_EQ(NPU_SECTION_OK, status) << v << "/" << i;
      EXPECT_EQ(static_cast<size_t>(size), bin.size() + (v == NPU_VERSION_1_1 ? 16 : 32))
          << v << "/" << i;
      if (v == NPU_VERSION_2_0) {
        EXPECT_EQ(0, size % 32) << i;
      }
    }
  }
}

}  // namespace
