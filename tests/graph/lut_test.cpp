/*
 * Exercises the lookup table of measured layer configurations by loading it from text lines, from
 * a single initialiser entry and from binary records, then through the graph metadata that holds a
 * table. Input is built by hand, loaded, and compared by entry, status code or written bytes. A
 * refused load has to drop what the table held before, so failing inputs are tried on a table that
 * was filled first. The metadata test is one long sequence on one object, so its later
 * expectations depend on the calls before them.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "compiler_log_capture.h"
#include "model_builder.h"
#include "zor_nn_blob_buf.h"
#include "zor_nn_factory.h"
#include "zor_nn_graph_meta.h"
#include "zor_nn_lut_base.h"
#include "zor_nn_status.h"

namespace {

// A measurement line: fields 0 to 3 (tick in field 1), the configuration, implementation id and
// eighteen values.
std::string line(int tick, const std::string& config, int impl, int first_value) {
  // The configuration goes in as one string although it holds sixteen comma-separated fields, so
  // the implementation id lands in field 20 and the first value in field 21, counting from 0.
  std::string s = "layer," + std::to_string(tick) + ",x,y," + config + "," + std::to_string(impl);
  s += "," + std::to_string(first_value);
  // Starts at 1 because `first_value` is already written: one given value plus seventeen of -1
  // make the eighteen a line needs.
  for (int i = 1; i < 18; ++i) s += ",-1";
  return s;
}

// Op type 0, then input 56,56,64, output 56,56,64, weight 3,3,64,64, two pairs of ones and the
// quantization number 219. Tests change the tick and implementation id around it to produce
// competing measurements of one configuration.
const std::string CONV = "0,56,56,64,56,56,64,3,3,64,64,1,1,1,1,219";

// Built from a range and not a C string, so zero bytes in a record are kept.
std::string as_string(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST(Lut, MeasurementLinesKeepTheFastestAndTheFirstOfEqualTicks) {
  zor_nn_lut_base lut;
  // Lines one, two and four share a configuration. Tick 20 replaces tick 30, and the later tick 20
  // does not displace the earlier one, so implementation 2 with value 8 remains. The line with op
  // type 5 is a different configuration and gets its own entry, which makes two in all, in order
  // of first appearance.
  ASSERT_EQ(ZOR_NN_OK, lut.init({line(30, CONV, 1, 7), line(20, CONV, 2, 8),
                                 line(20, "5,56,56,64,56,56,64,0,0,0,0,1,1,0,0,195", 3, 9),
                                 line(20, CONV, 4, 10)}));
  ASSERT_EQ(2u, lut.lut_size());
  const zor_lut_param& conv = lut.lut()[0];
  EXPECT_EQ(2, conv.impl_id);
  EXPECT_EQ(8, conv.values[0]);
  EXPECT_EQ(-1, conv.values[17]);
  EXPECT_EQ(56u, conv.input[0]);
  EXPECT_EQ(64u, conv.weight[3]);
  EXPECT_EQ(1u, conv.padding[1]);
  // The text gives two padding numbers, so the next slot of the field has to read as zero.
  EXPECT_EQ(0u, conv.padding[2]);
  EXPECT_EQ(219u, conv.quant_bits);
  EXPECT_EQ(5u, lut.lut()[1].op_type);
}

TEST(Lut, InitRefusesWhatItCannotParseAndLeavesTheTableEmpty) {
  zor_nn_lut_base lut;
  // A list with no lines is an error, whereas a list whose line is skipped, as at the end of this
  // test, succeeds with an empty table.
  EXPECT_EQ(ZOR_NN_ERR_INVALID, lut.init({}));
  // Fills the table so that the first bad input also shows the old entry being dropped. That input
  // begins with a good line, which must not survive the failure either.
  ASSERT_EQ(ZOR_NN_OK, lut.init({line(1, CONV, 1, 1)}));
  const std::vector<std::vector<std::string>> bad = {
      {line(1, CONV, 1, 1), ""},            // an empty line ends the reading
      {"layer,fast,x,y," + CONV + ",1,2"},  // tick is not a number
      {line(1, "0,a,56,64,56,56,64,3,3,64,64,1,1,1,1,219", 1, 1)},
      {"layer,1,x,y," + CONV + ",1,2,3"},  // too few values
  };
  for (const auto& lines : bad) {
    compiler_log_of([&] { EXPECT_EQ(ZOR_NN_ERR_INVALID, lut.init(lines)); });
    EXPECT_EQ(nullptr, lut.lut());
    EXPECT_EQ(0u, lut.lut_size());
  }
  // Too few commas for a configuration: the line is skipped.
  EXPECT_EQ(ZOR_NN_OK, lut.init({"layer,1,x"}));
  EXPECT_EQ(0u, lut.lut_size());
}

TEST(Lut, ParsesTilingInitialiserLinesAndFindsNthOf) {
  zor_lut_param e;
  // The parser has to get past the doubled opening brace and the cast in front of the op number.
  // The quantization number here does not fit in 32 bits, so the field must be read and kept as 64
  // bits. The implementation id -1 stands between the inner brace group and the eighteen values.
  ASSERT_EQ(ZOR_NN_OK,
            zor_nn_lut_base::parse_entry(
                "{{(npu_op_type)4,{37,37,728},{37,37,728},{3,3,728,1},{1,1},{1,1},"
                "72339069014638811},-1,{19,3,32,32,3,3,16,8,2,32,13,1,37,37,-1,-1,-1,5}}",
                e));
  EXPECT_EQ(4u, e.op_type);
  EXPECT_EQ(728u, e.input[2]);
  EXPECT_EQ(72339069014638811ull, e.quant_bits);
  EXPECT_EQ(-1, e.impl_id);
  EXPECT_EQ(19, e.values[0]);
  EXPECT_EQ(5, e.values[17]);
  EXPECT_EQ(ZOR_NN_ERR_INVALID, zor_nn_lut_base::parse_entry("", e));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, zor_nn_lut_base::parse_entry("(x)}", e));

  // The count starts at 1: in "a,b,c" the commas are at 1 and 3, so the second is at 3. Asking for
  // one more than there are gives the text length, 5, which lets the last field end like the
  // others.
  EXPECT_EQ(3u, zor_nn_lut_base::find_nth_of("a,b,c", 2, ','));
  EXPECT_EQ(5u, zor_nn_lut_base::find_nth_of("a,b,c", 3, ','));
  // Neither a zeroth occurrence nor a search in empty text has a position, and both give the
  // all-ones value instead of the length.
  EXPECT_EQ(0xFFFFFFFFu, zor_nn_lut_base::find_nth_of("a,b", 0, ','));
  EXPECT_EQ(0xFFFFFFFFu, zor_nn_lut_base::find_nth_of("", 1, ','));
}

TEST(Lut, RecordRoundTripsAndOlderFormsRead) {
  using model_test::build_lut;
  using model_test::lut_entry;
  lut_entry a;
  lut_entry b;
  b.op = 5;
  b.values[3] = 77;
  const std::vector<uint8_t> record = build_lut({a, b}, 2);
  // Two four-byte words, the entry count and the platform, come before the fixed-size entries.
  EXPECT_EQ(4u + 4u + 2 * zor_nn_lut_base::ENTRY_BYTES, record.size());

  zor_nn_lut_base lut;
  std::istringstream is(as_string(record));
  ASSERT_EQ(ZOR_NN_OK, lut.deserialize(is));
  ASSERT_EQ(2u, lut.lut_size());
  EXPECT_EQ(ZOR_NN_PLATFORM_GEN2, lut.platform());
  EXPECT_EQ(77, lut.lut()[1].values[3]);
  std::ostringstream os;
  ASSERT_EQ(ZOR_NN_OK, lut.serialize(os));
  // Comparing whole records also covers the fields that were not checked one by one above.
  EXPECT_EQ(as_string(record), os.str());

  // Version 101: no platform word; a missing record is an empty table.
  zor_nn_lut_base old;
  std::istringstream v101(as_string(build_lut({a}, 0, false)));
  EXPECT_EQ(ZOR_NN_OK, old.deserialize(v101, 101));
  EXPECT_EQ(1u, old.lut_size());
  std::istringstream nothing("");
  // `old` still holds the entry from the previous read, so a size of zero shows that the missing
  // record replaced it. With version 105 the same empty stream is an error, as the
  // malformed-record test checks.
  EXPECT_EQ(ZOR_NN_OK, old.deserialize(nothing, 101));
  EXPECT_EQ(0u, old.lut_size());

  std::ostringstream empty;
  EXPECT_EQ(ZOR_NN_OK, zor_nn_lut_base().serialize(empty));
  // An empty table is written as its zero count alone, with no platform word after it.
  EXPECT_EQ(std::string(4, '\0'), empty.str());
}

TEST(Lut, MalformedRecordsAreRefusedAndLeaveTheTableEmpty) {
  using model_test::build_lut;
  using model_test::lut_entry;
  lut_entry wide;
  wide.input = {1, 2, 3, 4};  // more values than the field holds
  lut_entry none;
  none.stride = {};
  lut_entry narrow;
  narrow.output = {7};  // fewer values are accepted
  // The count is 0xFFFFFFFF and the platform is 1, with no entry bytes behind them. The reader
  // must refuse this without trying to make room for that many entries.
  std::vector<uint8_t> huge = {0xff, 0xff, 0xff, 0xff, 1, 0, 0, 0};
  // Losing one byte cuts the last field of the sole entry, so the failure comes after most of the
  // entry has been read.
  std::vector<uint8_t> truncated = build_lut({lut_entry()}, 1);
  truncated.resize(truncated.size() - 1);
  struct row {
    const char* what;
    std::vector<uint8_t> bytes;
    unsigned int status;
  } rows[] = {
      {"platform 3", build_lut({lut_entry()}, 3), ZOR_NN_ERR_STREAM},
      {"array too long", build_lut({wide}, 1), ZOR_NN_ERR_INVALID},
      {"empty array", build_lut({none}, 1), ZOR_NN_ERR_INVALID},
      {"count beyond the bytes", huge, ZOR_NN_ERR_STREAM},
      {"truncated entry", truncated, ZOR_NN_ERR_STREAM},
      {"no count", {}, ZOR_NN_ERR_STREAM},
  };
  for (const row& r : rows) {
    zor_nn_lut_base lut;
    // Each row starts with one loaded entry; on an empty table the checks for emptiness below
    // would prove nothing.
    std::istringstream seed(as_string(build_lut({lut_entry()}, 1)));
    ASSERT_EQ(ZOR_NN_OK, lut.deserialize(seed));
    std::istringstream is(as_string(r.bytes));
    compiler_log_of([&] { EXPECT_EQ(r.status, lut.deserialize(is, 105)) << r.what; });
    if (r.bytes.empty()) continue;  // a failed count read changes nothing
    EXPECT_EQ(nullptr, lut.lut()) << r.what;
    EXPECT_EQ(0u, lut.lut_size()) << r.what;
  }
  // A stream that cannot say its length: the huge count fails when the bytes run out.
  zor_nn_blob_buf buf(huge.data(), huge.size());
  std::istream unseekable(&buf);
  zor_nn_lut_base lut;
  compiler_log_of([&] { EXPECT_EQ(ZOR_NN_ERR_STREAM, lut.deserialize(unseekable)); });
  EXPECT_EQ(0u, lut.lut_size());

  // The table that just refused a record is used again, so a failed read must leave it able to
  // load. The single output value 7 fills slot 0 and the next slot reads zero.
  std::istringstream partial(as_string(build_lut({narrow}, 1)));
  EXPECT_EQ(ZOR_NN_OK, lut.deserialize(partial));
  EXPECT_EQ(7u, lut.lut()[0].output[0]);
  EXPECT_EQ(0u, lut.lut()[0].output[1]);
}

TEST(GraphMeta, TableByPlatformReferencesFlagsAndRecord) {
  zor_nn_graph_meta meta;
  std::ostringstream none;
  // Before `init()` there is no table to write, yet the flags word and the zero id count still
  // reach the stream, giving 8 bytes beside the error. With the empty table from `init()` its
  // four-byte count is added, giving 12.
  EXPECT_EQ(ZOR_NN_ERR_STREAM, meta.serialize(none));  // no table: flags and ids only
  EXPECT_EQ(8u, none.str().size());
  ASSERT_EQ(ZOR_NN_OK, meta.init());
  std::ostringstream fresh;
  EXPECT_EQ(ZOR_NN_OK, meta.serialize(fresh));
  EXPECT_EQ(std::string(12, '\0'), fresh.str());
  EXPECT_EQ(nullptr, meta.lut(ZOR_NN_PLATFORM_ANY));  // no entries

  // The creator holds one reference and `set_lut` adds another, hence 2. After `rm_ref()` the
  // metadata is the sole holder, and `table` stays valid just as long as it is held there.
  zor_nn_lut_base* table = static_cast<zor_nn_lut_base*>(zor_nn_factory::get()->create_lut());
  ASSERT_EQ(ZOR_NN_OK, table->init({line(1, CONV, 1, 1)}));
  ASSERT_EQ(ZOR_NN_OK, meta.set_lut(table));
  EXPECT_EQ(2u, table->ref_count());
  table->rm_ref();
  // The count is 1 here, so releasing the old table before taking the new reference would delete
  // the very table being set.
  EXPECT_EQ(ZOR_NN_OK, meta.set_lut(meta.held_lut()));  // setting the held table keeps it alive
  EXPECT_EQ(table, meta.lut(ZOR_NN_PLATFORM_GEN1));
  EXPECT_EQ(table, meta.lut(ZOR_NN_PLATFORM_ANY));
  const std::string log =
      compiler_log_of([&] { EXPECT_EQ(nullptr, meta.lut(ZOR_NN_PLATFORM_NONE)); });
  EXPECT_NE(std::string::npos, log.find("Current platform: 0 LUT platform: 1"));
  // A null table is refused and the held one is kept, not released.
  EXPECT_EQ(ZOR_NN_ERR_INVALID, meta.set_lut(nullptr));
  EXPECT_EQ(table, meta.held_lut());

  meta.set_graph_output_ids({3});
  // Setting output ids appends, so passing the list its own content turns {3} into {3, 3}. Reading
  // a record, below, replaces the list instead.
  meta.set_graph_output_ids(meta.get_graph_output_ids());
  EXPECT_EQ((std::vector<unsigned int>{3, 3}), meta.get_graph_output_ids());
  // The words are a zero table count, the flags, one output id and the id 9.
  std::istringstream flags(as_string(model_test::bytes().u32(0).u32(0x81).u32(1).u32(9).data()));
  EXPECT_EQ(ZOR_NN_OK, meta.deserialize(flags, 105));
  EXPECT_EQ((std::vector<unsigned int>{9}), meta.get_graph_output_ids());  // replaced
  EXPECT_TRUE(meta.get_transfomed_flag());
  meta.set_transformed_flag(false);
  // The transformed flag is bit 0: clearing it in 0x81 leaves 0x80, so the other bit must be
  // preserved.
  EXPECT_EQ(0x80u, meta.flags());
  // A version-101 record holds the table only.
  std::istringstream v101(std::string(4, '\0'));
  EXPECT_EQ(ZOR_NN_OK, meta.deserialize(v101, 101));
  EXPECT_EQ(0x80u, meta.flags());
  EXPECT_EQ(1u, meta.get_graph_output_ids().size());
}
