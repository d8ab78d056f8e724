/*
 * Checks how a buffer symbol is split into name, addend and id, what directive a section prints
 * for its type, and that a new binary object holds null section pointers. The symbol and directive
 * tests are table driven, and SCOPED_TRACE names the failing row. The section tests use the base
 * class directly, so they pin the behaviour that holds before a derived class adds anything.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "npu_bin_obj.h"
#include "npu_memory_symbol.h"
#include "npu_section.h"
#include "npu_section_status.h"

namespace {

// A sign followed by nothing does not count as an offset, while a sign followed by a non-digit
// does, with no addend taken from it. Parsing stops at the first character that is not a digit, so
// "+16+4" yields 16 rather than 20.
TEST(MemorySymbol, SplitsSymbolAndAddend) {
  struct Case {
    const char* text;
    const char* symbol;
    int32_t addend;
    bool has_offset;
  };
  const Case cases[] = {
      {"$_7", "$_7", NPU_SECTION_OK, false},
      {"$_4294967294+128", "$_4294967294", 128, true},
      {"$_3+", "$_3", NPU_SECTION_OK, false},
      {"$_3-16", "$_3", -16, true},
      {"$_3+16+4", "$_3", 16, true},
      {"$_3+12abc", "$_3", 12, true},
      {"$_3+x", "$_3", NPU_SECTION_OK, true},
      // Beyond 32 bits only the low word counts, the same on every build.
      {"$_1+4294967297", "$_1", 1, true},
      {"$_1+2147483648", "$_1", INT32_MIN, true},
      {"$_1-2147483648", "$_1", INT32_MIN, true},
      {"", "", NPU_SECTION_OK, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const npu_memory_symbol s = npu_memory_symbol::split(c.text);
    EXPECT_EQ(c.symbol, s.symbol);
    EXPECT_EQ(c.addend, s.addend);
    EXPECT_EQ(c.has_offset, s.has_offset);
  }
}

// Ids above INT32_MAX must survive, and larger ones keep their low 32 bits: 4294967297 is 2^32 + 1
// and gives 1.
TEST(MemorySymbol, BufferIdIsUnsigned32) {
  EXPECT_EQ(4294967294u, npu_memory_symbol::buffer_id("$_4294967294"));
  EXPECT_EQ(4294967295u, npu_memory_symbol::buffer_id("$_4294967295"));
  EXPECT_EQ(12u, npu_memory_symbol::buffer_id("$_12"));
  EXPECT_EQ(1u, npu_memory_symbol::buffer_id("$_4294967297"));
}

TEST(Section, DirectiveOpensTheText) {
  struct Case {
    uint32_t type;
    const char* text;
    int status;
  };
  const Case cases[] = {
      {1, "\n.section \".calcfg\"\n", NPU_SECTION_OK},
      {2, "\n.section \".dmacfg\"\n", NPU_SECTION_OK},
      {3, "\n.tsect \".cpccmd\"\n", NPU_SECTION_OK},
      {4, "\n.section \".extern\"\n", NPU_SECTION_OK},
      {5, "\n.section \".caldata\"\n", NPU_SECTION_OK},
      {6, "\n.section \".customdata\"\n", NPU_SECTION_OK},
      {0, "\n.section ", NPU_SECTION_SELECTOR},
      {7, "\n.section ", NPU_SECTION_SELECTOR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The cast lets the table include 0 and 7, which lie outside the six types with a name; for
    // them the text stops before the quoted name and the status reports it.
    npu_section s(static_cast<npu_section_type>(c.type), "layer");
    std::ostringstream os;
    EXPECT_EQ(c.status, s.generate(os));
    EXPECT_EQ(c.text, os.str());
  }
}

TEST(Section, BaseHasNoBinaryAndLeavesSize) {
  npu_section s(NPU_SECTION_DMA, "n");
  std::ostringstream os;
  EXPECT_EQ(NPU_SECTION_OK, s.generateUboSection(os));
  EXPECT_TRUE(os.str().empty());
  // A nonzero start value shows that get_size leaves its argument alone rather than clearing it.
  int size = 17;
  EXPECT_EQ(NPU_SECTION_OK, s.get_size(size));
  EXPECT_EQ(17, size);
  EXPECT_TRUE(s.get_patch_info().empty());
  EXPECT_EQ("n", s.getName());
}

TEST(BinObj, StartsEmpty) {
  npu_bin_obj obj;
  EXPECT_EQ(nullptr, obj.cal_section);
  for (auto* d : obj.dma_section) EXPECT_EQ(nullptr, d);
  EXPECT_EQ(nullptr, obj.cpc_section);
  EXPECT_EQ(nullptr, obj.custom_section);
}

}  // namespace
