/*
 * Checks how the graph enums turn into text, through stream output and through name tables indexed
 * by enumerator, and pins the contents of the custom_ops list. The printing test starts from raw
 * numbers, so it reaches values past the last name as well as valid ones. The tests share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "zor_nn_enums.h"

namespace {

// Takes a plain uint32_t and casts it, so a row can ask for a value that has no enumerator.
template <typename E>
std::string printed(uint32_t value) {
  std::ostringstream os;
  const E v = static_cast<E>(value);
  os << v;
  return os.str();
}

TEST(EnumPrinters, NamesAndOutOfRangeTexts) {
  struct Case {
    std::string got;
    const char* want;
  };
  // Most enums have a row for the last valid number and one for the first number past it: op type
  // 77 still has a name, 78 gives the INVALID text. A cast of -1 becomes 4294967295, which a
  // signed upper-bound test would take for a small number and let through.
  const Case cases[] = {
      {printed<zor_nn_node_type>(0), "INPUT"},
      {printed<zor_nn_node_type>(4), "VARIABLE_DATA"},
      {printed<zor_nn_node_type>(5), "INVALID zor_nn_node_type"},
      {printed<zor_nn_node_type>(static_cast<uint32_t>(-1)), "INVALID zor_nn_node_type"},
      {printed<zor_nn_op_type>(2), "CONV2D"},
      {printed<zor_nn_op_type>(77), "GLOBAL_AVERAGE_POOL"},
      {printed<zor_nn_op_type>(78), "INVALID zor_nn_op_type"},
      {printed<zor_nn_op_type>(static_cast<uint32_t>(-5)), "INVALID zor_nn_op_type"},
      {printed<zor_nn_port_type>(1), "OUTPUT"},
      {printed<zor_nn_port_type>(2), "INVALID zor_nn_port_type"},
      {printed<zor_nn_quant_type>(7), "TF8_PerChan"},
      {printed<zor_nn_quant_type>(10), "INVALID zor_nn_quant_type"},
      {printed<zor_nn_padding_type>(3), "ZOR_NN_PADDING_SAME"},
      {printed<zor_nn_padding_type>(5), "ZOR_NN_PADDING_CAFFE_SAME"},
      {printed<zor_nn_padding_type>(6), "INVALID zor_nn_padding_type"},
      {printed<zor_nn_op_prop>(25), "CONSTFILL_CONFIG"},
      {printed<zor_nn_op_prop>(26), "INVALID zor_nn_op_prop"},
      {printed<zor_nn_fused_activation>(10), "LEAKYRELU"},
      {printed<zor_nn_fused_activation>(11), "INVALID zor_nn_fused_activation"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, c.got);

  // An enumerator passed directly (a temporary) prints its name, not its number.
  std::ostringstream os;
  os << ZOR_NN_OP_PRELU << "," << ZOR_NN_QUANT_TF16;
  EXPECT_EQ("PRELU,TF16", os.str());
}

TEST(EnumTables, RowsMatchValuesAndEndInInvalid) {
  EXPECT_STREQ("INVALID", zor_op_type_table[ZOR_NN_OP_INVALID]);
  EXPECT_STREQ("PCEN", zor_op_type_table[ZOR_NN_OP_PCEN]);
  // A name dropped or inserted earlier in the table would shift this row, and the check at index
  // 49 would show it.
  EXPECT_STREQ("ELEMENTWISE_DIV", zor_op_type_table[49]);
  EXPECT_STREQ("INVALID", zor_node_type_table[ZOR_NN_NODE_INVALID]);
  EXPECT_STREQ("INVALID", zor_port_type_table[ZOR_NN_PORT_INVALID]);
  EXPECT_STREQ("INVALID", zor_quantization_type_table[ZOR_NN_QUANT_INVALID]);
  EXPECT_STREQ("INVALID", zor_padding_type_table[ZOR_NN_PADDING_INVALID]);
  EXPECT_STREQ("INVALID", zor_property_type_table[ZOR_NN_PROP_INVALID]);
  EXPECT_STREQ("INVALID", zor_fused_activation_table[ZOR_NN_ACTIVATION_INVALID]);
  EXPECT_STREQ("ENABLED", zor_dlbc_status_table[ZOR_NN_DLBC_ENABLED]);
}

TEST(EnumTables, CustomOpsInOrder) {
  const std::vector<zor_nn_op_type> want = {
      ZOR_NN_OP_RESHAPE, ZOR_NN_OP_DEPTH2SPACE,    ZOR_NN_OP_SPACE2DEPTH, ZOR_NN_OP_TRANSPOSE,
      ZOR_NN_OP_ARGMAX,  ZOR_NN_OP_ARGMIN,         ZOR_NN_OP_SLICE,       ZOR_NN_OP_PAD,
      ZOR_NN_OP_POW,     ZOR_NN_OP_ELEMENTWISE_DIV};
  // Vector equality covers order and length, so a reordered, added or missing op fails here.
  EXPECT_EQ(want, custom_ops);
  EXPECT_EQ(custom_ops.end(), std::find(custom_ops.begin(), custom_ops.end(), ZOR_NN_OP_PRELU));
}

}  // namespace
