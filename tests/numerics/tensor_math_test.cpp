/*
 * Tests arithmetic on stored tensor data: saturation, elementwise add and multiply, quantization,
 * min/max scans, broadcasting and the single-value check. Inputs come from the fixture with dense
 * records, and mostly hold rising values so that a misplaced element changes the result. In-place
 * operations are judged by reading the first operand back. Several tests also give a tensor fewer
 * bytes than its records describe and expect an error status.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "../graph/compiler_log_capture.h"
#include "tensor_fixture.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor_util.h"

namespace {

typedef zor_nn_tensor_util util;
// Dimension indices innermost first, as dense() expects, so channels are contiguous in memory.
const std::vector<uint32_t> NHWC = {3, 2, 1, 0};

// Fills the buffer with first, first + 1 and so on in storage order, which lets expected results
// be computed from the element index.
tensor_ptr floats(const zor_nn_tensor_shape& shape, float first) {
  tensor_ptr t = make_tensor(ZOR_NN_DATA_FLOAT32, shape, dense(shape, NHWC));
  float* p = reinterpret_cast<float*>(t->storage().data);
  for (uint32_t i = 0; i < t->storage().size / 4; ++i) p[i] = first + static_cast<float>(i);
  return t;
}

TEST(TensorMath, SaturateAndElementwiseWithAVectorOperand) {
  // 2^40 has zero in its low 32 bits, so narrowing before clamping would return 0 instead of 127.
  EXPECT_EQ(127, util::saturate(int64_t(1) << 40, -128, 127));
  EXPECT_EQ(-128, util::saturate(-(int64_t(1) << 40), -128, 127));
  EXPECT_EQ(5, util::saturate(5, -128, 127));

  tensor_ptr a = floats({1, 4, 4, 8}, 0.0f);
  tensor_ptr b = floats({1, 1, 1, 8}, 100.0f);
  ASSERT_EQ(ZOR_NN_OK, util::inplace_add(*a, *b));
  const std::vector<float> got = read<float>(*a);
  // The eight channel values repeat over all 16 positions: element 10 becomes 10 + 102 = 112.
  for (int i = 0; i < 128; ++i) ASSERT_FLOAT_EQ(static_cast<float>(i + 100 + i % 8), got[i]);
  tensor_ptr same = floats({1, 4, 4, 8}, 2.0f);
  tensor_ptr twos = floats({1, 4, 4, 8}, 0.0f);
  ASSERT_EQ(ZOR_NN_OK, util::inplace_multiply(*twos, *same));
  // With equal shapes, elements pair up one to one: element 3 is 3 in the first operand and 2 + 3
  // = 5 in the second.
  EXPECT_FLOAT_EQ(3.0f * 5.0f, read<float>(*twos)[3]);

  // A row spanning the width is refused although its channel count matches, and so is an operand
  // with 4 channels against 8.
  tensor_ptr row = floats({1, 1, 4, 8}, 0.0f);
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, util::inplace_add(*a, *row));
  tensor_ptr narrow = floats({1, 4, 4, 4}, 0.0f);
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, util::inplace_add(*a, *narrow));
  // The shape is acceptable, but 16 bytes hold only four of the eight floats, which is reported
  // with a different status from a shape mismatch.
  tensor_ptr short_b =
      make_tensor(ZOR_NN_DATA_FLOAT32, {1, 1, 1, 8}, dense({1, 1, 1, 8}, NHWC), {}, 16);
  EXPECT_EQ(ZOR_NN_ERR_ALLOC, util::inplace_add(*a, *short_b));
}

TEST(TensorMath, QuantizeTensorFromItsOwnData) {
  tensor_ptr t = floats({1, 1, 1, 4}, -1.0f);  // -1, 0, 1, 2
  // Works in place: the range comes from the data itself, and the 16 bytes of floats shrink to 4.
  ASSERT_EQ(ZOR_NN_OK, util::quantize_tensor(*t, ZOR_NN_QUANT_TF8));
  EXPECT_EQ(ZOR_NN_DATA_UINT8, t->data_type());
  EXPECT_EQ(4u, t->storage().size);
  const zor_nn_quant& q = t->quantization();
  EXPECT_FLOAT_EQ(-1.0f, q.min);
  EXPECT_FLOAT_EQ(2.0f, q.max);
  // The stored values read back through the record to the original data.
  const std::vector<uint8_t> raw = read<uint8_t>(*t);
  for (int i = 0; i < 4; ++i) {
    // The data type is uint8 either way; the record's is_signed flag decides how the raw byte is
    // read. The offset is added before scaling, and rounding may cost up to one scale step.
    const int32_t v = q.is_signed ? static_cast<int8_t>(raw[i]) : raw[i];
    EXPECT_NEAR(-1.0f + i, q.tf.scale * static_cast<float>(v + q.tf.offset), q.tf.scale) << i;
  }

  tensor_ptr wide = floats({1, 1, 1, 4}, -1.0f);
  // A refused quantization type leaves the tensor as float32.
  EXPECT_EQ(ZOR_NN_ERR_INVALID, util::quantize_tensor(*wide, ZOR_NN_QUANT_TF32));
  EXPECT_EQ(ZOR_NN_DATA_FLOAT32, wide->data_type());
  tensor_ptr ints = make_tensor(ZOR_NN_DATA_UINT8, {1, 1, 1, 1}, dense({1, 1, 1, 1}, NHWC));
  // Data that is not float is skipped with a log message, and the call still succeeds.
  const std::string log = compiler_log_of(
      [&] { EXPECT_EQ(ZOR_NN_OK, util::quantize_tensor(*ints, ZOR_NN_QUANT_TF8)); }, 3);
  EXPECT_EQ(1, count_of(log, "not float32 format, abort quantization for this tensor"));
}

TEST(TensorMath, MinMaxOfStoredIntegers) {
  tensor_ptr s8 = make_tensor(ZOR_NN_DATA_INT8, {1, 1, 1, 3}, dense({1, 1, 1, 3}, NHWC));
  // Equal positive values catch a scan that starts its minimum at 0 instead of at the data.
  fill<int8_t>(*s8, {5, 5, 5});
  int32_t lo = 0, hi = 0;
  ASSERT_EQ(ZOR_NN_OK, util::get_min_max(*s8, lo, hi));
  EXPECT_EQ(5, lo);
  EXPECT_EQ(5, hi);
  fill<int8_t>(*s8, {-3, 9, 0});
  ASSERT_EQ(ZOR_NN_OK, util::get_min_max(*s8, lo, hi));
  EXPECT_EQ(-3, lo);
  EXPECT_EQ(9, hi);
  tensor_ptr s32 = make_tensor(ZOR_NN_DATA_INT32, {1, 1, 1, 1}, dense({1, 1, 1, 1}, NHWC));
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, util::get_min_max(*s32, lo, hi));
}

TEST(TensorMath, BroadcastRepeatsTheSourceAndChecksBothStorages) {
  tensor_ptr src = make_tensor(ZOR_NN_DATA_UINT16, {1, 1, 1, 8}, dense({1, 1, 1, 8}, NHWC));
  fill<uint16_t>(*src, {1, 2, 3, 4, 5, 6, 7, 8});
  tensor_ptr dst = make_tensor(ZOR_NN_DATA_UINT16, {1, 4, 4, 8}, dense({1, 4, 4, 8}, NHWC));
  ASSERT_EQ(ZOR_NN_OK, util::broadcast(*src, *dst));
  const std::vector<uint16_t> got = read<uint16_t>(*dst);
  // The 8 source values repeat 16 times to fill 128 elements.
  for (int i = 0; i < 128; ++i) ASSERT_EQ(i % 8 + 1, got[i]);

  // The shape could be broadcast, so only the different record order can cause this refusal.
  tensor_ptr nchw =
      make_tensor(ZOR_NN_DATA_UINT16, {1, 1, 1, 8}, dense({1, 1, 1, 8}, {2, 1, 3, 0}));
  std::string log =
      compiler_log_of([&] { EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, util::broadcast(*nchw, *dst)); });
  EXPECT_EQ(1, count_of(log, "--Tensors do not have the same layout! "));
  tensor_ptr three = make_tensor(ZOR_NN_DATA_UINT16, {1, 1, 1, 3}, dense({1, 1, 1, 3}, NHWC));
  log =
      compiler_log_of([&] { EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, util::broadcast(*three, *dst)); });
  EXPECT_EQ(1, count_of(log, "--Source shape cannot be broadcasted to destination! "));
  // Records larger than the storage, on either side.
  tensor_ptr short_dst =
      make_tensor(ZOR_NN_DATA_UINT16, {1, 4, 4, 8}, dense({1, 4, 4, 8}, NHWC), {}, 200);
  EXPECT_EQ(ZOR_NN_ERR_INVALID, util::broadcast(*src, *short_dst));
  tensor_ptr short_src =
      make_tensor(ZOR_NN_DATA_UINT16, {1, 1, 1, 8}, dense({1, 1, 1, 8}, NHWC), {}, 6);
  EXPECT_EQ(ZOR_NN_ERR_INVALID, util::broadcast(*short_src, *dst));

  // Sizes must match or be 1 in the source, and an empty shape fits. A source with more dimensions
  // than the destination is refused even when all its sizes are 1.
  struct Case {
    zor_nn_tensor_shape s, d;
    bool ok;
  } cases[] = {
      {{2, 3}, {2, 4}, false}, {{1, 1}, {7, 9}, true}, {{}, {7}, true}, {{1, 1, 1}, {1, 1}, false}};
  for (const Case& c : cases) {
    zor_nn_tensor_base a("a", ZOR_NN_DATA_UINT8, c.s, {}), b("b", ZOR_NN_DATA_UINT8, c.d, {});
    EXPECT_EQ(c.ok, util::can_broadcast(a, b));
  }
}

TEST(TensorMath, SingleValue) {
  // With scale 1 and offset 0 the stored integer equals the real value, so the zeroed buffer reads
  // as 0.0 and stored threes as 3.0.
  tensor_ptr t = make_tensor(ZOR_NN_DATA_UINT8, {1, 1, 2, 2}, dense({1, 1, 2, 2}, NHWC),
                             tf_quant(ZOR_NN_QUANT_TF8, false, 1.0f, 0));
  EXPECT_EQ(ZOR_NN_OK, util::is_tensor_single_value(*t, 0.0f));
  EXPECT_EQ(ZOR_NN_ERR_INVALID, util::is_tensor_single_value(*t, 1.0f));
  fill<uint8_t>(*t, {3, 3, 3, 3});
  EXPECT_EQ(ZOR_NN_OK, util::is_tensor_single_value(*t, 3.0f));
  // Holds 0.5 and 1.5, so a match on the first element is not enough.
  tensor_ptr f = floats({1, 1, 1, 2}, 0.5f);
  EXPECT_EQ(ZOR_NN_ERR_INVALID, util::is_tensor_single_value(*f, 0.5f));
  // Records describing more than the storage holds.
  tensor_ptr short_t = make_tensor(ZOR_NN_DATA_UINT8, {1, 1, 2, 2}, dense({1, 1, 2, 2}, NHWC),
                                   tf_quant(ZOR_NN_QUANT_TF8, false, 1.0f, 0), 3);
  EXPECT_EQ(ZOR_NN_ERR_INVALID, util::is_tensor_single_value(*short_t, 0.0f));
}

}  // namespace
