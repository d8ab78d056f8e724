/*
 * Checks how a section takes in its configuration records. Each test fills a CalPeek through
 * configure, which chooses the kind of record by its first argument, then reads the kept records
 * and the selectors derived from them. The selectors depend on the order of the configure calls,
 * so the sequences below matter. A refused record must leave that state as it was.
 */
#include <gtest/gtest.h>

#include "cal_test_util.h"
#include "npu_section_status.h"

namespace {

TEST(CalConfigure, LoaderEntriesRunByOrderTwoOneZero) {
  CalPeek s;
  npu_cal_data_loader l = Loader(1, 4);
  // Offsets 11 and 13 share order 2 and come first, then 12 with order 1, then 10 with order 0.
  const uint32_t orders[4] = {0, 2, 1, 2};
  for (int i = 0; i < 4; ++i) {
    l.entries[i].order = orders[i];
    l.entries[i].op_a_offset = 10u + static_cast<uint32_t>(i);
  }
  ASSERT_EQ(NPU_SECTION_OK, s.configure(CAL_CONFIG_DATA_LOADER, &l));
  const npu_cal_data_loader* kept = s.data_loader[1].get();
  ASSERT_NE(nullptr, kept);
  EXPECT_EQ(4, kept->entry_count);
  const uint32_t expected[4] = {11, 13, 12, 10};  // stable inside each order
  for (int i = 0; i < 4; ++i) EXPECT_EQ(expected[i], kept->entries[i].op_a_offset) << i;
}

TEST(CalConfigure, MainSourceAndOperandSlots) {
  CalPeek s;
  const npu_cal_data_source s2 = Source(2, {{1, 1}});
  const npu_cal_data_source s0 = Source(0, {{1, 1}});
  s.configure(CAL_CONFIG_DATA_SOURCE, &s2);
  // Source 0 arrives second yet does not displace source 2 as the main one. The operator record
  // below does, moving it to source 1, the one in operand slot 0.
  s.configure(CAL_CONFIG_DATA_SOURCE, &s0);
  EXPECT_EQ(2, s.main_source);
  EXPECT_TRUE(s.keep_width);

  // The 4s of the first entry land in no slot. The second entry puts sources 1 and 3 in slots 0
  // and 1, and the third fills slot 2 without overwriting those two with its zeros.
  const npu_cal_data_operator op = Operator({Op(10, 4, 4, 4), Op(2, 1, 3), Op(5, 0, 0, 2)});
  ASSERT_EQ(NPU_SECTION_OK, s.configure(CAL_CONFIG_OPERATOR, &op));
  EXPECT_EQ(1, s.operand_source[0]);
  EXPECT_EQ(3, s.operand_source[1]);
  EXPECT_EQ(2, s.operand_source[2]);  // the first entry naming C
  EXPECT_EQ(1, s.main_source);
  EXPECT_FALSE(s.keep_width);

  // The lookup runs back through operand_source: 1 sits in slot 0 and reads as A, while 4 is in no
  // slot and counts as an input.
  EXPECT_EQ(CAL_OPERAND_A, s.get_operand_type(1));
  EXPECT_EQ(CAL_OPERAND_B, s.get_operand_type(3));
  EXPECT_EQ(CAL_OPERAND_INPUT, s.get_operand_type(4));
  EXPECT_EQ(CAL_OPERAND_OUTPUT, s.get_operand_type(6));
  EXPECT_EQ(CAL_OPERAND_OTHER, s.get_operand_type(7));

  s.set_main_data_source(CAL_SOURCE_IN4);
  EXPECT_EQ(4, s.main_source);
}

TEST(CalConfigure, TablesComeFromTheLastLookupEntry) {
  CalPeek s;
  const std::vector<uint8_t> a(32, 1), b(256, 2);
  const npu_cal_activation act = Activation(6, {Requant(), Lut(&a, &b), Requant(3, 2)});
  ASSERT_EQ(NPU_SECTION_OK, s.configure(CAL_CONFIG_ACTIVATION, &act));
  // The section keeps the address of the caller's vector, so a table has to outlive the requests
  // that write it.
  EXPECT_EQ(&a, s.lut0);
  EXPECT_EQ(&b, s.lut1);
  const npu_cal_activation plain = Activation(5, {Requant(3, 2)});
  s.configure(CAL_CONFIG_ACTIVATION, &plain);
  EXPECT_EQ(&a, s.lut0);
}

TEST(CalConfigure, StoreSetsFinalDestinationAndSecondRecordReplaces) {
  CalPeek s;
  EXPECT_EQ(7, s.final_dest);
  const npu_cal_data_store st = Store(5);
  s.configure(CAL_CONFIG_DATA_STORE, &st);
  EXPECT_EQ(5, s.final_dest);
  s.set_final_data_dest(CAL_DEST_OUT1);
  EXPECT_EQ(6, s.final_dest);

  const npu_cal_data_loader one = Loader(2, 1), three = Loader(2, 3);
  s.configure(CAL_CONFIG_DATA_LOADER, &one);
  s.configure(CAL_CONFIG_DATA_LOADER, &three);
  // Both records name slot 2, so the second replaces the first and the count is 3, not 4.
  EXPECT_EQ(3, s.data_loader[2]->entry_count);
}

// Ids index fixed tables and counts bound 4-entry arrays: anything outside is refused whole.
TEST(CalConfigure, RefusesRecordsOutsideTheirTables) {
  npu_cal_data_source src = Source(7, {{1, 1}});
  npu_cal_data_source negative = Source(0, {{1, 1}});
  negative.source_id = static_cast<npu_cal_source_type>(-1);
  const npu_cal_data_loader loader5 = Loader(5), loaderCount = Loader(0, 5),
                            loaderNeg = Loader(0, -1);
  const npu_cal_data_store store = Store(7);
  npu_cal_data_operator op = Operator({Op(2, 0)});
  op.op_count = 5;
  npu_cal_activation act7 = Activation(7, {Requant()}), actCount = Activation(6, {Requant()});
  actCount.entry_count = 5;
  struct Case {
    npu_cal_configure_type type;
    const void* record;
  };
  const Case cases[] = {
      {CAL_CONFIG_DATA_SOURCE, &src},       {CAL_CONFIG_DATA_SOURCE, &negative},
      {CAL_CONFIG_DATA_LOADER, &loader5},   {CAL_CONFIG_DATA_LOADER, &loaderCount},
      {CAL_CONFIG_DATA_LOADER, &loaderNeg}, {CAL_CONFIG_DATA_STORE, &store},
      {CAL_CONFIG_OPERATOR, &op},           {CAL_CONFIG_ACTIVATION, &act7},
      {CAL_CONFIG_ACTIVATION, &actCount},   {static_cast<npu_cal_configure_type>(5), &src},
      {CAL_CONFIG_DATA_SOURCE, nullptr},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    // With a fresh section per case, the expected 5 and 7 are the values held before any record is
    // accepted.
    CalPeek s;
    EXPECT_EQ(NPU_SECTION_SELECTOR, s.configure(cases[i].type, cases[i].record)) << i;
    EXPECT_EQ(5, s.main_source) << i;
    EXPECT_EQ(7, s.final_dest) << i;
    EXPECT_EQ(5, s.operand_source[0]) << i;
    EXPECT_EQ(nullptr, s.activation[6].get()) << i;
    EXPECT_EQ(nullptr, s.data_loader[0].get()) << i;
    EXPECT_EQ(80, SizeOf(s)) << i;  // nothing counted
  }
}

TEST(CalConfigure, InstructionsFoundByBankAndTag) {
  HwVersion hw(NPU_VERSION_1_1);
  CalPeek s;
  ConfigureExample(s);
  EXPECT_EQ(nullptr, s.get_instruction(7, 0));
  ASSERT_EQ(NPU_SECTION_OK, s.generate_inst_obj());
  EXPECT_EQ(s.at(CAL_HW_CU, 0)->getInstruction(0), s.get_instruction(7, 0));
  EXPECT_EQ(s.at(CAL_HW_SIG, 0)->getInstruction(0), s.get_instruction(0, 0));
  EXPECT_EQ(nullptr, s.get_instruction(7, 1));
  // Banks run from 0 to 10, so 11 must answer null instead of indexing past the last one.
  EXPECT_EQ(nullptr, s.get_instruction(11, 0));
}

}  // namespace
