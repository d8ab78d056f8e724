/*
 * Builds binary objects with ubo_builder, opens them with host_ubo_init_container and checks
 * lookups, patches and the refusal of malformed input. Opening validates the bytes and fills a
 * container that refers to them; patches then change the object in place, which is why the tests
 * read results from the same vector. That vector must stay alive and keep its storage for as long
 * as the container is used. The layout filled by build() gives the offsets at which the tests
 * inspect or damage the object.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_ubo.h"
#include "npu_sim_control.h"
#include "os_api.h"
#include "ubo_builder.h"

using ubo_test::get16;
using ubo_test::get32;
using ubo_test::layout;
using ubo_test::location;
using ubo_test::put16;
using ubo_test::put32;
using ubo_test::ubo_builder;
using ubo_test::word_at;

namespace {

// The container works on the bytes of b itself, so a patch made through c shows up in b.
int open_object(host_ubo_container_t* c, std::vector<uint8_t>& b) {
  return host_ubo_init_container(c, b.data(), static_cast<uint32_t>(b.size()));
}

// Two chunks; buffer -1 in both, buffer 5 only in the second; a symbol without extern entry.
ubo_builder two_chunk_object(uint32_t version = 0x20001) {
  ubo_builder b;
  b.version(version).add_chunk(1, 64, {3, 2, 1}).add_chunk(2, 96, {2});
  // The last location names chunk 7, which the object does not have: opening and patching still
  // succeed, and lookups still report it. The trailing 0x10 is an addend, and 0x100 is the value
  // of the extern entry.
  b.add_buffer(0xFFFFFFFFu, {word_at(1, 32), word_at(2, 40, 0x10), word_at(7, 0)}, 0x100);
  b.add_buffer(5, {word_at(2, 16, 0x40)}, 0x200);
  b.add_symbol(9, "$_77");
  return b;
}

TEST(UboHeader, VersionRules) {
  // The upper half of the version may be 0, 1 or 2, but 0x10001 is refused although both its
  // neighbours pass. 0xFFFF0001 is negative as a signed number and must still count as too high.
  struct {
    uint32_t version;
    int expected;
  } cases[] = {{0x0, 0},     {0x10000, 0}, {0x10001, -1}, {0x10002, 0},    {0x20000, 0},
               {0x20001, 0}, {0x2FFFF, 0}, {0x30000, -1}, {0xFFFF0001, -1}};
  for (const auto& tc : cases) {
    std::vector<uint8_t> obj = two_chunk_object(tc.version).build();
    host_ubo_container_t c;
    EXPECT_EQ(host_ubo_verify_header(obj.data()), tc.expected) << std::hex << tc.version;
    EXPECT_EQ(open_object(&c, obj), tc.expected) << std::hex << tc.version;
  }
  std::vector<uint8_t> obj = two_chunk_object().build();
  // One changed byte among the first four is enough for a refusal, even with a valid version.
  obj[3] = 's';
  host_ubo_container_t c;
  EXPECT_EQ(host_ubo_verify_header(obj.data()), -1);
  EXPECT_EQ(open_object(&c, obj), -1);
  EXPECT_EQ(host_ubo_verify_header(nullptr), -1);
}

TEST(UboPatch, BitRangesAreExactLsbFirstAcrossBytes) {
  // The field counts as one little-endian number. In the first row 0xABC moves up four bits to
  // 0xABC0 and the old low four bits, 5, stay, giving 0xABC5, stored as C5 AB. The five-byte row
  // shows a 32-bit value that starts at bit 4 and so ends in the fifth byte.
  struct {
    uint16_t field_size, width, bit;
    uint32_t value;
    std::vector<uint8_t> expected;  // the field's bytes and one byte after it, from 0xA5 fill
  } cases[] = {
      {2, 12, 4, 0xABC, {0xC5, 0xAB, 0xA5}},  // only bits 4..15 change
      {4, 32, 0, 0x12345678, {0x78, 0x56, 0x34, 0x12, 0xA5}},
      {5, 32, 4, 0xFFFFFFFF, {0xF5, 0xFF, 0xFF, 0xFF, 0xAF, 0xA5}},
      {1, 3, 2, 0x7, {0xBD, 0xA5}},                       // 1010'0101 -> 1011'1101
      {4, 8, 12, 0x1FF, {0xA5, 0xF5, 0xAF, 0xA5, 0xA5}},  // value held to its width
      {16,
       16,
       112,
       0x0,
       {0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0x00,
        0x00, 0xA5}},  // last bits of the work area
  };
  for (const auto& tc : cases) {
    ubo_builder b;
    // Version 0 selects the rules without an addend, so only the bit range affects the result.
    b.version(0).add_chunk(1, 64).add_buffer(3,
                                             {location{1, tc.field_size, tc.width, tc.bit, 20, 0}});
    layout where;
    std::vector<uint8_t> obj = b.build(&where);
    const uint32_t field = where.chunk_offsets[0] + 20;
    // The fill starts four bytes before the field and ends one byte after it, so a write on either
    // side shows up as a changed 0xA5.
    std::memset(&obj[field - 4], 0xA5, 4 + tc.expected.size());
    host_ubo_container_t c;
    ASSERT_EQ(open_object(&c, obj), 0);
    ASSERT_EQ(host_ubo_patch_by_encoded_id(&c, 3, tc.value), 0);
    EXPECT_EQ(std::vector<uint8_t>(obj.begin() + field, obj.begin() + field + tc.expected.size()),
              tc.expected)
        << "width " << tc.width << " bit " << tc.bit;
    EXPECT_EQ(get32(obj, field - 4), 0xA5A5A5A5u);
  }
}

TEST(UboPatch, VersionWordChoosesRulesAndEveryChunkIsPatched) {
  layout where;
  std::vector<uint8_t> obj = two_chunk_object(0x20001).build(&where);
  host_ubo_container_t c;
  ASSERT_EQ(open_object(&c, obj), 0);
  ASSERT_EQ(host_ubo_patch_by_encoded_id(&c, 0xFFFFFFFFu, 0x1000), 0);
  ASSERT_EQ(host_ubo_patch_by_encoded_id(&c, 5, 0x1000), 0);
  EXPECT_EQ(get32(obj, where.chunk_offsets[0] + 32), 0x1000u);
  // The value 0x1000 plus this location's addend 0x10; the location in chunk 1 has none.
  EXPECT_EQ(get32(obj, where.chunk_offsets[1] + 40), 0x1010u);
  EXPECT_EQ(get32(obj, where.chunk_offsets[1] + 16), 0x1040u);  // addend 0x40
  EXPECT_EQ(get32(obj, where.chunk_offsets[0] + 40), 0u);       // not chunk 2's offset in chunk 1

  // Below 0x10000 the 14-byte rules apply: no addend.
  std::vector<uint8_t> v1 = two_chunk_object(0x0).build(&where);
  // The same container is filled again for the second object, and where now holds that object's
  // offsets.
  ASSERT_EQ(open_object(&c, v1), 0);
  ASSERT_EQ(host_ubo_patch_by_name(&c, "$_5", 0x1000), 0);
  EXPECT_EQ(get32(v1, where.chunk_offsets[1] + 16), 0x1000u);
  // Id 0 is the buffer added first, 0xFFFFFFFF. Its location in chunk 2 has the addend 0x10, which
  // these rules leave out.
  ASSERT_EQ(host_ubo_patch_by_id(&c, 0, 0x2000), 0);
  EXPECT_EQ(get32(v1, where.chunk_offsets[1] + 40), 0x2000u);
}

TEST(UboPatch, MissingSymbolsPatchNothing) {
  std::vector<uint8_t> obj = two_chunk_object().build();
  // A full copy shows that a failed patch writes nothing at all, not just nothing at the expected
  // place.
  const std::vector<uint8_t> before = obj;
  host_ubo_container_t c;
  ASSERT_EQ(open_object(&c, obj), 0);
  // The symbol itself is found; what stops the patch is that no extern entry carries its
  // locations. Encoded id 77 below reaches the same symbol.
  EXPECT_EQ(host_ubo_patch_by_id(&c, 9, 1), -1);  // symbol without extern entry
  EXPECT_EQ(host_ubo_patch_by_id_v2(&c, 42, 1), -1);
  EXPECT_EQ(host_ubo_patch_by_name(&c, "$_6", 1), -1);
  EXPECT_EQ(host_ubo_patch_by_encoded_id_v2(&c, 77, 1), -1);
  EXPECT_EQ(host_ubo_patch_by_name_v2(&c, nullptr, 1), -1);
  EXPECT_EQ(obj, before);
}

TEST(UboLookup, EncodedIdsAreUnsignedDecimalWithoutLeadingZeros) {
  ubo_builder b;
  b.add_chunk(1, 64);
  // This name has one location and the next has two, so a count of 2 for id 7 shows that the name
  // was matched as text and not as a parsed number.
  b.add_symbol(0, "$_07").add_extern(0, 0, {word_at(1, 16)});
  b.add_symbol(1, "$_7").add_extern(1, 0, {word_at(1, 20), word_at(1, 24)});
  b.add_buffer(0xFFFFFFFFu, {word_at(1, 28)});
  std::vector<uint8_t> obj = b.build();
  host_ubo_container_t c;
  ASSERT_EQ(open_object(&c, obj), 0);
  uint32_t n = 0;
  ASSERT_EQ(host_ubo_get_num_loc_by_enc_id(&c, 7, &n), 0);
  EXPECT_EQ(n, 2u);
  // Encoded id 7 and plain id 1 must lead to the very same entry in the object.
  EXPECT_EQ(host_ubo_get_extern_entry_by_encoded_id(&c, 7), host_ubo_get_extern_entry(&c, 1));
  // 0xFFFFFFFF has to be printed as unsigned; as a signed number it would be looked up as -1.
  ASSERT_NE(host_ubo_get_symbol_entry(&c, "$_4294967295"), nullptr);
  EXPECT_EQ(host_ubo_get_num_loc_by_enc_id(&c, 0xFFFFFFFFu, &n), 0);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(host_ubo_get_num_loc_by_enc_id(&c, 8, &n), -1);
}

TEST(UboLookup, VariableInfoRecords) {
  std::vector<uint8_t> obj = two_chunk_object().build();
  host_ubo_container_t c;
  ASSERT_EQ(open_object(&c, obj), 0);

  host_ubo_var_info_t rec;
  // The single-record call reports the first location, at offset 32 in chunk 1.
  ASSERT_EQ(host_ubo_get_variable_info(&c, "$_4294967295", &rec), 0);
  EXPECT_EQ(rec.chunk_id, 1u);
  EXPECT_EQ(rec.field_size, 4u);
  EXPECT_EQ(rec.width, 32u);
  EXPECT_EQ(rec.bit_position, 0u);
  EXPECT_EQ(rec.byte_offset, 32u);
  // The address is the value of the extern entry, and 0xFFFFFFFF is the answer when there is none.
  EXPECT_EQ(host_ubo_get_variable_address(&c, "$_5"), 0x200u);
  EXPECT_EQ(host_ubo_get_variable_address(&c, "$_77"), 0xFFFFFFFFu);
  EXPECT_EQ(host_ubo_get_variable_info(&c, "$_77", &rec), -1);

  host_ubo_var_info_t* recs = nullptr;
  uint32_t n = 0;
  // This call allocates the array of records and hands it over; the caller releases it with
  // os_mem_free.
  ASSERT_EQ(host_ubo_get_variable_info_by_encoded_id(&c, 0xFFFFFFFFu, &recs, &n), 0);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(recs[1].chunk_id, 2u);
  EXPECT_EQ(recs[1].byte_offset, 40u);
  EXPECT_EQ(recs[2].chunk_id, 7u);
  os_mem_free(recs);
  EXPECT_EQ(host_ubo_get_variable_info_by_encoded_id(&c, 77, &recs, &n), -1);
}

TEST(UboLookup, ExternWithoutLocationsIsNotAVariable) {
  ubo_builder b;
  b.add_chunk(1, 32).add_buffer(4, {}, 0x80);
  std::vector<uint8_t> obj = b.build();
  host_ubo_container_t c;
  ASSERT_EQ(open_object(&c, obj), 0);
  uint32_t n = 0;
  host_ubo_var_info_t rec;
  // The entry exists and has the value 0x80, yet without a location it is treated as if the
  // variable were absent.
  EXPECT_EQ(host_ubo_get_num_loc_by_enc_id(&c, 4, &n), -1);
  EXPECT_EQ(host_ubo_get_variable_info(&c, "$_4", &rec), -1);
  EXPECT_EQ(host_ubo_get_variable_address(&c, "$_4"), 0xFFFFFFFFu);
}

TEST(UboLookup, SymbolNamesUseAllOf128Bytes) {
  // A name of 128 characters fills its slot and leaves no room for a terminator, so the comparison
  // has to stop at the slot's end. It must also notice a name that is one character longer or
  // shorter.
  const std::string full(128, 'n');
  ubo_builder b;
  b.add_chunk(1, 32).add_symbol(0, full).add_extern(0, 0, {word_at(1, 16)});
  std::vector<uint8_t> obj = b.build();
  host_ubo_container_t c;
  ASSERT_EQ(open_object(&c, obj), 0);
  EXPECT_NE(host_ubo_get_symbol_entry(&c, full.c_str()), nullptr);
  EXPECT_EQ(host_ubo_get_symbol_entry(&c, (full + "n").c_str()), nullptr);
  EXPECT_EQ(host_ubo_get_symbol_entry(&c, full.substr(0, 127).c_str()), nullptr);
}

TEST(UboLookup, SymbolTableBeyondTheObjectIsIgnored) {
  std::vector<uint8_t> obj = two_chunk_object().build();
  // One more is enough for the symbol table not to fit the object. Opening still succeeds but
  // drops the table, so lookups by name fail while extern entries are still found by id.
  put32(obj, 36, get32(obj, 36) + 1);
  host_ubo_container_t c;
  ASSERT_EQ(open_object(&c, obj), 0);
  EXPECT_EQ(c.symbols, nullptr);
  EXPECT_EQ(host_ubo_get_symbol_entry(&c, "$_5"), nullptr);
  EXPECT_EQ(host_ubo_patch_by_name(&c, "$_5", 1), -1);
  EXPECT_NE(host_ubo_get_extern_entry(&c, 1), nullptr);
}

TEST(UboPatch, GlobalPatchAddsBaseToEveryExternValue) {
  layout where;
  std::vector<uint8_t> obj = two_chunk_object().build(&where);
  host_ubo_container_t c;
  ASSERT_EQ(open_object(&c, obj), 0);
  ASSERT_EQ(host_ubo_global_patch(&c, 0x10000), 0);
  // Base 0x10000 plus the extern value 0x100. The next line adds the addend as well: 0x10000 +
  // 0x200 + 0x40.
  EXPECT_EQ(get32(obj, where.chunk_offsets[0] + 32), 0x10100u);
  EXPECT_EQ(get32(obj, where.chunk_offsets[1] + 16), 0x10240u);

  // With no extern entries there is nothing to patch, and that counts as a failure.
  std::vector<uint8_t> bare = ubo_builder().add_chunk(1, 32).build();
  ASSERT_EQ(open_object(&c, bare), 0);
  EXPECT_EQ(host_ubo_global_patch(&c, 0), -1);
}

TEST(UboChunk, SectionEntriesLastOfEachTypeWins) {
  std::vector<uint8_t> obj = ubo_builder().add_chunk(1, 64, {1, 2, 3, 2, 6}).build();
  // The first chunk follows directly after the 64-byte object header.
  uint8_t* chunk = obj.data() + 64;
  host_ubo_chunk_ctx_t ctx;
  ASSERT_EQ(host_ubo_init_chunk(&ctx, chunk, 64), 0);
  EXPECT_EQ(ctx.section1, chunk + 12);
  // Entries take 8 bytes each after the 12-byte chunk header. Type 2 stands at positions 1 and 3,
  // and the later one is kept.
  EXPECT_EQ(ctx.section2, chunk + 12 + 3 * 8);
  EXPECT_EQ(ctx.section3, chunk + 12 + 2 * 8);
  // Five entries end at 12 + 5 x 8 = 52, but this size is 44.
  EXPECT_EQ(host_ubo_init_chunk(&ctx, chunk, 12 + 4 * 8), -1);  // entries beyond the chunk

  // A location outside the chunk context is refused by the patcher itself.
  ASSERT_EQ(host_ubo_init_chunk(&ctx, chunk, 64), 0);
  // The bytes are chunk id 1, field size 4, width 32, bit 0 and offset 61, so the field would end
  // at 65 in a chunk of 64. The last four bytes are a zero addend, which only the 18-byte form
  // reads.
  uint8_t loc[18] = {1, 0, 0, 0, 4, 0, 32, 0, 0, 0, 61, 0, 0, 0};
  EXPECT_EQ(host_ubo_patch_chunk_loc_v1(&ctx, loc, 1), -1);
  // 60 + 4 = 64, so the field now ends exactly at the chunk's end.
  loc[10] = 60;
  EXPECT_EQ(host_ubo_patch_chunk_loc_v2(&ctx, loc, 1), 0);
}

TEST(UboBits, BucketFillsLeastSignificantBitsFirst) {
  host_ubo_bit_bucket_t bucket{};
  // The arguments after the bucket are the value, the first bit to take and the number of bits.
  EXPECT_EQ(host_BitBucket_PushBits(&bucket, 0x5, 0, 3), 0);
  EXPECT_EQ(host_BitBucket_PushBits(&bucket, 0xABC0, 4, 12), 0);
  EXPECT_EQ(bucket.bytes[0], 0xE5);  // 101 then the low five bits of 0xABC
  EXPECT_EQ(bucket.bytes[1], 0x55);
  // 3 + 12 = 15 bits are in, so the next free one is bit 7 of byte 1.
  EXPECT_EQ(bucket.index, 1u);
  EXPECT_EQ(bucket.bit, 7u);
  // 14 x 8 more bits make 127 of the 128, which leaves room for a single bit.
  for (int i = 0; i < 14; ++i) EXPECT_EQ(host_BitBucket_PushBits(&bucket, 0xFF, 0, 8), 0);
  EXPECT_EQ(host_BitBucket_PushBits(&bucket, 0x1, 0, 1), 0);  // last bit of byte 15
  EXPECT_EQ(bucket.index, 16u);
  EXPECT_EQ(host_BitBucket_PushBits(&bucket, 0x1, 0, 1), -1);
  // Pushing no bits succeeds even when the bucket is full.
  EXPECT_EQ(host_BitBucket_PushBits(&bucket, 0x1, 0, 0), 0);
  // The result is just the top byte moved to the bottom, not a value of four swapped bytes.
  EXPECT_EQ(host_big2tittle(0x12345678u), 0x12u);
}

// Every corruption of an otherwise valid object must be refused when the object is opened.
TEST(UboMalformed, RefusedWithoutCrash) {
  layout w;
  const std::vector<uint8_t> good = two_chunk_object().build(&w);
  const uint32_t c1 = w.chunk_offsets[0], c2 = w.chunk_offsets[1];
  const uint32_t e0 = w.extern_entry_offsets[0], e1 = w.extern_entry_offsets[1];
  // The first location follows the ten leading bytes of its extern entry. Within a location, field
  // size, width, bit and offset are at 4, 6, 8 and 10.
  const uint32_t loc0 = e0 + 10;
  // Most of the numbers go just past a limit: seven section entries end at 12 + 7 x 8 = 68 in a
  // 64-byte chunk, a four-byte field at 61 ends at 65, and 32 bits starting at bit 1 end past a
  // 32-bit field.
  struct corruption {
    const char* what;
    // A plain function pointer accepts only lambdas without captures, so the offsets are passed in
    // as arguments.
    void (*apply)(std::vector<uint8_t>&, uint32_t c1, uint32_t c2, uint32_t e0, uint32_t e1,
                  uint32_t loc0);
  } cases[] = {
      {"chain loops back",
       [](auto& b, auto c1, auto c2, auto, auto, auto) { put32(b, c2 + 4, c1); }},
      {"chunk links to itself",
       [](auto& b, auto c1, auto, auto, auto, auto) { put32(b, c1 + 4, c1); }},
      {"next chunk beyond object", [](auto& b, auto c1, auto, auto, auto,
                                      auto) { put32(b, c1 + 4, static_cast<uint32_t>(b.size())); }},
      {"next chunk header cut off",
       [](auto& b, auto c1, auto, auto, auto, auto) {
         // Only four bytes remain there, too few for the 12-byte chunk header.
         put32(b, c1 + 4, static_cast<uint32_t>(b.size()) - 4);
       }},
      {"section entries beyond chunk",
       [](auto& b, auto c1, auto, auto, auto, auto) { put16(b, c1 + 10, 7); }},
      {"symbol count beyond table", [](auto& b, auto, auto, auto, auto, auto) { put32(b, 32, 4); }},
      {"negative symbol count",
       [](auto& b, auto, auto, auto, auto, auto) { put32(b, 32, 0xFFFFFFFF); }},
      {"extern count beyond table", [](auto& b, auto, auto, auto, auto, auto) { put32(b, 44, 3); }},
      {"extern entry size 0", [](auto& b, auto, auto, auto e0, auto, auto) { put16(b, e0, 0); }},
      {"extern entry beyond table",
       [](auto& b, auto, auto, auto, auto e1, auto) { put16(b, e1, 0x4000); }},
      {"entry too small for locations",
       [](auto& b, auto, auto, auto e0, auto, auto) { put16(b, e0 + 8, 4); }},
      {"field beyond chunk",
       [](auto& b, auto, auto, auto, auto, auto loc0) { put32(b, loc0 + 10, 61); }},
      {"offset wraps",
       [](auto& b, auto, auto, auto, auto, auto loc0) { put32(b, loc0 + 10, 0xFFFFFFFE); }},
      {"bit range beyond field",
       [](auto& b, auto, auto, auto, auto, auto loc0) { put16(b, loc0 + 8, 1); }},
      {"width above 32",
       [](auto& b, auto, auto, auto, auto, auto loc0) {
         // Eight bytes give 33 bits enough room, so the limit on the width itself is what refuses
         // this one.
         put16(b, loc0 + 4, 8);
         put16(b, loc0 + 6, 33);
       }},
      {"bit range beyond work area",
       [](auto& b, auto, auto, auto, auto, auto loc0) {
         // Bits 120 to 135 fit a field of 20 bytes but not the work area of 16 bytes, which ends
         // at bit 127. Offset 0 keeps the field inside the chunk.
         put16(b, loc0 + 4, 20);
         put16(b, loc0 + 6, 16);
         put16(b, loc0 + 8, 120);
         put32(b, loc0 + 10, 0);
       }},
  };
  for (const corruption& k : cases) {
    // Each row damages a fresh copy, so no damage carries over to the next.
    std::vector<uint8_t> obj = good;
    k.apply(obj, c1, c2, e0, e1, loc0);
    host_ubo_container_t c;
    npu_sim_clear_log();
    EXPECT_EQ(open_object(&c, obj), -1) << k.what;
    const std::vector<npu_sim_log_entry> log = npu_sim_log();
    // The check must stop the test here, because back() on an empty log is undefined.
    ASSERT_FALSE(log.empty()) << k.what;
    EXPECT_EQ(log.back().text, "host_ubo: malformed object refused") << k.what;
  }
  std::vector<uint8_t> obj = good;
  host_ubo_container_t c;
  // One byte less than the object header.
  EXPECT_EQ(host_ubo_init_container(&c, obj.data(), 63), -1);
  EXPECT_EQ(host_ubo_init_container(&c, obj.data(), 64), -1);  // no room for a chunk
  // The undamaged object still opens, so the refusals above come from the damage alone.
  EXPECT_EQ(open_object(&c, obj), 0);
}

}  // namespace
