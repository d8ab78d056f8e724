/*
 * Checks the quantisation record on its own: default values, the predicates on its type, the
 * parameters its constructors derive, and the independence of copies. The constructors take a
 * range with either a sign flag or an element type and derive the rest, or take a ready offset and
 * scale and derive only the integer range.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "zor_nn_quant.h"

namespace {

// NaN compares unequal even to itself, so the defaults are checked by bit pattern; 0x7FC00000 is a
// quiet NaN.
uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

TEST(QuantRecord, DefaultsAndPredicates) {
  const zor_nn_quant q;
  EXPECT_EQ(ZOR_NN_QUANT_NONE, q.type);
  EXPECT_EQ(0x7FC00000u, bits_of(q.min));
  EXPECT_EQ(0x7FC00000u, bits_of(q.max));
  EXPECT_EQ(0x7FC00000u, bits_of(q.tf.scale));
  EXPECT_TRUE(q.is_signed);
  EXPECT_EQ(0, q.tf.offset);
  EXPECT_EQ(0, q.tf.qmin);
  EXPECT_EQ(0, q.tf.qmax);
  // Symmetric here means signed with qmin equal to -qmax. The default 0 and 0 qualifies, as does
  // -127..127, while -128..127 does not.
  EXPECT_TRUE(q.is_symmetric_quant());
  EXPECT_FALSE(q.is_per_channel_quant());
  EXPECT_FALSE(q.is_qmn_quant());
  EXPECT_FALSE(q.is_tf_quant());

  struct Case {
    uint32_t type;
    bool per_channel, qmn, tf;
  };
  // Kinds 6 and 10 answer false to all three questions, so code that branches on these predicates
  // needs a path for none of them.
  const Case cases[] = {
      {1, false, true, false}, {2, false, true, false},   {3, false, false, true},
      {5, false, false, true}, {6, false, false, false},  {7, true, false, false},
      {9, true, false, false}, {10, false, false, false},
  };
  for (const Case& c : cases) {
    zor_nn_quant r;
    r.type = static_cast<zor_nn_quant_type>(c.type);
    EXPECT_EQ(c.per_channel, r.is_per_channel_quant()) << c.type;
    EXPECT_EQ(c.qmn, r.is_qmn_quant()) << c.type;
    EXPECT_EQ(c.tf, r.is_tf_quant()) << c.type;
  }

  zor_nn_quant u;
  u.is_signed = false;
  EXPECT_FALSE(u.is_symmetric_quant());
  zor_nn_quant s;
  s.tf.qmin = -127;
  s.tf.qmax = 127;
  EXPECT_TRUE(s.is_symmetric_quant());
  s.tf.qmin = -128;
  EXPECT_FALSE(s.is_symmetric_quant());
}

TEST(QuantRecord, ConstructorsDeriveParameters) {
  const zor_nn_quant q(ZOR_NN_QUANT_TF8, -1.0f, 1.0f, false, false);
  // The scale is (1 - -1) / (255 - 0), about 0.00784. The offset is min / scale = -127.5, rounded
  // to -128, and is added to the stored integer: (0 - 128) * scale is about -1.
  EXPECT_EQ(0, q.tf.qmin);
  EXPECT_EQ(255, q.tf.qmax);
  EXPECT_EQ(-128, q.tf.offset);
  EXPECT_FLOAT_EQ(2.0f / 255.0f, q.tf.scale);

  // Signedness from the element type: float and signed integers are signed; 8-byte and invalid
  // types are not.
  const struct {
    uint32_t data_type;
    bool is_signed;
  } types[] = {{0, true}, {1, true}, {2, false}, {3, false}, {4, true},
               {5, true}, {6, true}, {7, false}, {8, false}, {9, false}};
  for (const auto& t : types) {
    const zor_nn_quant r(ZOR_NN_QUANT_TF8, -1.0f, 1.0f, static_cast<zor_nn_data_type>(t.data_type),
                         false);
    EXPECT_EQ(t.is_signed, r.is_signed) << t.data_type;
    // The sign found from the element type also sets the low end of the 8-bit range.
    EXPECT_EQ(t.is_signed ? -128 : 0, r.tf.qmin) << t.data_type;
  }

  // Given offset and scale are kept; only the integer range is derived.
  const zor_nn_quant g(ZOR_NN_QUANT_TF16, -3.0f, 5.0f, true, 17, 0.25f, true);
  EXPECT_EQ(17, g.tf.offset);
  EXPECT_EQ(0.25f, g.tf.scale);
  EXPECT_EQ(-3.0f, g.min);
  EXPECT_EQ(5.0f, g.max);
  // With true as the last argument the signed range leaves out -32768 and is symmetric. The table
  // above passes false and gets the full -128.
  EXPECT_EQ(-32767, g.tf.qmin);
  EXPECT_EQ(32767, g.tf.qmax);
  EXPECT_TRUE(g.pc.channel_tf.empty());
}

TEST(QuantRecord, CopiesAreDeep) {
  zor_nn_quant src(ZOR_NN_QUANT_TF8_PerChan, -1.0f, 1.0f, true, false);
  for (int c = 0; c < 3; ++c) {
    zor_nn_quant_tf tf;
    tf.offset = c;
    tf.scale = 0.5f * static_cast<float>(c + 1);
    src.pc.channel_tf.push_back(tf);
    src.pc.channel_range.push_back({-1.0f * static_cast<float>(c), 2.0f});
  }
  zor_nn_quant copy(src);
  ASSERT_EQ(3u, copy.pc.channel_tf.size());
  ASSERT_EQ(3u, copy.pc.channel_range.size());
  EXPECT_EQ(1.5f, copy.pc.channel_tf[2].scale);
  EXPECT_EQ(-2.0f, copy.pc.channel_range[2].first);
  // If the lists were shared, this edit and the pop_back below would show up in src.
  copy.pc.channel_tf[0].offset = 99;
  copy.pc.channel_range.pop_back();
  EXPECT_EQ(0, src.pc.channel_tf[0].offset);
  EXPECT_EQ(3u, src.pc.channel_range.size());

  zor_nn_quant assigned;
  assigned = src;
  assigned = *&assigned;  // self-assignment keeps the record
  EXPECT_EQ(3u, assigned.pc.channel_tf.size());
  EXPECT_EQ(src.tf.scale, assigned.tf.scale);
}

}  // namespace
