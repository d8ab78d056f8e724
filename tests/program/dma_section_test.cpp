/*
 * Drives the read and write DMA sections through single register steps and through whole
 * descriptors, then compares what comes out. A step packs its value into the register's word in
 * the image if the field can hold it, and the text keeps the value either way. Size, binary block
 * and patch records are derived from the image when asked for, so they have to follow each later
 * step. The layout depends on the hardware version in force at the call, which the tests switch
 * with hw_version_scope. The table of descriptor cases near the end checks status, image and text
 * together for both versions.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "npu_dma_section_input.h"
#include "npu_dma_section_output.h"
#include "npu_section_status.h"
#include "program_test_util.h"

namespace {

using image_t = std::map<int32_t, uint32_t>;

// Reduces the image to register and word so that a test can compare it whole. The result is a
// copy, and indexing it with an absent register gives 0, so a test that must tell unset from zero
// compares the map or uses count.
image_t image_of(const npu_dma_section& s) {
  image_t out;
  for (const auto& r : s.get_image()) out[r.first] = r.second.value;
  return out;
}

TEST(DmaSection, FieldsShareTheirRegister) {
  npu_dma_section_input s("in");
  EXPECT_EQ(NPU_SECTION_OK, s.configure_reg(DMA_RD_CFG, BURST_LEN, 3));
  EXPECT_EQ(NPU_SECTION_OK, s.configure_reg(DMA_RD_CFG, ZERO_PAD_EN, 1));
  // BURST_LEN starts at bit 14 and ZERO_PAD_EN at bit 6, so the two steps merge into one word,
  // 0xC040.
  EXPECT_EQ((image_t{{DMA_RD_CFG, (3u << 14) | (1u << 6)}}), image_of(s));
  // The largest value of a field fits, one more does not and leaves the image alone.
  EXPECT_EQ(NPU_SECTION_OK, s.configure_reg(DMA_RD_NUM_CMD_IT, NUM_CMD_IT, 0x7FFF));
  EXPECT_EQ(NPU_SECTION_VALUE, s.configure_reg(DMA_RD_NUM_CMD_IT, NUM_CMD_IT, 0x8000));
  EXPECT_EQ(0x7FFFu, image_of(s)[DMA_RD_NUM_CMD_IT]);
  // The text keeps what was asked for, also when the image refused it.
  EXPECT_NE(std::string::npos, text_of(s).find("NUM_CMD_IT = 0x8000;"));
  // DMA_RD_CFG exists but has no START_ADDR field, which counts as a bad value. An empty layout
  // table passed with the call gives the other status, even for a valid register and field.
  EXPECT_EQ(NPU_SECTION_VALUE, s.configure_reg(DMA_RD_CFG, START_ADDR, 1));
  EXPECT_EQ(NPU_SECTION_NO_LAYOUT, s.configure_reg(DMA_RD_CFG, BURST_LEN, 1, nullptr, 0));
}

TEST(DmaSection, FieldSetTwiceTakesTheLastValue) {
  npu_dma_section_input s("in");
  s.configure_reg(DMA_RD_CFG, BURST_LEN, 3);
  s.configure_reg(DMA_RD_CFG, MAL_EN, 1);
  EXPECT_EQ(NPU_SECTION_OK, s.configure_reg(DMA_RD_CFG, BURST_LEN, 1));
  // The second step has to clear the old bits first: merging 1 into 3 with a plain OR would leave
  // BURST_LEN at 3. MAL_EN, set in between, survives.
  EXPECT_EQ((image_t{{DMA_RD_CFG, (1u << 14) | 1u}}), image_of(s));
  EXPECT_NE(std::string::npos, text_of(s).find("BURST_LEN = 0x1,"));
}

TEST(DmaSection, BlockFillsGapsWithZeroWords) {
  npu_dma_section_input s("in");
  s.configure_reg(DMA_RD_CFG, MAL_EN, 1);
  s.configure_reg(DMA_RD_NUM_CMD_IT, NUM_CMD_IT, 3);
  s.configure_reg(DMA_RD_STRIDE_DIM0, STRIDE_DIM0, 7);
  int size = 0;
  EXPECT_EQ(NPU_SECTION_OK, s.get_size(size));
  // Two header words and the eight words from offset 0 to 0x1C, where DMA_RD_STRIDE_DIM0 lies: 8 +
  // 32 = 40 bytes.
  EXPECT_EQ(40, size);
  int st = -1;
  const std::string bin = binary_of(s, &st);
  EXPECT_EQ(NPU_SECTION_OK, st);
  // The header is the total size and the lowest offset in use. Then come the registers by offset:
  // 1 at 0, 3 at 4, zeros for the five unset words from 8 to 0x18, and 7 at 0x1C.
  EXPECT_EQ((std::vector<uint32_t>{40, 0, 1, 3, 0, 0, 0, 0, 0, 7}), words_of(bin));
}

TEST(DmaSection, AddressTextBecomesAddendAndPatchRecord) {
  std::string symbol = "$_4294967294+4096";
  npu_dma_section_input s("L");
  npu_dma_ddr_info ddr;
  // The descriptor only borrows the characters of symbol, which must therefore stay unchanged
  // until configure returns.
  ddr.addr_symbol = symbol.c_str();
  EXPECT_EQ(NPU_SECTION_OK, s.configure(NPU_DMA_DDR_INFO, &ddr));
  s.configure_reg(DMA_RD_CFG, MAL_EN, 1);
  // Kernels change their symbol text afterwards; the section keeps what it was given.
  symbol += "+64";
  // The image word carries just the number after the plus sign; the symbol itself goes to the
  // patch record.
  EXPECT_EQ(4096u, image_of(s)[DMA_RD_START_ADDR]);
  // Lines come in register order, not in call order: DMA_RD_CFG was set last and is printed first.
  // The MAX_ADDR line comes from the descriptor without the test setting it.
  EXPECT_EQ(
      "\n.section \".dmacfg\"\nL:\n\tset DMA_RD_CFG, MAL_EN = 0x1;\n\tset DMA_RD_START_ADDR, "
      "START_ADDR = "
      "$_4294967294+4096;\n\tset DMA_RD_MAX_ADDR, MAX_ADDR = 0xffffffff;\n.dmacfg_end_of_label L\n",
      text_of(s));
  // Asking twice must give the same positions; a query that added the header to the stored
  // location each time would move the record on the second call.
  for (int call = 0; call < 2; ++call) {
    const std::vector<npu_patch_info>& p = s.get_patch_info();
    ASSERT_EQ(1u, p.size());
    EXPECT_EQ("$_4294967294", p[0].symbol);
    EXPECT_EQ(4096, p[0].addend);
    // Counted in bytes from the start of the block: 8 for the header plus the register's offset 8.
    EXPECT_EQ(16u, p[0].location);
    EXPECT_EQ(2u, p[0].area_kind);
    EXPECT_EQ(4u, p[0].byte_size);
    EXPECT_EQ(32u, p[0].bit_width);
    EXPECT_EQ(0u, p[0].bit_offset);
    EXPECT_EQ(0u, p[0].chunk_id);
  }
  // A record made after an earlier query is placed once, like the first.
  npu_dma_dlbc dlbc;
  dlbc.enable = 1;
  dlbc.meta_symbol = "$_4294967295+256";
  // The compression descriptor needs the 2.0 layout, as 1.1 refuses it on a read section. The
  // scope stays in force until the end of the test, so the query below runs under 2.0 too.
  hw_version_scope v20(NPU_VERSION_2_0);
  EXPECT_EQ(NPU_SECTION_OK, s.configure(NPU_DMA_DLBC, &dlbc));
  const std::vector<npu_patch_info>& p = s.get_patch_info();
  ASSERT_EQ(2u, p.size());
  EXPECT_EQ(16u, p[0].location);
  EXPECT_EQ("$_4294967295", p[1].symbol);
  // The register's offset plus the 8 header bytes, since DMA_RD_CFG at offset 0 is the lowest one
  // set.
  EXPECT_EQ(0x90u + 8u, p[1].location);
  EXPECT_EQ(256, p[1].addend);
}

// Each register step takes the layout of the version of its own call, also when the version
// changes between the steps of one section.
TEST(DmaSection, EachStepTakesTheLayoutOfItsVersion) {
  npu_dma_section_input s("in");
  // Each version comes up again after the other, so a layout remembered from an earlier step would
  // give a wrong status in one of the rounds.
  const npu_version order[] = {NPU_VERSION_2_0, NPU_VERSION_1_1, NPU_VERSION_2_0, NPU_VERSION_1_1};
  for (const npu_version v : order) {
    SCOPED_TRACE(static_cast<int>(v));
    hw_version_scope scope(v);
    // The register exists on 2.0 only.
    EXPECT_EQ(v == NPU_VERSION_2_0 ? NPU_SECTION_OK : NPU_SECTION_VALUE,
              s.configure_reg(DMA_RD_DLBC_CFG, DLBC_EN, 1));
    EXPECT_EQ(v == NPU_VERSION_2_0 ? NPU_SECTION_OK : NPU_SECTION_VALUE,
              s.configure_reg_string(DMA_RD_META_START_ADDR, META_START_ADDR, "$_3+16"));
    EXPECT_EQ(NPU_SECTION_OK, s.configure_reg(DMA_RD_CFG, BURST_LEN, 3));
  }
  // The refused 1.1 steps do not remove the word that the 2.0 steps put there.
  EXPECT_EQ(1u, image_of(s).count(DMA_RD_DLBC_CFG));
}

// A patch record belongs to its register, not to the call that made it: a second text replaces the
// first record, and a plain number removes it.
TEST(DmaSection, OneRecordPerAddressRegisterTheLast) {
  npu_dma_section_output s("out");
  s.configure_reg(DMA_WR_CFG, MAL_EN, 1);
  EXPECT_EQ(NPU_SECTION_OK, s.configure_reg_string(DMA_WR_START_ADDR, START_ADDR, "$_1+16"));
  EXPECT_EQ(NPU_SECTION_OK, s.configure_reg_string(DMA_WR_START_ADDR, START_ADDR, "$_2+32"));
  ASSERT_EQ(1u, s.get_patch_info().size());
  EXPECT_EQ("$_2", s.get_patch_info()[0].symbol);
  EXPECT_EQ(32, s.get_patch_info()[0].addend);
  // The addend is replaced and not summed, so the word is 32 and not 48.
  EXPECT_EQ(32u, image_of(s)[DMA_WR_START_ADDR]);
  EXPECT_NE(std::string::npos, text_of(s).find("START_ADDR = $_2+32;"));
  // A plain address given afterwards leaves nothing for the loader to patch.
  EXPECT_EQ(NPU_SECTION_OK, s.configure_reg(DMA_WR_START_ADDR, START_ADDR, 0x1000));
  EXPECT_TRUE(s.get_patch_info().empty());
  EXPECT_NE(std::string::npos, text_of(s).find("START_ADDR = 0x1000;"));
}

TEST(DmaSection, BlockCountsFromTheLowestRegister) {
  // Without the CFG register at offset 0 size, block and patch positions still agree.
  npu_dma_section_input s("in");
  s.configure_reg_string(DMA_RD_START_ADDR, START_ADDR, "$_5+8");
  s.configure_reg(DMA_RD_STRIDE_DIM0, STRIDE_DIM0, 2);
  int size = 0;
  EXPECT_EQ(NPU_SECTION_OK, s.get_size(size));
  const std::string bin = binary_of(s);
  EXPECT_EQ(static_cast<size_t>(size), bin.size());
  // The lowest offset is 8 and the highest 0x1C, which makes six register words after the header
  // and 32 bytes in all. The second word tells the reader of the block that its first register
  // lies at 0x08.
  EXPECT_EQ((std::vector<uint32_t>{static_cast<uint32_t>(size), 0x08, 8, 0, 0, 0, 0, 2}),
            words_of(bin));
  ASSERT_EQ(1u, s.get_patch_info().size());
  // With the address register lowest, its word follows the header directly, and the addend 8 is
  // found at the record's location.
  EXPECT_EQ(8u, u32_at(bin, s.get_patch_info()[0].location));
}

TEST(DmaSection, ImagesWithoutABlock) {
  npu_dma_section_input empty("in");
  // A value that no size would give shows that a failing get_size leaves its argument alone.
  int size = 99;
  EXPECT_EQ(NPU_SECTION_NO_LAYOUT, empty.get_size(size));
  EXPECT_EQ(99, size);
  int st = 0;
  EXPECT_TRUE(binary_of(empty, &st).empty());
  EXPECT_EQ(NPU_SECTION_NO_LAYOUT, st);
  EXPECT_TRUE(empty.get_patch_info().empty());

  // Two registers at one offset cannot share the block.
  npu_dma_section_input pair("in");
  pair.configure_reg(DMA_RD_CFG, MAL_EN, 1);
  pair.configure_reg(DMA_RD_START_ADDR, START_ADDR, 1);
  pair.configure_reg(DMA_RD_START_ADDR1, START_ADDR1, 2);
  // The clash is reported when the block is laid out: DMA_RD_START_ADDR and DMA_RD_START_ADDR1
  // would need different values in the same word.
  EXPECT_EQ(NPU_SECTION_VALUE, pair.get_size(size));
  EXPECT_TRUE(binary_of(pair, &st).empty());
  EXPECT_EQ(NPU_SECTION_VALUE, st);
}

// Size, block and patch records asked between register steps follow every step.
TEST(DmaSection, AnswersFollowEachRegisterStep) {
  npu_dma_section_input s("in");
  int size = 0;
  EXPECT_EQ(NPU_SECTION_NO_LAYOUT, s.get_size(size));
  s.configure_reg(DMA_RD_NUM_CMD_IT, NUM_CMD_IT, 3);
  EXPECT_EQ(NPU_SECTION_OK, s.get_size(size));
  // Eight header bytes and the single register word.
  EXPECT_EQ(12, size);
  s.configure_reg_string(DMA_RD_START_ADDR, START_ADDR, "$_5+8");
  EXPECT_EQ(NPU_SECTION_OK, s.get_size(size));
  const std::string first = binary_of(s);
  EXPECT_EQ(static_cast<size_t>(size), first.size());
  ASSERT_EQ(1u, s.get_patch_info().size());
  // Copied out as a number, because the records are placed anew after the next step. It is 12
  // here: the lowest offset is now 4, so the address register at 8 lies 4 bytes past the header.
  const uint32_t location = s.get_patch_info()[0].location;
  EXPECT_EQ(8u, u32_at(first, location));
  s.configure_reg(DMA_RD_CFG, MAL_EN, 1);  // a new lowest register moves the records
  EXPECT_EQ(NPU_SECTION_OK, s.get_size(size));
  const std::string bin = binary_of(s);
  EXPECT_EQ(static_cast<size_t>(size), bin.size());
  ASSERT_EQ(1u, s.get_patch_info().size());
  EXPECT_EQ(location + 4u, s.get_patch_info()[0].location);  // one word lower
  EXPECT_EQ(8u, u32_at(bin, s.get_patch_info()[0].location));
  s.configure_reg(DMA_RD_START_ADDR1, START_ADDR1, 2);  // shares the address register's offset
  EXPECT_EQ(NPU_SECTION_VALUE, s.get_size(size));
  // Without a valid block there is no position to give, so the records vanish from the answer
  // although the address text was accepted before.
  EXPECT_TRUE(s.get_patch_info().empty());
}

// Far more fields, texts and address records than a descriptor set makes: each keeps its own
// value and the records their first-set order, also when one in the middle goes.
TEST(DmaSection, ManyFieldsTextsAndAddressRecords) {
  npu_dma_section_input s("in");
  const npu_dma_register_field fields[] = {MAL_EN, BURST_LEN};
  // The second round writes the same registers and fields with values 1000 higher, so an entry
  // that was duplicated or not overwritten would still show its first value.
  for (unsigned round = 0; round < 2; ++round) {
    for (uint32_t reg = 0; reg < NPU_DMA_REGISTER_COUNT; ++reg)
      for (const npu_dma_register_field f : fields)
        s.configure_reg_legacy(static_cast<npu_dma_register>(reg), f, round * 1000 + reg * 4 + f);
    for (uint32_t reg = 0; reg < NPU_DMA_REGISTER_COUNT; ++reg) {
      for (const npu_dma_register_field f : fields) {
        npu_dma_field_entry e;
        // find_field returns whether the entry exists and fills e; the assertion keeps the checks
        // below from reading an unfilled one.
        ASSERT_TRUE(s.find_field(static_cast<npu_dma_register>(reg), f, e));
        EXPECT_EQ(NPU_DMA_FIELD_NUMERIC, e.kind);
        EXPECT_EQ(round * 1000 + reg * 4 + f, e.value);
      }
    }
  }

  struct address {
    npu_dma_register reg;
    npu_dma_register_field field;
    const char* text;
  };
  // Strides and row increments take a text here as well: a record comes from setting a text, not
  // from the register holding an address.
  const address addresses[] = {{DMA_RD_START_ADDR, START_ADDR, "$_1+16"},
                               {DMA_RD_MAX_ADDR, MAX_ADDR, "$_2+32"},
                               {DMA_RD_STRIDE_DIM0, STRIDE_DIM0, "$_3+48"},
                               {DMA_RD_ROW_INCR, ROW_INCR, "$_4+64"}};
  npu_dma_section_input r("in");
  for (const address& a : addresses)
    ASSERT_EQ(NPU_SECTION_OK, r.configure_reg_string(a.reg, a.field, a.text));
  // Asks the section again on each call, so the same lambda shows the state after each step. It
  // keeps symbol and addend in the order of the records and leaves the locations out.
  auto records = [&r]() {
    std::vector<std::pair<std::string, int32_t>> out;
    for (const npu_patch_info& p : r.get_patch_info()) out.push_back({p.symbol, p.addend});
    return out;
  };
  using list = std::vector<std::pair<std::string, int32_t>>;
  EXPECT_EQ((list{{"$_1", 16}, {"$_2", 32}, {"$_3", 48}, {"$_4", 64}}), records());
  // A number over the first address drops its record and text; the others move up in order.
  ASSERT_EQ(NPU_SECTION_OK, r.configure_reg(DMA_RD_START_ADDR, START_ADDR, 0x100));
  EXPECT_EQ((list{{"$_2", 32}, {"$_3", 48}, {"$_4", 64}}), records());
  // A text again on a register with a record replaces it in place; a new one comes last.
  ASSERT_EQ(NPU_SECTION_OK, r.configure_reg_string(DMA_RD_STRIDE_DIM0, STRIDE_DIM0, "$_6+96"));
  ASSERT_EQ(NPU_SECTION_OK, r.configure_reg_string(DMA_RD_START_ADDR, START_ADDR, "$_5+80"));
  // "$_6" takes over the place of "$_3". The first register lost its place when the number
  // replaced its text, so "$_5" goes to the end and not back to the front.
  EXPECT_EQ((list{{"$_2", 32}, {"$_6", 96}, {"$_4", 64}, {"$_5", 80}}), records());
  // In the same order as addresses, because the loop takes the field name from there by index.
  // Dropping and replacing records must not have mixed up the texts of the other registers.
  const std::pair<npu_dma_register, const char*> texts[] = {{DMA_RD_START_ADDR, "$_5+80"},
                                                            {DMA_RD_MAX_ADDR, "$_2+32"},
                                                            {DMA_RD_STRIDE_DIM0, "$_6+96"},
                                                            {DMA_RD_ROW_INCR, "$_4+64"}};
  for (size_t i = 0; i < 4; ++i) {
    npu_dma_field_entry e;
    ASSERT_TRUE(r.find_field(texts[i].first, addresses[i].field, e));
    EXPECT_EQ(NPU_DMA_FIELD_SYMBOL, e.kind);
    EXPECT_EQ(texts[i].second, e.text);
  }
}

// An address text is kept as given whatever its length, and a text given again replaces it
// whole, longer or shorter.
TEST(DmaSection, AddressTextsOfEveryLengthAreKeptAsGiven) {
  // The part up to the plus sign has 13 characters, so 19 zeros make 32; the next text is one
  // longer.
  const std::string at32 = "$_4294967294+" + std::string(19, '0');  // 32 characters
  const std::string at33 = "$_4294967294+" + std::string(19, '0') + "7";
  // Leading zeros do not turn the addend into an octal number: the digits end in 64 and read as
  // 64, not 52.
  const std::string longer = "$_123+" + std::string(40, '0') + "64";
  const struct {
    std::string text;
    const char* symbol;
    int32_t addend;
  } cases[] = {{"$_1+16", "$_1", 16},      {at32, "$_4294967294", 0},
               {at33, "$_4294967294", 7},  {longer, "$_123", 64},
               {"$_2+32", "$_2", 32},      {"$_4294967295+12345678", "$_4294967295", 12345678},
               {longer + "-", "$_123", 64}};
  ASSERT_EQ(32u, at32.size());
  // One section serves all the cases, so the same entry grows and shrinks: the texts have 6, 32,
  // 33, 48, 6, 21 and 49 characters. The last ends in a stray minus sign, which stays in the text
  // but does not change the addend.
  npu_dma_section_output s("out");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string given = c.text;
    ASSERT_EQ(NPU_SECTION_OK, s.configure_reg_string(DMA_WR_START_ADDR, START_ADDR, given.c_str()));
    npu_dma_field_entry e;
    ASSERT_TRUE(s.find_field(DMA_WR_START_ADDR, START_ADDR, e));
    EXPECT_EQ(NPU_DMA_FIELD_SYMBOL, e.kind);
    EXPECT_EQ(c.text, e.text);
    EXPECT_NE(std::string::npos, text_of(s).find("START_ADDR = " + c.text + ";"));
    // Still one record after each case, since the texts all go to the same register.
    ASSERT_EQ(1u, s.get_patch_info().size());
    EXPECT_EQ(c.symbol, s.get_patch_info()[0].symbol);
    EXPECT_EQ(c.addend, s.get_patch_info()[0].addend);
  }
}

TEST(DmaSection, ConfigureSelectors) {
  npu_dma_section_input s("in");
  npu_dma_crop crop;
  // A parameter type without a handler and a missing descriptor are told apart by status, and
  // neither leaves a register behind.
  EXPECT_EQ(NPU_SECTION_SELECTOR, s.configure(static_cast<npu_dma_param_type>(11), &crop));
  EXPECT_EQ(NPU_SECTION_VALUE, s.configure(NPU_DMA_CROP, nullptr));
  EXPECT_TRUE(s.get_image().empty());
}

// One descriptor, one hardware version: the status, the whole image and lines of the text.
struct DescriptorCase {
  const char* name;
  npu_version version;
  // Picks the section that the case runs on: the output section if true, otherwise the input
  // section.
  bool write;
  std::function<int(npu_dma_section&)> configure;
  int status;
  // Compared whole, also for a failing status: registers written before the failure stay in the
  // image, and the case must list them.
  image_t image;
  std::vector<std::string> lines;
};

// Fills one memory descriptor for either direction. On 1.1 eight buffers are stored as 3 and three
// or five are refused; on 2.0 the count is stored less one, so three become 2 and zero is refused.
// A fixed buffer size on 2.0 counts 32-byte words, rounded up and less one: 100 bytes give 3, 32
// bytes give 0. The read image leaves the id out, while a write puts id 2 at bit 28.
int tcm(npu_dma_section& s, uint32_t id, uint32_t addr, uint32_t num_buf, uint8_t fixed,
        uint32_t buf_size, uint8_t limit) {
  npu_dma_tcm_info t;
  t.tcm_id = id;
  t.tcm_addr = addr;
  t.num_buf = num_buf;
  t.fixed_buf = fixed;
  t.buf_size = buf_size;
  t.addr_limit = limit;
  // Used by the write section only, as a count of words less one. Words have 16 bytes on 1.1 and
  // 32 on 2.0, so 64 becomes 3 or 1, and the last block of 32 becomes 1 or 0.
  t.wr_blk_size = 64;
  t.wr_last_blk_size = 32;
  return s.configure(NPU_DMA_TCM_INFO, &t);
}

npu_dma_block_movement block_2d() {
  npu_dma_block_movement b;
  // One less than the number of dimensions, so this is a two-dimensional block.
  b.dimension = 1;
  b.slide_dir_0 = 1;
  b.slide_dir_1 = 2;
  b.dim[0] = {64, 32, 4};
  // Filler that must not show up in a two-dimensional image, where the second dimension is taken
  // from dim[2] and its stride from stride[1].
  b.dim[1] = {9, 9, 9};
  b.dim[2] = {3, 2, 5};
  b.stride[0] = 16 * 5;
  b.stride[1] = 16 * 7;
  b.stride_first[0] = 16 * 6;
  b.stride_first[1] = 16 * 8;
  b.row_incr = 16 * 9;
  return b;
}

// Each row of dim holds block size, last block size, count, stride and first stride. On 1.1 the
// byte values of dim[0] are divided by 16: size 32 is stored as 32 / 16 - 1 = 1, and stride 16 as
// 1. The sizes in dim[1] and dim[2] are plain counts stored less one, so {4, 3} packs to 3 | (2 <<
// 16).
npu_dma_block_movement_11 block_3d_11(uint32_t c_dim0_size) {
  npu_dma_block_movement_11 b;
  b.dimension = 2;
  b.dim[0] = {32, 16, 2, 16, 32};
  b.dim[1] = {4, 3, 6, 48, 64};
  b.dim[2] = {2, 1, 3, 80, 96};
  b.row_incr = 16;
  b.dim0_incr = 32;
  b.c_dim0_last_size = 16;
  b.c_dim0_size = c_dim0_size;
  b.p_stride = 160;
  b.p_stride_first = 176;
  return b;
}

// What block_3d_11 gives on a read section with c_dim0_size 0; a case with a channel size adds its
// registers through with().
const image_t kBlock3d11 = {
    {DMA_RD_CFG, 2u << 8},         {DMA_RD_STRIDE_DIM0, 1},
    {DMA_RD_STRIDE_DIM0_FIRST, 2}, {DMA_RD_STRIDE_DIM1, 3},
    {DMA_RD_STRIDE_DIM1_FIRST, 4}, {DMA_RD_STRIDE_DIM2, 5},
    {DMA_RD_STRIDE_DIM2_FIRST, 6}, {DMA_RD_ROW_INCR, 1},
    {DMA_RD_DIM0_BLK_SIZE, 1},     {DMA_RD_DIM0_INCR, 2},
    {DMA_RD_DIM0_NUM_BLK, 1},      {DMA_RD_DIM1_BLK_SIZE, 3 | (2u << 16)},
    {DMA_RD_DIM1_STRIPE_SIZE, 5},  {DMA_RD_DIM2_BLK_SIZE, 1},
    {DMA_RD_DIM2_STRIPE_SIZE, 2},
};

// Entries in more replace or extend those in base, which is taken by value so that the shared
// constant stays as it is.
image_t with(image_t base, const image_t& more) {
  for (const auto& r : more) base[r.first] = r.second;
  return base;
}

TEST(DmaSection, DescriptorsOnBothVersions) {
  const DescriptorCase cases[] = {
      {"read tcm, 1.1, three buffers",
       NPU_VERSION_1_1,
       false,
       [](npu_dma_section& s) { return tcm(s, 1, 0x100, 3, 0, 0, 1); },
       -4,
       {{DMA_RD_CLIENT_ADDR_CFG, 0x100}, {DMA_RD_CFG, 1u << 3}},
       {"\tset DMA_RD_CFG, CLT_FIXBUF_EN = 0x0, CLT_ADDR_LIMIT_EN = 0x1;"}},
      {"read tcm, 1.1, eight buffers",
       NPU_VERSION_1_1,
       false,
       [](npu_dma_section& s) { return tcm(s, 1, 0x100, 8, 0, 0, 0); },
       0,
       {{DMA_RD_CLIENT_ADDR_CFG, 0x100}, {DMA_RD_CFG, 0}, {DMA_RD_CLIENT_BUFF_CFG, 3}},
       {"\tset DMA_RD_CLIENT_BUFF_CFG, CLT_NUM_BUF = 0x3;"}},
      {"read tcm, 2.0, three buffers",
       NPU_VERSION_2_0,
       false,
       [](npu_dma_section& s) { return tcm(s, 1, 0, 3, 0, 0, 0); },
       0,
       {{DMA_RD_CLIENT_ADDR_CFG, 0}, {DMA_RD_CFG, 0}, {DMA_RD_CLIENT_BUFF_CFG, 2}},
       {}},
      {"read tcm, 2.0, no buffer",
       NPU_VERSION_2_0,
       false,
       [](npu_dma_section& s) { return tcm(s, 1, 0, 0, 0, 0, 0); },
       -4,
       {{DMA_RD_CLIENT_ADDR_CFG, 0}, {DMA_RD_CFG, 0}},
       {}},
      {"read tcm, fixed buffers of 100 bytes",
       NPU_VERSION_2_0,
       false,
       [](npu_dma_section& s) { return tcm(s, 0, 0, 2, 1, 100, 0); },
       0,
       {{DMA_RD_CLIENT_ADDR_CFG, 0},
        {DMA_RD_CFG, 1u << 7},
        {DMA_RD_CLIENT_BUFF_CFG, (3u << 16) | 1u}},
       {"\tset DMA_RD_CLIENT_BUFF_CFG, CLT_BUF_SIZE = 0x3, CLT_NUM_BUF = 0x1;"}},
      {"read tcm, fixed buffers of one word",
       NPU_VERSION_2_0,
       false,
       [](npu_dma_section& s) { return tcm(s, 0, 0, 2, 1, 32, 0); },
       0,
       {{DMA_RD_CLIENT_ADDR_CFG, 0}, {DMA_RD_CFG, 1u << 7}, {DMA_RD_CLIENT_BUFF_CFG, 1}},
       {}},
      {"read block, two dimensions",
       NPU_VERSION_1_1,
       false,
       [](npu_dma_section& s) {
         // On 1.1 strides are divided by 16, so 16 * 5 is stored as 5. The block size 64 with last
         // block 32 packs to 3 | (1 << 16).
         npu_dma_block_movement b = block_2d();
         return s.configure(NPU_DMA_BLOCK, &b);
       },
       0,
       {{DMA_RD_CFG, 0x1900},
        {DMA_RD_STRIDE_DIM0, 5},
        {DMA_RD_STRIDE_DIM0_FIRST, 6},
        {DMA_RD_DIM0_BLK_SIZE, 0x10003},
        {DMA_RD_DIM0_NUM_BLK, 3},
        {DMA_RD_STRIDE_DIM2, 7},
        {DMA_RD_STRIDE_DIM2_FIRST, 8},
        {DMA_RD_ROW_INCR, 9},
        {DMA_RD_DIM2_BLK_SIZE, 0x10002},
        {DMA_RD_DIM2_STRIPE_SIZE, 4}},
       {"\tset DMA_RD_DIM0_BLK_SIZE, DIM0_LAST_BLK_SIZE = 0x1, DIM0_BLK_SIZE_DWORD = 0x3;"}},
      {"read block, four dimensions",
       NPU_VERSION_1_1,
       false,
       [](npu_dma_section& s) {
         // The refusal comes after the CFG step, whose word already holds dimension 3 at bit 8.
         npu_dma_block_movement b = block_2d();
         b.dimension = 3;
         return s.configure(NPU_DMA_BLOCK, &b);
       },
       -1,
       {{DMA_RD_CFG, 0x1B00}},
       {}},
      {"read block 1.1 layout, three dimensions",
       NPU_VERSION_1_1,
       false,
       [](npu_dma_section& s) {
         npu_dma_block_movement_11 b = block_3d_11(48);
         return s.configure(NPU_DMA_BLOCK_11, &b);
       },
       0,
       with(kBlock3d11,
            {{DMA_RD_C_DIM0_SIZE, 2}, {DMA_RD_P_STRIDE, 10}, {DMA_RD_P_STRIDE_FIRST, 11}}),
       {}},
      {"read block 1.1 layout without channel size",
       NPU_VERSION_1_1,
       false,
       [](npu_dma_section& s) {
         // With channel size 0 the read section writes neither the channel size nor the two plane
         // strides, although the descriptor carries strides of 160 and 176.
         npu_dma_block_movement_11 b = block_3d_11(0);
         return s.configure(NPU_DMA_BLOCK_11, &b);
       },
       0,
       kBlock3d11,
       {}},
      {"read pad",
       NPU_VERSION_2_0,
       false,
       [](npu_dma_section& s) {
         // Entry 0 of pad_left is the padding itself and entry 2 goes to LEFT_PAD_IDX_0 at bit 16.
         // The entries of pad_tb lie six bits apart, so entry 1 starts at bit 6 and entry 4 at bit
         // 24. Of the channel paddings just the nonzero one gets a register.
         npu_dma_pad_11 p;
         p.zero_pad = 1;
         p.pad_value = 0x80;
         p.pad_left_en = 1;
         p.pad_left[0] = 2;
         p.pad_left[2] = 5;
         p.pad_tb_en = 1;
         p.pad_tb[1] = 3;
         p.pad_tb[4] = 1;
         p.c_pad[1] = 64;
         return s.configure(NPU_DMA_PAD_11, &p);
       },
       0,
       {{DMA_RD_DIM0_PAD_L, 2 | (5u << 16)},
        {DMA_RD_PAD_TB, (3u << 6) | (1u << 24)},
        {DMA_RD_CFG, 1u << 6},
        {DMA_RD_PAD_VALUE, 0x80},
        {DMA_RD_C_PAD_TOP, 1}},
       {"\tset DMA_RD_DIM0_PAD_L, LEFT_PAD_IDX_3 = 0x0, LEFT_PAD_IDX_2 = 0x0, LEFT_PAD_IDX_1 = "
        "0x0, "
        "LEFT_PAD_IDX_0 = 0x5, LEFT_PAD_PATTERN = 0x0, PAD_LEFT = 0x2;",
        "\tset DMA_RD_C_PAD_TOP, C_PAD_TOP = 0x1;"}},
      {"read crop of nothing",
       NPU_VERSION_2_0,
       false,
       [](npu_dma_section& s) {
         // Nothing to crop is a success that writes nothing, not even the enable bits.
         npu_dma_crop c;
         return s.configure(NPU_DMA_CROP, &c);
       },
       0,
       {},
       {}},
      {"read crop, both ends",
       NPU_VERSION_2_0,
       false,
       [](npu_dma_section& s) {
         npu_dma_crop c;
         c.crop_first = 2;
         c.crop_last = 17;
         return s.configure(NPU_DMA_CROP, &c);
       },
       0,
       {{DMA_RD_CFG, 6}, {DMA_RD_DIM0_CROP, 2 | (17u << 8)}},
       {"\tset DMA_RD_DIM0_CROP, CROP_FIRST_PIXEL = 0x2, CROP_LAST_PIXEL = 0x11;"}},
      {"read crop, 17 pixels on 1.1",
       NPU_VERSION_1_1,
       false,
       [](npu_dma_section& s) {
         // The field has four bits on 1.1 and holds at most 15, so 17 is refused after the enable
         // bit has been set in CFG.
         npu_dma_crop c;
         c.crop_last = 17;
         return s.configure(NPU_DMA_CROP, &c);
       },
       -4,
       {{DMA_RD_CFG, 4}},
       {}},
      {"read general 2.0",
       NPU_VERSION_2_0,
       false,
       [](npu_dma_section& s) {
         // Counts are stored less one: four commands become 3, and four blocks per stripe become 3
         // at bit 21. BURST_LEN is 2 without the test setting it, where the other general records
         // give 3.
         npu_dma_general_20 g;
         g.extend16 = 1;
         g.pixel_size = 1;
         g.num_cmd_it = 4;
         g.concat = 1;
         g.slide_dir0_first = 1;
         g.stripe_num_blk = 4;
         g.re_concat = 1;
         return s.configure(NPU_DMA_GENERAL_20, &g);
       },
       0,
       {{DMA_RD_CFG, (3u << 21) | (1u << 27) | (1u << 20) | (1u << 19) | (1u << 16) | (2u << 14) |
                         1u | (1u << 29)},
        {DMA_RD_NUM_CMD_IT, 3}},
       {"\tset DMA_RD_NUM_CMD_IT, NUM_CMD_IT = 0x3;"}},
      {"read general 1.1 record on 2.0",
       NPU_VERSION_2_0,
       false,
       [](npu_dma_section& s) {
         npu_dma_general_11 g;
         g.num_cmd_it = 1;
         g.slide_dir0_first = 1;  // not read without concatenation
         return s.configure(NPU_DMA_GENERAL_11, &g);
       },
       0,
       {{DMA_RD_CFG, (3u << 14) | 1u}, {DMA_RD_NUM_CMD_IT, 0}},
       {}},
      {"read general without commands",
       NPU_VERSION_1_1,
       false,
       [](npu_dma_section& s) {
         // Zero commands cannot be stored less one, so the step fails after CFG has been written.
         npu_dma_general g;
         return s.configure(NPU_DMA_GENERAL, &g);
       },
       -4,
       {{DMA_RD_CFG, (3u << 14) | 1u}},
       {}},
      {"read compression off",
       NPU_VERSION_2_0,
       false,
       [](npu_dma_section& s) {
         // Without enable the other members are not looked at, so macro_tile leaves no bit in CFG.
         npu_dma_dlbc d;
         d.macro_tile = 1;
         return s.configure(NPU_DMA_DLBC, &d);
       },
       0,
       {},
       {}},
      {"read compression 2.0",
       NPU_VERSION_2_0,
       false,
       [](npu_dma_section& s) {
         npu_dma_dlbc d;
         d.enable = 1;
         d.macro_tile = 1;
         d.force_pcm = 1;
         d.meta_start_addr = 0x40;
         d.meta_end_addr = 0x80;
         return s.configure(NPU_DMA_DLBC, &d);
       },
       0,
       {{DMA_RD_CFG, 1u << 28},
        {DMA_RD_DLBC_CFG, 3},
        {DMA_RD_META_START_ADDR, 0x40},
        {DMA_RD_META_END_ADDR, 0x80}},
       {"\tset DMA_RD_DLBC_CFG, DLBC_EN = 0x1, FORCE_PCM_EN = 0x1, SUBTILE_BPASS_EN = 0x0;"}},
      {"read compression 1.1",
       NPU_VERSION_1_1,
       false,
       [](npu_dma_section& s) {
         npu_dma_dlbc d;
         d.enable = 1;
         return s.configure(NPU_DMA_DLBC, &d);
       },
       -4,
       {},
       {}},
      {"write tcm",
       NPU_VERSION_2_0,
       true,
       [](npu_dma_section& s) { return tcm(s, 2, 256, 1, 0, 0, 0); },
       0,
       {{DMA_WR_CLIENT_ADDR_CFG, (2u << 28) | 256u},
        {DMA_WR_CFG, 0},
        {DMA_WR_CLIENT_BLK_SIZE_CFG, 1},
        {DMA_WR_CLIENT_BUFF_CFG, 0}},
       {"\tset DMA_WR_CLIENT_ADDR_CFG, CLT_ID = 0x2, CLT_START_ADDR = 0x100;",
        "\tset DMA_WR_CLIENT_BLK_SIZE_CFG, WRCLT_LAST_BLK_SIZE = 0x0, WRCLT_BLK_SIZE_DWORD = "
        "0x1;"}},
      {"write tcm, 1.1, five buffers",
       NPU_VERSION_1_1,
       true,
       [](npu_dma_section& s) { return tcm(s, 0, 0, 5, 0, 0, 0); },
       -4,
       {{DMA_WR_CLIENT_ADDR_CFG, 0}, {DMA_WR_CFG, 0}, {DMA_WR_CLIENT_BLK_SIZE_CFG, 3 | (1u << 16)}},
       {}},
      {"write block, three dimensions",
       NPU_VERSION_2_0,
       true,
       [](npu_dma_section& s) {
         // On 2.0 the strides are divided by 32 and rounded down: 80 gives 2, 112 gives 3 and 144
         // gives 4. The first strides of block_2d have no place in this image.
         npu_dma_block_movement b = block_2d();
         b.dimension = 2;
         b.stride[2] = 32 * 3;
         b.dim0_incr = 64;
         b.dim[1] = {4, 3, 2};
         return s.configure(NPU_DMA_BLOCK, &b);
       },
       0,
       {{DMA_WR_CFG, 0x1A00},
        {DMA_WR_STRIDE_DIM0, 2},
        {DMA_WR_DIM0_XSIZE, 1},
        {DMA_WR_DIM0_NUM_BLK, 3},
        {DMA_WR_STRIDE_DIM1, 3},
        {DMA_WR_DIM0_INCR, 2},
        {DMA_WR_DIM1_XSIZE, 3 | (2u << 16)},
        {DMA_WR_DIM1_YSIZE, 1},
        {DMA_WR_STRIDE_DIM2, 3},
        {DMA_WR_ROW_INCR, 4},
        {DMA_WR_DIM2_XSIZE, 0x10002},
        {DMA_WR_DIM2_YSIZE, 4}},
       {}},
      {"write block 1.1 layout writes the plane stride",
       NPU_VERSION_1_1,
       true,
       [](npu_dma_section& s) {
         // Unlike the read section, the write section stores the plane stride, 160 / 16 = 10, also
         // when the channel size is 0.
         npu_dma_block_movement_11 b = block_3d_11(0);
         return s.configure(NPU_DMA_BLOCK_11, &b);
       },
       0,
       {{DMA_WR_CFG, 2u << 8},
        {DMA_WR_STRIDE_DIM0, 1},
        {DMA_WR_DIM0_XSIZE, 1},
        {DMA_WR_DIM0_NUM_BLK, 1},
        {DMA_WR_STRIDE_DIM1, 3},
        {DMA_WR_DIM0_INCR, 2},
        {DMA_WR_DIM1_XSIZE, 3 | (2u << 16)},
        {DMA_WR_DIM1_YSIZE, 5},
        {DMA_WR_STRIDE_DIM2, 5},
        {DMA_WR_ROW_INCR, 1},
        {DMA_WR_DIM2_XSIZE, 1},
        {DMA_WR_DIM2_YSIZE, 2},
        {DMA_WR_P_STRIDE, 10}},
       {}},
      {"write refuses padding",
       NPU_VERSION_2_0,
       true,
       [](npu_dma_section& s) {
         // Each of the three is refused with -1, which the OR keeps, and the empty image shows
         // that no register was touched.
         npu_dma_pad p;
         npu_dma_pad_11 p11;
         npu_dma_crop c;
         return s.configure(NPU_DMA_PAD, &p) | s.configure(NPU_DMA_PAD_11, &p11) |
                s.configure(NPU_DMA_CROP, &c);
       },
       -1,
       {},
       {}},
      {"write general 2.0 without stripes",
       NPU_VERSION_2_0,
       true,
       [](npu_dma_section& s) {
         // sign_ext leaves no trace in the word or its text line: just the burst length 2 and
         // MAL_EN are set.
         npu_dma_general_20 g;
         g.num_cmd_it = 1;
         g.sign_ext = 1;
         return s.configure(NPU_DMA_GENERAL_20, &g);
       },
       0,
       {{DMA_WR_CFG, (2u << 14) | 1u}, {DMA_WR_NUM_CMD_IT, 0}},
       {"\tset DMA_WR_CFG, PIXEL_SIZE = 0x0, BURST_LEN = 0x2, INPLACE_EN = 0x0, MAL_EN = 0x1;"}},
      {"write general 1.1 record",
       NPU_VERSION_2_0,
       true,
       [](npu_dma_section& s) {
         npu_dma_general_11 g;
         g.num_cmd_it = 2;
         g.stripe_num_blk = 2;
         return s.configure(NPU_DMA_GENERAL_11, &g);
       },
       0,
       {{DMA_WR_CFG, (1u << 19) | (3u << 14) | 1u}, {DMA_WR_NUM_CMD_IT, 1}},
       {}},
      {"write compression 2.0",
       NPU_VERSION_2_0,
       true,
       [](npu_dma_section& s) {
         // The thresholds come from the descriptor without the test setting them: 0x03, 0x55, 0x0F
         // and 0x9A from the lowest byte up. CFG and the metadata address are written even though
         // they are 0.
         npu_dma_dlbc d;
         d.enable = 1;
         return s.configure(NPU_DMA_DLBC, &d);
       },
       0,
       {{DMA_WR_CFG, 0},
        {DMA_WR_DLBC_CFG, 1},
        {DMA_WR_META_START_ADDR, 0},
        {DMA_WR_DLBC_THRESHOLD, 0x9A0F5503}},
       {"\tset DMA_WR_DLBC_THRESHOLD, TH_MIN_VAL_SHIFT = 0x3, TH_MINMAX_PRED_SCALE = 0x55, "
        "TH_SPAT_PRED_SCALE = 0xf, TH_CNT_MAX_BLK_VAL = 0x9a;"}},
      {"write compression 1.1 prints what it cannot hold",
       NPU_VERSION_1_1,
       true,
       [](npu_dma_section& s) {
         // The write registers exist on 1.1 but cannot hold these fields, so the image stays empty
         // while the text lists the values, thresholds in the reverse order of 2.0.
         npu_dma_dlbc d;
         d.enable = 1;
         return s.configure(NPU_DMA_DLBC, &d);
       },
       -4,
       {},
       {"\tset DMA_WR_DLBC_CFG, SUBTILE_BPASS_EN = 0x0, FORCE_PCM_EN = 0x0, CACHE_BPASS_EN = 0x0, "
        "COALESCE_BPASS_EN = 0x0, DLBC_EN = 0x1;",
        "\tset DMA_WR_DLBC_THRESHOLD, TH_CNT_MAX_BLK_VAL = 0x9a, TH_SPAT_PRED_SCALE = 0xf, "
        "TH_MINMAX_PRED_SCALE = 0x55, TH_MIN_VAL_SHIFT = 0x3;"}},
  };
  for (const DescriptorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to live through the text query as well as configure, because the order of the printed
    // fields also depends on the version.
    hw_version_scope v(c.version);
    npu_dma_section_input in("s");
    npu_dma_section_output out("s");
    // The cast gives both arms of the conditional the common base type; two sibling types alone
    // would not convert to each other.
    npu_dma_section& s = c.write ? static_cast<npu_dma_section&>(out) : in;
    EXPECT_EQ(c.status, c.configure(s));
    EXPECT_EQ(c.image, image_of(s));
    const std::string text = text_of(s);
    // The line break added to each expected line makes it match up to its end, so a field printed
    // after the last one listed would fail.
    for (const std::string& line : c.lines)
      EXPECT_NE(std::string::npos, text.find(line + "\n")) << text;
  }
}

// Values are printed in hexadecimal, so generate must put the stream's number base back: a stream
// left in hexadecimal would end in "1f" instead of "31".
TEST(DmaSection, TextLeavesTheStreamDecimal) {
  npu_dma_section_input s("in");
  s.configure_reg(DMA_RD_NUM_CMD_IT, NUM_CMD_IT, 31);
  std::ostringstream os;
  s.generate(os);
  os << 31;
  EXPECT_EQ("31", os.str().substr(os.str().size() - 2));
}

}  // namespace
