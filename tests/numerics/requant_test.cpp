/*
 * Exercises the re-encoding of stored integers from one quantisation record to another, the calls
 * that change a tensor's range or its scale and offset, and two list printers. Two builders turn a
 * list of values into a tensor and back, and the tests compare contents, buffer and size around a
 * call. The convention is real = scale * (q + offset), so a code is real / scale - offset. The
 * template call rewrites the data and leaves the record to its caller, while the tensor-level
 * calls store the new record themselves.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "zor_nn_helper.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor_base.h"

namespace {

// The conversions here depend on scale and offset; the range is nominal, from scale * offset to 1
// above it, and is filled in because a record with an unset bound is refused. For 0.5 and -10 it
// is -5 to -4, although code 255 stands for 122.5.
zor_nn_quant tf(zor_nn_quant_type type, bool is_signed, float scale, int offset) {
  return zor_nn_quant(type, scale * offset, scale * offset + 1.0f, is_signed, offset, scale, false);
}

// A tensor of element type T holding `values`, with an owned buffer.
template <typename T>
std::unique_ptr<zor_nn_tensor_base> tensor_of(zor_nn_data_type dt, const zor_nn_tensor_shape& shape,
                                              const std::vector<T>& values, const zor_nn_quant& q) {
  std::unique_ptr<zor_nn_tensor_base> t(new zor_nn_tensor_base("t", dt, shape, q));
  uint8_t* buf = new uint8_t[values.size() * sizeof(T)];
  std::memcpy(buf, values.data(), values.size() * sizeof(T));
  t->storage().data = buf;
  // The size follows the value list and not the shape, which lets a test build a tensor whose
  // shape and storage disagree.
  t->storage().size = static_cast<uint32_t>(values.size() * sizeof(T));
  // The buffer came from new[] and belongs to the tensor from here on.
  t->set_data_ownership(true);
  return t;
}

// Counts elements from the byte size, not the shape, so data whose width has changed is read
// correctly when T is the new type.
template <typename T>
std::vector<T> values_of(const zor_nn_tensor& t) {
  std::vector<T> out(t.storage().size / sizeof(T));
  std::memcpy(out.data(), t.storage().data + t.storage().offset, out.size() * sizeof(T));
  return out;
}

TEST(RequantData, ReencodesAndSaturates) {
  // s_in 0.5, o_in -10 into s_out 0.25, o_out -20: 30 -> 60, 200 -> 400 saturated to 255.
  auto t = tensor_of<uint8_t>(ZOR_NN_DATA_UINT8, {1, 1, 1, 4}, {30, 200, 10, 0},
                              tf(ZOR_NN_QUANT_TF8, false, 0.5f, -10));
  zor_nn_quant out = tf(ZOR_NN_QUANT_TF8, false, 0.25f, -20);
  EXPECT_EQ(ZOR_NN_OK, (zor_nn_helper::requant_data<uint8_t, uint8_t>(*t, out)));
  // Code 10 is real 0 and becomes 0 + 20 = 20; code 0 is real -5 and becomes -20 + 20 = 0, just on
  // the lower limit.
  EXPECT_EQ((std::vector<uint8_t>{60, 255, 20, 0}), values_of<uint8_t>(*t));
  EXPECT_EQ(-10, t->quantization().tf.offset);  // the record is the caller's to store

  auto s = tensor_of<int8_t>(ZOR_NN_DATA_INT8, {1, 1, 2, 1}, {-100, 100},
                             tf(ZOR_NN_QUANT_TF8, true, 1.0f, 0));
  // Halving the scale doubles the codes, so -200 and 200 stop at the signed limits.
  zor_nn_quant fine = tf(ZOR_NN_QUANT_TF8, true, 0.5f, 0);
  EXPECT_EQ(ZOR_NN_OK, (zor_nn_helper::requant_data<int8_t, int8_t>(*s, fine)));
  EXPECT_EQ((std::vector<int8_t>{-128, 127}), values_of<int8_t>(*s));

  // q + o_in is formed without wrap-around: 5 - 1000 stays negative and saturates at 0.
  auto u = tensor_of<uint32_t>(ZOR_NN_DATA_UINT32, {1, 1, 1, 2}, {5, 4000000000u},
                               tf(ZOR_NN_QUANT_TF32, false, 1.0f, -1000));
  zor_nn_quant same = tf(ZOR_NN_QUANT_TF32, false, 1.0f, 0);
  EXPECT_EQ(ZOR_NN_OK, (zor_nn_helper::requant_data<uint32_t, uint32_t>(*u, same)));
  const std::vector<uint32_t> got = values_of<uint32_t>(*u);
  EXPECT_EQ(0u, got[0]);
  // Floats between 2^31 and 2^32 lie 256 apart, so a result that passes through single precision
  // may miss the exact value; 512 allows two such steps.
  EXPECT_NEAR(3999999000.0, static_cast<double>(got[1]), 512.0);
}

TEST(RequantData, WidthChangingInstancesResizeTheStorage) {
  auto t = tensor_of<uint8_t>(ZOR_NN_DATA_UINT8, {4, 1, 1, 1}, {0, 1, 2, 255},
                              tf(ZOR_NN_QUANT_TF8, false, 1.0f, 0));
  zor_nn_quant wide = tf(ZOR_NN_QUANT_TF16, false, 1.0f / 256, 0);
  // At a scale of 1/256 real 1 is code 256, and 255 becomes 65280. Four elements now need eight
  // bytes.
  EXPECT_EQ(ZOR_NN_OK, (zor_nn_helper::requant_data<uint8_t, uint16_t>(*t, wide)));
  EXPECT_EQ(8u, t->storage().size);
  EXPECT_EQ((std::vector<uint16_t>{0, 256, 512, 65280}), values_of<uint16_t>(*t));
  // The call above left the old record in place. Without this line the next one would read code
  // 256 as real 256 and saturate it to 255 instead of returning it to 1.
  t->set_quantization(wide);
  zor_nn_quant narrow = tf(ZOR_NN_QUANT_TF8, false, 1.0f, 0);
  EXPECT_EQ(ZOR_NN_OK, (zor_nn_helper::requant_data<uint16_t, uint8_t>(*t, narrow)));
  EXPECT_EQ(4u, t->storage().size);
  EXPECT_EQ((std::vector<uint8_t>{0, 1, 2, 255}), values_of<uint8_t>(*t));
}

TEST(RequantData, BorrowedDataStaysWithItsOwner) {
  std::vector<uint8_t> owner = {4, 8};
  zor_nn_tensor_base t("t", ZOR_NN_DATA_UINT8, {1, 1, 1, 2}, tf(ZOR_NN_QUANT_TF8, false, 1.0f, 0));
  t.storage().data = owner.data();
  t.storage().size = 2;
  zor_nn_quant half = tf(ZOR_NN_QUANT_TF8, false, 2.0f, 0);
  // Writing in place would alter the vector, and freeing its memory would release it twice, so the
  // call has to install a new buffer and make the tensor own that one.
  EXPECT_EQ(ZOR_NN_OK, (zor_nn_helper::requant_data<uint8_t, uint8_t>(t, half)));
  EXPECT_TRUE(t.data_ownership());
  EXPECT_NE(owner.data(), t.storage().data);
  EXPECT_EQ((std::vector<uint8_t>{4, 8}), owner);
  EXPECT_EQ((std::vector<uint8_t>{2, 4}), values_of<uint8_t>(t));
}

TEST(RequantData, RefusesAndChangesNothing) {
  const zor_nn_quant q = tf(ZOR_NN_QUANT_TF8, false, 1.0f, 0);
  // Three dimensions and the incomplete record still describe exactly four bytes, so size alone
  // cannot refuse them. 65536 * 65536 is 2^32, which a 32-bit product would turn into 0 and let
  // past a size check.
  struct {
    const char* what;
    zor_nn_tensor_shape shape;
    size_t bytes;
    bool complete;
  } cases[] = {
      {"three dimensions", {1, 2, 2}, 4, true},
      {"no elements", {1, 0, 2, 2}, 4, true},
      {"negative dimension", {1, -1, 2, 2}, 4, true},
      {"product wraps 32 bits", {65536, 65536, 1, 1}, 4, true},
      {"storage shorter than the shape", {1, 2, 2, 2}, 4, true},
      {"incomplete record", {1, 2, 2, 1}, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zor_nn_quant cur = q;
    if (!c.complete) cur.min = ZOR_NN_QUANT_UNSET;
    auto t = tensor_of<uint8_t>(ZOR_NN_DATA_UINT8, c.shape, std::vector<uint8_t>(c.bytes, 7), cur);
    const uint8_t* before = t->storage().data;
    zor_nn_quant out = q;
    EXPECT_EQ(ZOR_NN_ERR_INVALID, (zor_nn_helper::requant_data<uint8_t, uint8_t>(*t, out)));
    EXPECT_EQ(before, t->storage().data);
    EXPECT_EQ(c.bytes, t->storage().size);
  }
}

TEST(RequantTensor, MinMaxAndDeltaOffset) {
  // Float data has no instance: the record takes the new range, the data stays.
  std::vector<float> data = {1.5f};
  auto f = tensor_of<float>(ZOR_NN_DATA_FLOAT32, {1, 1, 1, 1}, data,
                            zor_nn_quant(ZOR_NN_QUANT_TF8, 0.0f, 1.0f, false, false));
  // The new step is 2 / 255, and -1 divided by it is -127.5, which gives offset -128. The value
  // 1.5 stays although it lies outside the new range.
  EXPECT_EQ(ZOR_NN_OK, zor_nn_helper::re_quant_tensor_min_max(*f, -1.0f, 1.0f));
  EXPECT_EQ(-1.0f, f->quantization().min);
  EXPECT_FLOAT_EQ(2.0f / 255, f->quantization().tf.scale);
  EXPECT_EQ(-128, f->quantization().tf.offset);
  EXPECT_EQ(data, values_of<float>(*f));

  // An unset range changes nothing and gives 5.
  zor_nn_quant unset(ZOR_NN_QUANT_TF8, 0.0f, 1.0f, false, false);
  unset.min = ZOR_NN_QUANT_UNSET;
  auto u = tensor_of<uint8_t>(ZOR_NN_DATA_UINT8, {1, 1, 1, 1}, {9}, unset);
  EXPECT_EQ(ZOR_NN_ERR_INVALID, zor_nn_helper::re_quant_tensor_min_max(*u, -1.0f, 1.0f));
  EXPECT_EQ(1.0f, u->quantization().max);
  EXPECT_EQ(9, u->storage().data[0]);

  // Integer data is re-encoded into the range the scale and offset describe.
  auto t = tensor_of<uint8_t>(ZOR_NN_DATA_UINT8, {1, 1, 1, 2}, {10, 20},
                              zor_nn_quant(ZOR_NN_QUANT_TF8, 0.0f, 255.0f, false, false));
  EXPECT_EQ(ZOR_NN_OK, zor_nn_helper::re_quant_tensor_delta_offset(*t, 0.5f, 0));
  // The range follows from the new step: 0.5 * 255 = 127.5. The old step was 1, so codes 10 and 20
  // double.
  EXPECT_FLOAT_EQ(127.5f, t->quantization().max);
  EXPECT_FLOAT_EQ(0.5f, t->quantization().tf.scale);
  EXPECT_EQ((std::vector<uint8_t>{20, 40}), values_of<uint8_t>(*t));
}

TEST(HelperPrinters, BracketedLists) {
  std::ostringstream os;
  zor_nn_helper::dump_vector(std::vector<int>{1, 2, 3}, os);
  zor_nn_helper::dump_vector(std::vector<float>{}, os);
  // The last argument is a byte offset into each layout record: 0, 4 and 8 select its first,
  // second and third field.
  zor_nn_helper::dump_tensor_layout({{3, 1, 2, 5}, {1, 0, 4, 4}}, os, 0);
  zor_nn_helper::dump_tensor_layout({{3, 1, 2, 5}, {1, 0, 4, 4}}, os, 4);
  zor_nn_helper::dump_tensor_layout({{3, 1, 2, 5}, {1, 0, 4, 4}}, os, 8);
  EXPECT_EQ("[1,2,3][][3,1][1,0][2,4]", os.str());
}

}  // namespace
