/*
 * Assembles small objects and reads them back through the host_ubo functions, so that writer and
 * reader are held to the same layout. The main test gathers the position of every extern word from
 * the extern records, checks its content, patches each symbol in place and looks at the same words
 * again. The other tests cover the longest symbol name and a real compute-array section in place
 * of the double. Offsets in the records count from the start of a chunk, so chunk starts are
 * worked out first.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "assembler_doubles.h"
#include "cal_test_util.h"
#include "host_ubo.h"
#include "program_test_util.h"
#include "zor_nn_assembler_file.h"
#include "zor_nn_status.h"

namespace {

struct location {
  // Counted from 1, as in the object.
  uint32_t chunk_id;
  // The byte offset that the section wrote into the word; patching adds the symbol's address to
  // it.
  int32_t addend;
};

struct expected_extern {
  const char* name;
  uint32_t id;  // the encoded id
  std::vector<location> locations;
};

// Three layers over two chunks: the first closes on its large CAL block, the second carries a
// custom section; symbols repeat within and across chunks.
class AssemblerRoundTrip : public testing::TestWithParam<uint32_t> {};

TEST_P(AssemblerRoundTrip, DriverReadsAndPatchesWhatTheAssemblerWrites) {
  const uint32_t a = GetParam();
  hw_version_scope version(a == 32 ? NPU_VERSION_2_0 : NPU_VERSION_1_1);
  test_layer l1("l1", "$_4294967294+128", "$_9+0");
  // 29700 bytes of CAL alone exceed the 29696 at which a chunk closes, so l2 and l3 go to chunk 2.
  l1.add_cal(29700, a);
  test_layer l2("l2", "$_4294967294+4096", "$_10+0");
  l2.add_custom("$_4294967294+512", "$_10+16");
  test_layer l3("l3", "$_9+64", "$_4294967295+0");

  zor_nn_assembler_file file(a);
  for (const test_layer* l : {&l1, &l2, &l3}) {
    npu_bin_obj o = l->obj();
    ASSERT_EQ(ZOR_NN_OK, file.add_npu_bin_obj(o));
  }
  ASSERT_EQ(ZOR_NN_OK, file.initialize());
  std::ostringstream os;
  ASSERT_EQ(ZOR_NN_OK, file.generate_ubo(os));
  std::string ubo = os.str();
  ASSERT_EQ(file.get_total_size(), ubo.size());
  EXPECT_EQ(2u, u32_at(ubo, 16));

  host_ubo_container_t c;
  // The container works on the bytes of ubo itself and patches them there, so the string must not
  // be resized from here on.
  ASSERT_EQ(0, host_ubo_init_container(&c, &ubo[0], static_cast<uint32_t>(ubo.size())));
  // Chunk ids start at 1, hence the unused entry 0. Chunk 1 follows the 64-byte header, and its
  // second word gives the offset of chunk 2.
  const uint32_t chunk_start[3] = {0, 64, u32_at(ubo, 64 + 4)};

  // Byte-wise name order: 10 before 4294967294 before 9.
  const expected_extern externs[] = {
      {"$_10", 10, {{2, 0}, {2, 16}}},
      {"$_4294967294", 4294967294u, {{1, 128}, {2, 4096}, {2, 512}}},
      {"$_4294967295", 4294967295u, {{2, 0}}},
      {"$_9", 9, {{1, 0}, {2, 64}}},
  };
  const uint32_t address = 0x40000000;
  for (uint32_t index = 0; index < 4; ++index) {
    const expected_extern& e = externs[index];
    SCOPED_TRACE(e.name);
    const uint8_t* symbol = host_ubo_get_symbol_entry(&c, e.name);
    ASSERT_NE(nullptr, symbol);
    // The symbol entry begins with the extern index in two little-endian bytes, which must match
    // the position in name order.
    EXPECT_EQ(index, static_cast<uint32_t>(symbol[0] | (symbol[1] << 8)));
    const uint8_t* entry = host_ubo_get_extern_entry(&c, index);
    ASSERT_NE(nullptr, entry);
    // Three locations, as for $_4294967294, make a record of 10 + 54 = 64 bytes.
    const std::string rec(reinterpret_cast<const char*>(entry), 10 + 18 * e.locations.size());
    EXPECT_EQ(rec.size(), u16_at(rec, 0));
    EXPECT_EQ(index, u16_at(rec, 2));
    ASSERT_EQ(e.locations.size(), u16_at(rec, 8));
    // Positions are kept because the second pass must find the same words after their content has
    // changed.
    std::vector<size_t> words;
    for (size_t k = 0; k < e.locations.size(); ++k) {
      const size_t at = 10 + 18 * k;
      EXPECT_EQ(e.locations[k].chunk_id, u32_at(rec, at));
      EXPECT_EQ(4u, u16_at(rec, at + 4));
      EXPECT_EQ(32u, u16_at(rec, at + 6));
      EXPECT_EQ(0u, u16_at(rec, at + 8));
      EXPECT_EQ(static_cast<uint32_t>(e.locations[k].addend), u32_at(rec, at + 14));
      // Before patching the word holds the byte offset, as the section wrote it.
      words.push_back(chunk_start[e.locations[k].chunk_id] + u32_at(rec, at + 10));
      EXPECT_EQ(static_cast<uint32_t>(e.locations[k].addend), u32_at(ubo, words.back()));
    }
    // Each symbol gets its own address, so a word patched for the wrong symbol shows. Index 1 with
    // addend 4096 becomes 0x40000000 + 0x1000 + 0x1000 = 0x40002000.
    ASSERT_EQ(0, host_ubo_patch_by_encoded_id(&c, e.id, address + index * 0x1000));
    for (size_t k = 0; k < words.size(); ++k)
      EXPECT_EQ(address + index * 0x1000 + static_cast<uint32_t>(e.locations[k].addend),
                u32_at(ubo, words[k]));
  }

  // The very words: the start address of layer 2's read DMA and its custom input address.
  const size_t chunk2 = chunk_start[2];
  // Area entries of 8 bytes follow the 12-byte chunk header: type, count, then the area's offset
  // from the chunk start in the upper four bytes.
  const uint32_t dma_area = u32_at(ubo, chunk2 + 12 + 4);  // DMA is chunk 2's first area
  EXPECT_EQ(2u, u16_at(ubo, chunk2 + 12));
  EXPECT_EQ(address + 0x1000 + 4096, u32_at(ubo, chunk2 + dma_area + 16));
  EXPECT_EQ(6u, u16_at(ubo, chunk2 + 12 + 16));  // custom is the third area
  // Entry 2 starts at 12 + 2 * 8 = 28, and its offset word lies 4 bytes further on.
  const uint32_t custom_area = u32_at(ubo, chunk2 + 12 + 16 + 4);
  EXPECT_EQ(address + 0x1000 + 512, u32_at(ubo, chunk2 + custom_area + 16 + 72 - 4));
}

INSTANTIATE_TEST_SUITE_P(Alignments, AssemblerRoundTrip, testing::Values(16u, 32u),
                         [](const testing::TestParamInfo<uint32_t>& i) {
                           return "aligned" + std::to_string(i.param);
                         });

TEST(AssemblerRoundTripNames, LongestNameIsFound) {
  // Two characters plus 126 digits make 128, the longest name that is accepted.
  const std::string name = "$_" + std::string(126, '7');
  fake_cal_section cal("cal", 32, 16);
  cal.add_records(name, 1);
  npu_cpc_section cpc("cpc", false);
  npu_bin_obj o;
  o.cal_section = &cal;
  o.cpc_section = &cpc;
  zor_nn_assembler_file file(16);
  ASSERT_EQ(ZOR_NN_OK, file.add_npu_bin_obj(o));
  ASSERT_EQ(ZOR_NN_OK, file.initialize());
  std::ostringstream os;
  ASSERT_EQ(ZOR_NN_OK, file.generate_ubo(os));
  std::string ubo = os.str();
  host_ubo_container_t c;
  ASSERT_EQ(0, host_ubo_init_container(&c, &ubo[0], static_cast<uint32_t>(ubo.size())));
  EXPECT_NE(nullptr, host_ubo_get_symbol_entry(&c, name.c_str()));
  // 130 agrees with a two-byte index followed by the 128 name bytes.
  EXPECT_EQ(130u, u32_at(ubo, 36));
}

}  // namespace

namespace {

// The compute-array section itself in place of the double: its block follows its size word and
// prefix when the object alignment matches the hardware version, and is refused when not.
TEST(AssemblerRoundTripCal, RealCalSection) {
  struct Case {
    npu_version version;
    uint32_t alignment;
    int generate;
  };
  // The last case pairs version 1.1 with alignment 32; adding and initializing still succeed, and
  // the mismatch is reported only by generate_ubo.
  for (const Case c :
       {Case{NPU_VERSION_1_1, 16, 0}, Case{NPU_VERSION_2_0, 32, 0}, Case{NPU_VERSION_1_1, 32, 8}}) {
    SCOPED_TRACE(c.alignment);
    hw_version_scope version(c.version);
    // The expected block comes from a second section configured alike, so building it leaves the
    // section under test untouched.
    CalPeek cal, reference;
    ConfigureExample(cal);
    ConfigureExample(reference);
    SizeOf(reference);  // the 2.0 filler is decided by the size query
    const std::string block = Binary(reference);
    test_layer l("l", "$_4294967294+64", "$_9+0");
    npu_cpc_config_data d;
    d.valid = true;
    d.name = cal.getName().c_str();
    d.no_sync = 1;
    l.cpc->configure(NPU_CPC_CAL, d);
    npu_bin_obj o = l.obj();
    // The real section takes the CAL place of the layer. The CPC entry above was configured with
    // its name.
    o.cal_section = &cal;
    zor_nn_assembler_file file(c.alignment);
    ASSERT_EQ(ZOR_NN_OK, file.add_npu_bin_obj(o));
    ASSERT_EQ(ZOR_NN_OK, file.initialize());
    std::ostringstream os;
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.generate, file.generate_ubo(os));
    testing::internal::GetCapturedStdout();
    if (c.generate != 0) continue;
    std::string ubo = os.str();
    const uint32_t cal_area = u32_at(ubo, 64 + 16);
    // The size word counts itself and the prefix, which together fill one alignment unit, as well
    // as the block.
    EXPECT_EQ(block.size() + c.alignment, u32_at(ubo, 64 + cal_area));
    EXPECT_EQ(block, ubo.substr(64 + cal_area + c.alignment, block.size()));
    host_ubo_container_t h;
    ASSERT_EQ(0, host_ubo_init_container(&h, &ubo[0], static_cast<uint32_t>(ubo.size())));
    EXPECT_NE(nullptr, host_ubo_get_symbol_entry(&h, "$_4294967294"));
  }
}

}  // namespace
