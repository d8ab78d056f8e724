#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "coding_bit.h"
#include "isa_status.h"
#include "isa_test_util.h"

namespace {

struct Push {
  unsigned value;
  int width;
};

std::string Pack(const std::vector<Push>& pushes, int* status = nullptr) {
  CodingBit bits;
  int r = 0;
  for (const Push& p : pushes) r |= bits.PushBits(p.value, p.width);
  if (status) *status = r;
  std::ostringstream out;
  bits.GetCodingBits(out);
  return HexBytes(out.str());
}

TEST(CodingBit, PacksLowestBitFirst) {
  struct Case {
    const char* name;
    std::vector<Push> pushes;
    const char* bytes;
  };
  const Case cases[] = {
      {"nothing pushed", {}, "00 00 00 00"},
      {"3 bits then 5 bits", {{5, 3}, {1, 5}}, "0d 00 00 00"},
      {"crossing a word", {{0, 20}, {0xFFFFF, 20}, {1, 1}}, "00 00 f0 ff ff 01 00 00"},
      {"unmasked value spills", {{0x1F, 2}, {0, 3}}, "1f 00 00 00"},
      {"unmasked value, next push ORs", {{0x1F, 2}, {1, 3}}, "1f 00 00 00"},
      {"32 bits", {{0x10880000, 32}}, "00 00 88 10"},
      {"33 bits", {{0, 32}, {1, 1}}, "00 00 00 00 01 00 00 00"},
      {"wide zero fill", {{1, 1}, {0, 64}, {1, 1}}, "01 00 00 00 00 00 00 00 02 00 00 00"},
      {"unmasked value crossing", {{0, 30}, {0x1F, 3}}, "00 00 00 c0 07 00 00 00"},
      {"wide push from a word start", {{0, 32}, {5, 40}}, "00 00 00 00 05 00 00 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int status = -1;
    EXPECT_EQ(c.bytes, Pack(c.pushes, &status));
    EXPECT_EQ(ISA_OK, status);
  }
  std::vector<Push> words(4, Push{0, 32});
  EXPECT_EQ(16u * 3 - 1, Pack(words).size());
  // A push crossing into the last word.
  std::vector<Push> nearEnd(30, Push{0, 32});
  nearEnd.push_back({0, 31});
  nearEnd.push_back({3, 2});
  int status = -1;
  const std::string hex = Pack(nearEnd, &status);
  EXPECT_EQ(ISA_OK, status);
  ASSERT_EQ(128u * 3 - 1, hex.size());
  EXPECT_EQ("80 01 00 00 00", hex.substr(hex.size() - 14));
}

TEST(CodingBit, OverflowAtTheEnd) {
  CodingBit bits;
  for (int i = 0; i < 32; ++i) ASSERT_EQ(ISA_OK, bits.PushBits(0xFFFFFFFF, 32));
  std::ostringstream out;
  bits.GetCodingBits(out);
  EXPECT_EQ(128u, out.str().size());
  EXPECT_EQ(ISA_PACK_OVERFLOW, bits.PushBits(0, 1));
  EXPECT_EQ(ISA_PACK_OVERFLOW, bits.PushBits(0, 0));

  // A push that starts inside the last word but would end beyond it.
  CodingBit late;
  for (int i = 0; i < 31; ++i) ASSERT_EQ(ISA_OK, late.PushBits(0, 32));
  ASSERT_EQ(ISA_OK, late.PushBits(0, 30));
  EXPECT_EQ(ISA_PACK_OVERFLOW, late.PushBits(3, 4));
  EXPECT_EQ(ISA_PACK_OVERFLOW, late.PushBits(0, 1));
  std::ostringstream lateOut;
  late.GetCodingBits(lateOut);
  ASSERT_EQ(128u, lateOut.str().size());
  EXPECT_EQ(static_cast<char>(0xC0), lateOut.str()[127]);  // the low part landed in the last word

  CodingBit wide;
  ASSERT_EQ(ISA_OK, wide.PushBits(0, 1000));
  EXPECT_EQ(ISA_PACK_OVERFLOW, wide.PushBits(0, 25));
}

// A refused push leaves the words written, and their number, to the pushes before it.
TEST(CodingBit, RefusedPushKeepsTheCount) {
  struct Case {
    const char* name;
    int fullWords;  // 32-bit zero pushes first
    int tailBits;   // then a zero push of this width
    int refused;    // then a refused push of this width
    size_t bytes;
  };
  const Case cases[] = {
      {"negative width", 2, 5, -1, 12},
      {"past the end from a word", 31, 0, 40, 124},
      {"past the end from inside a word", 30, 3, 70, 124},
      {"past the end from the last word", 31, 30, 4, 128},
      {"after a full packer", 32, 0, 1, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodingBit bits;
    for (int i = 0; i < c.fullWords; ++i) ASSERT_EQ(ISA_OK, bits.PushBits(0, 32));
    if (c.tailBits > 0) {
      ASSERT_EQ(ISA_OK, bits.PushBits(0, c.tailBits));
    }
    EXPECT_EQ(ISA_PACK_OVERFLOW, bits.PushBits(0, c.refused));
    std::ostringstream out;
    bits.GetCodingBits(out);
    EXPECT_EQ(c.bytes, out.str().size());
  }
}

TEST(CodingBit, ExtractBits) {
  CodingBit bits;
  ASSERT_EQ(ISA_OK, bits.PushBits(0, 30));
  ASSERT_EQ(ISA_OK, bits.PushBits(0xF, 4));
  ASSERT_EQ(ISA_OK, bits.PushBits(0xABCD, 16));
  unsigned out = 0;
  EXPECT_EQ(ISA_OK, bits.ExtractBits(30, 4, out));
  EXPECT_EQ(0xFu, out);
  EXPECT_EQ(ISA_OK, bits.ExtractBits(34, 16, out));
  EXPECT_EQ(0xABCDu, out);
  EXPECT_EQ(ISA_OK, bits.ExtractBits(0, 32, out));
  EXPECT_EQ(0xC0000000u, out);
  EXPECT_EQ(ISA_PACK_OVERFLOW, bits.ExtractBits(1020, 8, out));
  EXPECT_EQ(ISA_PACK_OVERFLOW, bits.ExtractBits(0, 33, out));
}

// Bits no push reached read as zero, in the word being filled, across into the next word and in
// words far beyond; a wide fill's words are zero too. The packer is made over storage full of
// other bytes, so a word it fails to clear shows.
TEST(CodingBit, BitsNotPushedReadAsZero) {
  alignas(CodingBit) unsigned char storage[sizeof(CodingBit)];
  std::memset(storage, 0xAB, sizeof(storage));
  CodingBit& bits = *new (storage) CodingBit();
  struct Read {
    int start;
    int count;
    unsigned value;
  };
  auto expectReads = [&bits](std::initializer_list<Read> reads) {
    for (const Read& r : reads) {
      SCOPED_TRACE(r.start);
      unsigned out = 1;
      EXPECT_EQ(ISA_OK, bits.ExtractBits(r.start, r.count, out));
      EXPECT_EQ(r.value, out);
    }
  };
  ASSERT_EQ(ISA_OK, bits.PushBits(0xFFFFF, 20));
  expectReads({{20, 12, 0}, {16, 32, 0xF}, {1000, 24, 0}});
  ASSERT_EQ(ISA_OK, bits.PushBits(0, 200));
  ASSERT_EQ(ISA_OK, bits.PushBits(1, 1));
  expectReads({{20, 32, 0}, {200, 21, 1u << 20}});
  ASSERT_EQ(ISA_OK, bits.PushBits(0, 3));  // ends on a word's end: the next word starts empty
  ASSERT_EQ(ISA_OK, bits.PushBits(0, 5));
  std::ostringstream written;
  bits.GetCodingBits(written);
  EXPECT_EQ(
      std::string("\xff\xff\x0f\x00", 4) + std::string(23, '\0') + "\x10" + std::string(4, '\0'),
      written.str());
  bits.~CodingBit();
}

}  // namespace
