/*
 * Checks the block that describes a custom operator and its tensors, as binary, as text and as
 * patch records for the tensor addresses. A tensor has to be configured before memory can be
 * assigned to its slot, and configure_patch_info comes after both, because it derives the records
 * from them. The tests compare sizes, words and record locations against one another, and also
 * cover the slots that are refused.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "npu_custom_cmd_section.h"
#include "npu_section_status.h"
#include "program_test_util.h"

namespace {

npu_custom_tensor tensor(int32_t id, std::vector<uint32_t> shape) {
  npu_custom_tensor t;
  t.tensor_id = id;
  t.valid = 1;
  t.tensor_type = 5;
  t.shape = shape;
  t.quant_type = 3;
  t.quant_offset = -128;
  t.quant_scale = 0.5f;
  // One layout entry of four words, printed in the text form as dim_index, left_pad, valid_size
  // and stride.
  t.layout = {{3, 0, 16, 1}};
  t.mem_size = 1024;
  return t;
}

// One input and one output of shape (1, 8, 8, 16) with one layout entry each.
void configure_example(npu_custom_cmd_section& s) {
  ASSERT_EQ(NPU_SECTION_OK, s.configure_tensor(NPU_DATA_INPUT, tensor(1, {1, 8, 8, 16})));
  ASSERT_EQ(NPU_SECTION_OK, s.configure_tensor(NPU_DATA_OUTPUT, tensor(2, {1, 8, 8, 16})));
  // The part after the underscore is the buffer number and the part after the plus is the address
  // within it. The binary holds them as two separate words, 4294967294 and 256.
  std::string symbol = "$_4294967294+256";
  ASSERT_EQ(NPU_SECTION_OK, s.configure_mem_info(NPU_DATA_INPUT, 0, symbol));
  symbol = "$_7+0";
  ASSERT_EQ(NPU_SECTION_OK, s.configure_mem_info(NPU_DATA_OUTPUT, 0, symbol));
  symbol += "+99";  // the section keeps its own copy
  ASSERT_EQ(NPU_SECTION_OK, s.configure_patch_info());
}

TEST(CustomCmdSection, ExampleBlockAndPatchRecords) {
  npu_custom_cmd_section s("op", 42);
  configure_example(s);
  int size = 0;
  EXPECT_EQ(NPU_SECTION_OK, s.get_size(size));
  // 16 bytes of header and two tensor blocks of 18 words, or 72 bytes, each.
  EXPECT_EQ(160, size);
  const std::string bin = binary_of(s);
  ASSERT_EQ(160u, bin.size());
  const std::vector<uint32_t> w = words_of(bin);
  EXPECT_EQ((std::vector<uint32_t>{42, 0, 1, 1}), std::vector<uint32_t>(w.begin(), w.begin() + 4));
  // Input block: id, type, dims, block size, shape, quantisation, layout, size, buffer, address.
  EXPECT_EQ((std::vector<uint32_t>{1, 5, 4, 72, 1, 8, 8, 16, 3, 0xFFFFFF80u, 0x3F000000u, 3, 0, 16,
                                   1, 1024, 4294967294u, 256}),
            std::vector<uint32_t>(w.begin() + 4, w.begin() + 22));
  // Words 38 and 39 end the output block and hold the buffer and address taken from $_7+0.
  EXPECT_EQ(7u, w[38]);
  EXPECT_EQ(0u, w[39]);
  // A second call rebuilds the records rather than adding to them.
  EXPECT_EQ(NPU_SECTION_OK, s.configure_patch_info());
  const std::vector<npu_patch_info>& p = s.get_patch_info();
  ASSERT_EQ(2u, p.size());
  EXPECT_EQ("$_4294967294", p[0].symbol);
  // A record points at the address word that ends its tensor block: 16 + 17 * 4 = 84 for the input
  // and 72 bytes further, 156, for the output. The addend is already in the binary at that place.
  EXPECT_EQ(84u, p[0].location);
  EXPECT_EQ(256, p[0].addend);
  EXPECT_EQ(6u, p[0].area_kind);
  EXPECT_EQ("$_7", p[1].symbol);
  EXPECT_EQ(156u, p[1].location);
  EXPECT_EQ(256u, u32_at(bin, p[0].location));
  // get_size adds to what it is given.
  size = 4;
  s.get_size(size);
  EXPECT_EQ(164, size);
}

TEST(CustomCmdSection, Text) {
  npu_custom_cmd_section s("op", 42);
  std::vector<unsigned> params = {7, 9};
  EXPECT_EQ(NPU_SECTION_OK, s.configure_op_params(params));
  npu_custom_tensor in = tensor(1, {2, 3});
  // A weight is listed and counted among the input tensors.
  ASSERT_EQ(NPU_SECTION_OK, s.configure_tensor(NPU_DATA_WEIGHT, in));
  npu_custom_tensor out = tensor(2, {2, 3});
  out.valid = 0;  // counted in the header, but without a block
  ASSERT_EQ(NPU_SECTION_OK, s.configure_tensor(NPU_DATA_OUTPUT, out));
  ASSERT_EQ(NPU_SECTION_OK, s.configure_patch_info());
  // No memory was assigned to the tensor, so there is no symbol to patch, and the text shows
  // address 0 and an empty name.
  EXPECT_TRUE(s.get_patch_info().empty());
  EXPECT_EQ(
      "\n.section \".customdata\"\nop:\n\tCustom Opcode : 42;\n\tNum params : 2;\n\tParam[0] = 7;\n"
      "\tParam[1] = 9;\n\tNum of Input tensors : 1;\n\tInput Tensor : 1;\n\tTensor ID = "
      "1;\n\tTensor Type = 5;\n"
      "\tTensor Num of dims = 2;\n\tTensor shape = \t2, \t3, \t\n\tTensor quantization type = 3;\n"
      "\tTensor quantization offset = -128;\n\tTensor quantization scale = 0.5;\n"
      "\tTensor layout : dim_index = 3\t left_pad = 0\t valid_size = 16\t stride = 1;\n"
      "\tTensor layout mem_size = 1024;\n\tTensor layout mem_addr = 0;\n\tTensor layout "
      "mem_addr_name = ;\n\n"
      "\tNum of output tensors : 1;\n.custom_end_of_label op\n",
      text_of(s));
  std::ostringstream hex;
  hex << std::hex;
  // The stream arrives in hexadecimal mode, yet the text has to stay decimal: the opcode 42 must
  // not turn into 2a.
  s.generate(hex);
  EXPECT_EQ(text_of(s), hex.str());
  int size = 0;
  s.get_size(size);
  // Header, two parameters, then the weight's ten fixed words, two shape words and one layout
  // entry. The output adds nothing here but is still counted in w[3].
  EXPECT_EQ(16 + 8 + 40 + 8 + 16, size);
  const std::vector<uint32_t> w = words_of(binary_of(s));
  EXPECT_EQ(static_cast<size_t>(size / 4), w.size());
  EXPECT_EQ(1u, w[3]);
}

TEST(CustomCmdSection, RefusedSlots) {
  npu_custom_cmd_section s("op", 1);
  const npu_custom_tensor t = tensor(1, {1});
  EXPECT_EQ(NPU_SECTION_VALUE, s.configure_tensor(static_cast<npu_data_type>(6), t));
  EXPECT_EQ(NPU_SECTION_OK, s.configure_tensor(NPU_DATA_OUTPUT, t));
  // The output slot is already taken, so a second tensor is refused.
  EXPECT_EQ(NPU_SECTION_VALUE, s.configure_tensor(NPU_DATA_OUTPUT, t));
  // Memory is refused for a slot without a tensor, here the empty bias slot and further down the
  // output of a fresh section.
  EXPECT_EQ(NPU_SECTION_VALUE, s.configure_mem_info(NPU_DATA_BIAS, 0, "$_1+0"));
  EXPECT_EQ(NPU_SECTION_VALUE, s.configure_mem_info(static_cast<npu_data_type>(6), 0, "$_1+0"));
  npu_custom_cmd_section none("op", 1);
  EXPECT_EQ(NPU_SECTION_VALUE, none.configure_mem_info(NPU_DATA_OUTPUT, 0, "$_1+0"));
}

}  // namespace
