#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "npu_bin_obj.h"
#include "npu_memory_symbol.h"
#include "npu_section.h"

namespace {

TEST(MemorySymbol, SplitsSymbolAndAddend) {
  struct Case {
    const char* text;
    const char* symbol;
    int32_t addend;
    bool has_offset;
  };
  const Case cases[] = {
      {"$_7", "$_7", 0, false},
      {"$_4294967294+128", "$_4294967294", 128, true},
      {"$_3+", "$_3", 0, false},
      {"$_3-16", "$_3", -16, true},
      {"$_3+16+4", "$_3", 16, true},
      {"$_3+12abc", "$_3", 12, true},
      {"$_3+x", "$_3", 0, true},
      // Beyond 32 bits only the low word counts, the same on every build.
      {"$_1+4294967297", "$_1", 1, true},
      {"$_1+2147483648", "$_1", INT32_MIN, true},
      {"$_1-2147483648", "$_1", INT32_MIN, true},
      {"", "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const npu_memory_symbol s = npu_memory_symbol::split(c.text);
    EXPECT_EQ(c.symbol, s.symbol);
    EXPECT_EQ(c.addend, s.addend);
    EXPECT_EQ(c.has_offset, s.has_offset);
  }
}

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
      {1, "\n.section \".calcfg\"\n", 0},
      {2, "\n.section \".dmacfg\"\n", 0},
      {3, "\n.tsect \".cpccmd\"\n", 0},
      {4, "\n.section \".extern\"\n", 0},
      {5, "\n.section \".caldata\"\n", 0},
      {6, "\n.section \".customdata\"\n", 0},
      {0, "\n.section ", -1},
      {7, "\n.section ", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    npu_section s(static_cast<npu_section_type>(c.type), "layer");
    std::ostringstream os;
    EXPECT_EQ(c.status, s.generate(os));
    EXPECT_EQ(c.text, os.str());
  }
}

TEST(Section, BaseHasNoBinaryAndLeavesSize) {
  npu_section s(NPU_SECTION_DMA, "n");
  std::ostringstream os;
  EXPECT_EQ(0, s.generateUboSection(os));
  EXPECT_TRUE(os.str().empty());
  int size = 17;
  EXPECT_EQ(0, s.get_size(size));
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
