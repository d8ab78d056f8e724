/*
 * Checks the two 64-bit words of the CCMB section, as text and as bytes, and when a CAL section
 * makes one. Most of the tests configure a CalPeek, call generate_inst_obj, which creates the CCMB
 * section, and only then look at it; one drives npu_ccmb_section directly.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "cal_test_util.h"
#include "npu_ccmb_section.h"
#include "npu_section_status.h"

namespace {

std::string CcmbText(CalPeek& s) {
  std::ostringstream os;
  // Needs a successful generate_inst_obj first and a configuration that yields a CCMB section,
  // since the pointer is used unchecked.
  s.ccmb_section()->generate(os);
  return os.str();
}

TEST(CcmbSection, ExampleOnBothVersions) {
  for (const uint32_t v : {NPU_VERSION_1_1, NPU_VERSION_2_0}) {
    HwVersion hw(v);
    CalPeek s;
    ConfigureExample(s);
    ASSERT_EQ(NPU_SECTION_OK, s.generate_inst_obj());
    ASSERT_NE(nullptr, s.ccmb_section());
    // The input offset 128 is the 0x80 at the bottom. The output offset 3 is stored as -3, 0x1FFFD
    // in 17 bits, and shifted by 34 gives the leading 7fff4. Version 2.0 also sets bit 16 of the
    // scale word, hence 0x10005.
    EXPECT_EQ(
        std::string(
            "\n.section \".caldata\"\nk_cal_ccmb_info_sec:\n.quad 0x7fff400000080\n.quad 0x") +
            (v == NPU_VERSION_1_1 ? "5" : "10005") + "\n",
        CcmbText(s));
  }
}

TEST(CcmbSection, OffsetsOfOperandBAndTheLookupTable) {
  HwVersion hw(NPU_VERSION_1_1);
  CalPeek s;
  // The kinds are 5, 6 and 4 in this order. Kind 5 is passed over, so the table supplies scale 7
  // and offset 9, and neither scale 3 nor scale 4 is used.
  ConfigureExample(
      s, {Requant(3, 5), Lut(nullptr, nullptr), Requant(4)});  // the first of 2, 4, 6 counts
  const npu_cal_data_source b = Source(1, {{2, 1}}, 16, NPU_QUANT_TF16, -2);
  s.configure(CAL_CONFIG_DATA_SOURCE, &b);
  const npu_cal_data_loader lb = Loader(1);
  s.configure(CAL_CONFIG_DATA_LOADER, &lb);
  const npu_cal_data_operator op = Operator({Op(2, 0, 1)});
  s.configure(CAL_CONFIG_OPERATOR, &op);
  ASSERT_EQ(NPU_SECTION_OK, s.generate_inst_obj());
  // A 128, B -2 and the output -9 (the table's offset) as 17-bit fields; scale 7 from the table.
  const uint64_t v = 128 | uint64_t(0x1FFFE) << 17 | uint64_t(0x1FFF7) << 34;
  std::ostringstream hex;
  hex << std::hex << v;
  EXPECT_NE(std::string::npos, CcmbText(s).find(".quad 0x" + hex.str() + "\n.quad 0x7\n"))
      << CcmbText(s);
}

TEST(CcmbSection, BytesAppendOnEveryWrite) {
  HwVersion hw(NPU_VERSION_2_0);
  npu_ccmb_section c("c");
  c.SetOpAOffset(0x12345);
  c.SetOpBOffset(1);
  c.SetOutputOffset(static_cast<uint32_t>(-1));
  c.SetScale(0x1234);
  std::ostringstream os;
  EXPECT_EQ(NPU_SECTION_OK, c.generate_ccmb_ubo(os));
  // The bytes go to the section's own vector, and the stream passed in stays empty.
  EXPECT_EQ("", os.str());
  const std::vector<int8_t> first = c.GetCcmbvector();
  ASSERT_EQ(16u, first.size());
  // Three 17-bit fields fill bits 0 to 50, so the first word has 7 bytes with content and a zero
  // eighth byte, which opens rest. -1 is cut to 0x1FFFF.
  const uint64_t v = 0x12345 | uint64_t(1) << 17 | uint64_t(0x1FFFF) << 34;
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(static_cast<uint8_t>(v >> (8 * i)), static_cast<uint8_t>(first[i])) << i;
  const uint8_t rest[9] = {0, 0x34, 0x12, 0x01, 0, 0, 0, 0, 0};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(rest[i], static_cast<uint8_t>(first[7 + i])) << i;
  c.generate_ccmb_ubo(os);
  ASSERT_EQ(32u, c.GetCcmbvector().size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), c.GetCcmbvector().begin()));
}

TEST(CcmbSection, OnlyForOffsetQuantisedInputAndOutput) {
  struct Case {
    npu_quantization_type in;
    npu_quantization_type out;
    bool made;
  };
  const Case cases[] = {
      {NPU_QUANT_TF8, NPU_QUANT_TF8, true},     {NPU_QUANT_TF16, NPU_QUANT_TF16, true},
      {NPU_QUANT_TF32, NPU_QUANT_TF8, false},   {NPU_QUANT_FLOAT, NPU_QUANT_TF8, false},
      {NPU_QUANT_TF8, NPU_QUANT_FIXED8, false},
  };
  for (const Case& c : cases) {
    HwVersion hw(NPU_VERSION_1_1);
    CalPeek s;
    ConfigureExample(s);
    // Configuring streams 0 and 6 again replaces their quantisation types from the example.
    // Generation succeeds in each case, whether or not a CCMB section results.
    const npu_cal_data_source in = Source(0, {{2, 1}}, 8, c.in),
                              out = Source(6, {{2, 1}}, 8, c.out);
    s.configure(CAL_CONFIG_DATA_SOURCE, &in);
    s.configure(CAL_CONFIG_DATA_SOURCE, &out);
    ASSERT_EQ(NPU_SECTION_OK, s.generate_inst_obj());
    EXPECT_EQ(c.made, s.ccmb_section() != nullptr) << c.in << "/" << c.out;
  }
}

}  // namespace
