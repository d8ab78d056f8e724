/*
 * Checks how translate_layer_desc turns a client's layer descriptors into zor_nn_layer_info
 * records. Tests start from descriptor(), which gives a zeroed record, fill in the blocks that
 * matter and compare the translated layers. The layer type decides which blocks are read, and a
 * type without blocks yields no record, so output positions can lag behind input positions.
 * Quantisation settings are followed through a whole translation and then through
 * convert_quant_info directly, which must agree.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "npu_compiler.h"

namespace {

// Zeroing first leaves every block with a null data pointer and size 0 until a test sets it.
// strncpy adds no terminator when the name fills the field, so names passed here must be shorter
// than that.
_npu_layer_descriptor_t descriptor(uint32_t type, uint32_t node_id, const char* name) {
  _npu_layer_descriptor_t d;
  std::memset(&d, 0, sizeof d);
  d.layer_type = type;
  d.node_id = node_id;
  std::strncpy(d.name, name, sizeof d.name);
  return d;
}

// Every block a type could carry gets its own size, so the size tells where a block was read.
void mark_blocks(_npu_layer_descriptor_t& d) {
  // Type 11 is read through u.slope.slope, yet the table below expects 452, the size written here
  // through u.a.weights: the two share storage, so the slope block needs no mark of its own.
  d.u.a.weights.size = 452;
  d.u.a.bias.size = 608;
  d.u.b.weights.size = 484;
  d.u.b.bias.size = 640;
}

TEST(LayerDescriptors, TypesChooseTheirBlocksInOrder) {
  const struct {
    uint32_t type;
    std::vector<std::pair<uint32_t, uint32_t>>
        blocks;  // kind, size (= offset read); empty: no record
  } cases[] = {
      {3, {{2, 452}, {3, 608}}},
      {5, {{2, 484}, {3, 640}}},
      {6, {{2, 484}, {3, 640}}},
      {8, {{2, 452}, {3, 608}}},
      {11, {{3, 452}}},
      {18, {{2, 452}}},
      {0, {}},
      {4, {}},
      {0xFFFFFFFFu, {}},
  };
  std::vector<_npu_layer_descriptor_t> all;
  for (const auto& c : cases) {
    // For type 0xFFFFFFFF the sum wraps to 99, which is harmless because that type yields no
    // record to compare.
    all.push_back(descriptor(c.type, 100 + c.type, "layer"));
    mark_blocks(all.back());
  }
  std::vector<zor_nn_layer_info> layers;
  ASSERT_EQ(translate_layer_desc(static_cast<unsigned>(all.size()), all.data(), layers),
            NPU_STS_SUCCESS);
  // Counts output records separately from cases, since cases without blocks are skipped in the
  // output.
  size_t next = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    if (c.blocks.empty()) continue;
    ASSERT_LT(next, layers.size());
    const zor_nn_layer_info& l = layers[next++];
    EXPECT_EQ(l.node_id, 100 + c.type);
    EXPECT_EQ(l.reserved, 0u);
    EXPECT_EQ(l.name, "layer");
    ASSERT_EQ(l.data.size(), c.blocks.size());
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      EXPECT_EQ(l.data[i].kind, c.blocks[i].first);
      EXPECT_EQ(l.data[i].size, c.blocks[i].second);
    }
  }
  // Catches a surplus record, for example one made for a type that should give none.
  EXPECT_EQ(next, layers.size());
}

TEST(LayerDescriptors, DataIsReferencedAndNamesStopAtTheirField) {
  std::vector<uint8_t> weights(16), bias(8);
  _npu_layer_descriptor_t d[2] = {descriptor(3, 7, ""), descriptor(11, 8, "")};
  std::memset(d[0].name, 'n', sizeof d[0].name);  // no terminator
  // Seven bytes take in the embedded zero, the letters after it and the final terminator, so a
  // reader that ran past the first zero would not return "pre".
  std::memcpy(d[1].name, "pre\0lu", 7);
  d[0].u.a.weights.data = weights.data();
  d[0].u.a.bias.data = bias.data();
  d[1].u.slope.slope.data = bias.data();
  std::vector<zor_nn_layer_info> layers(1);  // appended after what is there
  ASSERT_EQ(translate_layer_desc(2, d, layers), NPU_STS_SUCCESS);
  ASSERT_EQ(layers.size(), 3u);
  EXPECT_EQ(layers[1].name, std::string(128, 'n'));
  EXPECT_EQ(layers[1].data[0].data, weights.data());
  EXPECT_EQ(layers[1].data[1].data, bias.data());
  EXPECT_EQ(layers[2].name, "pre");
  EXPECT_EQ(layers[2].data[0].data, bias.data());
}

TEST(LayerDescriptors, QuantisationSettings) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    uint32_t type;
    float offset;
    zor_nn_quant_type kind;
    int32_t expect_offset;
    float expect_scale;  // NaN: left unset
  } cases[] = {
      {0, 5.0f, ZOR_NN_QUANT_NONE, 0, nan},
      {1, -127.9f, ZOR_NN_QUANT_TF8, -127, 0.25f},
      {1, nan, ZOR_NN_QUANT_TF8, 0, 0.25f},
      {1, 1e20f, ZOR_NN_QUANT_TF8, INT32_MAX, 0.25f},
      {1, -1e20f, ZOR_NN_QUANT_TF8, INT32_MIN, 0.25f},
      {2, 9.0f, ZOR_NN_QUANT_QMN8, -3, 0.125f},
      {3, 9.0f, ZOR_NN_QUANT_QMN16, -3, 0.125f},
      {4, 9.0f, ZOR_NN_QUANT_NONE, 0, nan},
      {5, 12.7f, ZOR_NN_QUANT_TF32, 12, 0.25f},
      {6, -0.5f, ZOR_NN_QUANT_TF16, 0, 0.25f},
      {9, 9.0f, ZOR_NN_QUANT_NONE, 0, nan},
  };
  // Offsets are cut toward zero and held to the int32_t range: -127.9 becomes -127, 1e20 becomes
  // INT32_MAX, and NaN becomes 0. Types 2 and 3 take fxp_offset and fxp_scale instead, hence -3
  // and 0.125 although offset is 9.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " " << c.offset);
    _npu_layer_descriptor_t d = descriptor(18, 1, "w");
    _quantize_cfg_t& q = d.u.a.weights.quant;
    q.type = c.type;
    q.min = -2.0f;
    q.max = 3.0f;
    q.offset = c.offset;
    q.delta = 0.25f;
    q.fxp_scale = 0.125f;
    q.fxp_offset = -3;
    // Nonzero but not 1, so the test holds for a flag that is converted to a truth value.
    q.is_signed = 7;
    std::vector<zor_nn_layer_info> layers;
    ASSERT_EQ(translate_layer_desc(1, &d, layers), NPU_STS_SUCCESS);
    const zor_nn_quant& got = layers[0].data[0].quant;
    EXPECT_EQ(got.type, c.kind);
    EXPECT_EQ(got.min, -2.0f);
    EXPECT_EQ(got.max, 3.0f);
    EXPECT_TRUE(got.is_signed);
    EXPECT_EQ(got.tf.offset, c.expect_offset);
    // NaN compares unequal even to itself, so an unset scale needs isnan rather than EXPECT_EQ.
    if (std::isnan(c.expect_scale)) {
      EXPECT_TRUE(std::isnan(got.tf.scale));
    } else {
      EXPECT_EQ(got.tf.scale, c.expect_scale);
    }
    // The compiler record from a setting is the same conversion.
    zor_nn_quant same;
    convert_quant_info(&q, &same);
    EXPECT_EQ(same.type, got.type);
    EXPECT_EQ(same.tf.offset, got.tf.offset);
  }
}

TEST(LayerDescriptors, EmptyInputIsRefusedAndBlocklessLayersGiveNothing) {
  // Type 1 has no blocks: translating it succeeds but appends nothing, unlike a zero count or a
  // null array, which are refused.
  _npu_layer_descriptor_t d = descriptor(1, 1, "relu");
  std::vector<zor_nn_layer_info> layers;
  EXPECT_EQ(translate_layer_desc(0, &d, layers), NPU_STS_INVALID_PARAM);
  EXPECT_EQ(translate_layer_desc(1, nullptr, layers), NPU_STS_INVALID_PARAM);
  EXPECT_EQ(translate_layer_desc(1, &d, layers), NPU_STS_SUCCESS);
  EXPECT_TRUE(layers.empty());
}

}  // namespace
