/*
 * Tests the tensor in memory, in its serialized record and through its bit-width conversions. The
 * data is a block reached through storage offset and size, and a tensor may own it, borrow it or
 * have only a planned size with no data yet. Tests that read a record set the graph version first,
 * since it selects the record form that deserialize expects. They also reset the factory's
 * reserved ids at the end, because each id read is reserved in the factory that the tests share.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "graph_objects_fixture.h"
#include "zor_nn_factory.h"
#include "zor_nn_serializer.h"
#include "zor_nn_status.h"

namespace {

typedef zor_nn_serializer codec;

// These tensors all use scale 0.5 and offset -10, so a byte q means (q - 10) * 0.5: 0 is -5 and
// 255 is 122.5.
std::unique_ptr<zor_nn_tensor_base> u8(const zor_nn_tensor_shape& shape,
                                       const std::vector<uint8_t>& bytes) {
  return std::unique_ptr<zor_nn_tensor_base>(make_u8_tensor(shape, bytes, 0.5f, -10));
}

TEST(Tensor, NewTensorDefaultsAndRank) {
  zor_nn_tensor_base t("t", ZOR_NN_DATA_INT8, {1, 2, 3, 4}, zor_nn_quant());
  EXPECT_EQ(0xFFFFFFFFu, t.id());
  EXPECT_EQ(4, t.rank());
  EXPECT_EQ(0u, t.flag());
  EXPECT_EQ(nullptr, t.storage().data);
  EXPECT_TRUE(t.storage().layout.empty());
  EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, t.set_rank(5));
  EXPECT_EQ(4, t.rank());
  EXPECT_EQ(ZOR_NN_OK, t.set_rank(0));
  // Indexed by the data type's number. The last two types have no size and give -1, which a caller
  // must rule out before multiplying by an element count.
  const int sizes[] = {4, 2, 1, 2, 4, 1, 2, 4, 8, -1, -1};
  for (unsigned int dt = 0; dt < 11; ++dt) {
    EXPECT_EQ(sizes[dt], zor_nn_tensor_base::element_size_of(static_cast<zor_nn_data_type>(dt)))
        << dt;
  }
}

TEST(Tensor, SameTensorComparesTypeShapeAndRangeOnly) {
  zor_nn_tensor_base a("a", ZOR_NN_DATA_UINT8, {1, 2}, zor_nn_quant());
  zor_nn_tensor_base b("b", ZOR_NN_DATA_UINT8, {1, 2}, zor_nn_quant());
  EXPECT_FALSE(a.same_tensor(b));  // NaN ranges never match
  // q1 and q2 share the range but differ in offset and scale, which the comparison leaves out.
  zor_nn_quant q1(ZOR_NN_QUANT_TF8, -1.0f, 1.0f, false, -128, 0.01f, false);
  zor_nn_quant q2(ZOR_NN_QUANT_TF8, -1.0f, 1.0f, false, -100, 0.02f, false);
  a.set_quantization(q1);
  b.set_quantization(q2);
  EXPECT_TRUE(a.same_tensor(b));
  b.quantization().max = 1.001f;
  EXPECT_FALSE(a.same_tensor(b));
  b.quantization().max = 1.0f;
  // A trailing dimension of 1 keeps the element count at 2, but the shapes still differ.
  b.shape().push_back(1);
  EXPECT_FALSE(a.same_tensor(b));
}

TEST(Tensor, ShallowCloneSharesDeepCloneCopiesFromTheOffset) {
  auto src = u8({1, 1, 1, 3}, {9, 9, 1, 2, 3});
  // The two 9s lie before the data, so the tensor's own bytes are 1, 2, 3.
  src->storage().offset = 2;
  src->storage().size = 3;
  src->storage().layout = {{3, 0, 3, 3}};
  src->set_id(77);
  src->set_flag(3);
  src->set_rank(2);

  std::unique_ptr<zor_nn_tensor> shallow(src->clone(true));
  EXPECT_EQ(src->storage().data, shallow->storage().data);
  EXPECT_EQ(2u, shallow->storage().offset);
  EXPECT_FALSE(shallow->data_ownership());
  EXPECT_EQ(77u, shallow->id());
  // The id is carried over but flag and rank are not: the flag starts at 0 and the rank is again
  // the four dimensions of the shape, not the 2 set on the source.
  EXPECT_EQ(0u, shallow->flag());
  EXPECT_EQ(4, shallow->rank());
  // The shallow clone does not own the block, so destroying it must leave the source readable. The
  // source in turn has to outlive the clone.
  shallow.reset();
  EXPECT_EQ(1, src->storage().data[2]);

  std::unique_ptr<zor_nn_tensor> deep(src->clone(false));
  EXPECT_NE(src->storage().data, deep->storage().data);
  // The copy begins at the source's offset, so the new block holds just the three data bytes and
  // its own offset is 0.
  EXPECT_EQ(0u, deep->storage().offset);
  EXPECT_EQ(3u, deep->storage().size);
  EXPECT_TRUE(deep->data_ownership());
  EXPECT_EQ(1, deep->storage().data[0]);
  EXPECT_EQ(3, deep->storage().data[2]);
  EXPECT_EQ(1u, deep->storage().layout.size());

  // A planned size without data stays planned: nothing is read from a null buffer.
  zor_nn_tensor_base planned("p", ZOR_NN_DATA_UINT8, {1, 1, 1, 8}, zor_nn_quant());
  planned.storage().size = 8;
  std::unique_ptr<zor_nn_tensor> copy(planned.clone(false));
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(nullptr, copy->storage().data);
  EXPECT_EQ(8u, copy->storage().size);
}

TEST(Tensor, DumpData) {
  zor_nn_tensor_base empty("e", ZOR_NN_DATA_UINT8, {1}, zor_nn_quant());
  const std::string dir = std::getenv("NPU_TEST_TMP") ? std::getenv("NPU_TEST_TMP") : "/tmp";
  const std::string path = dir + "/tensor_dump_test.bin";
  // A file left from an earlier run would hide the next check, that a failed dump creates no file
  // at all.
  std::remove(path.c_str());
  EXPECT_EQ(ZOR_NN_ERR_INVALID, empty.dump_data(path));
  EXPECT_EQ(nullptr, std::fopen(path.c_str(), "rb"));
  auto t = u8({1, 1, 1, 2}, {7, 8, 9});
  t->storage().offset = 1;
  t->storage().size = 2;
  EXPECT_EQ(ZOR_NN_OK, t->dump_data(path));
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(nullptr, f);
  unsigned char buf[4] = {};
  // Four bytes are requested and two arrive, so the dump is exactly size bytes long and starts at
  // the offset, leaving out the 7.
  EXPECT_EQ(2u, std::fread(buf, 1, 4, f));
  std::fclose(f);
  EXPECT_EQ(8, buf[0]);
  EXPECT_EQ(9, buf[1]);
  std::remove(path.c_str());
}

TEST(Tensor, DumpMetaInfo) {
  auto t = u8({1, 2}, {0, 0});
  t->set_id(3);
  t->storage().layout = {{3, 0, 2, 4}, {0, 0, 1, 1}};
  std::ostringstream os;
  t->dump_meta_info(os);
  // Storage lists the last field of each layout entry, the stride, here 4 and 1. The quantisation
  // part gives min and max, then offset and scale.
  EXPECT_EQ(" ID:3 DT:2 Shape:[1,2] Storage:[4,1] Quantization:TF8:[-5,122.5]:[-10,0.5]", os.str());
  // A quantisation kind read from a file may be anything: the printer is range-checked.
  t->quantization().type = static_cast<zor_nn_quant_type>(0xFFFFFFFFu);
  std::ostringstream bad;
  t->dump_meta_info(bad);
  EXPECT_NE(std::string::npos, bad.str().find("Quantization:INVALID zor_nn_quant_type:["));
}

TEST(Tensor, RecordCarriesDataByRoleAndReadsBack) {
  auto t = u8({1, 1, 1, 3}, {1, 2, 3});
  t->set_id(0x4000);
  t->storage().layout = {{3, 0, 3, 3}};
  t->set_rank(3);

  struct {
    unsigned int flag;
    bool with_data;
    bool carries;
  } cases[] = {{3, false, false}, {5, false, true}, {3, true, true}};
  // The block is written when the flag is 5 or when the caller asks for it; flag 3 alone leaves it
  // out.
  for (const auto& c : cases) {
    t->set_flag(c.flag);
    std::ostringstream os;
    EXPECT_EQ(ZOR_NN_OK, t->serialize(os, c.with_data));
    const std::string bytes = os.str();
    // The record ends with the has-data byte, then (when set) the block from the data's start.
    const std::string tail =
        c.carries ? std::string("\x01\x03\0\0\0\x01\x02\x03", 8) : std::string("\x03\0\0\0\0", 5);
    ASSERT_GE(bytes.size(), tail.size());
    EXPECT_EQ(tail, bytes.substr(bytes.size() - tail.size()));

    zor_nn_tensor_base back("", ZOR_NN_DATA_FLOAT32, {}, zor_nn_quant());
    // The target starts with another type and an empty shape, so whatever matches afterwards came
    // from the record.
    back.set_graph_version(105);
    std::istringstream is(bytes);
    EXPECT_EQ(ZOR_NN_OK, back.deserialize(is));
    EXPECT_EQ(0x4000u, back.id());
    EXPECT_EQ(ZOR_NN_DATA_UINT8, back.data_type());
    EXPECT_EQ(t->shape(), back.shape());
    EXPECT_EQ(3, back.rank());
    EXPECT_EQ(c.flag, back.flag());
    EXPECT_EQ(-10, back.quantization().tf.offset);
    EXPECT_EQ(255, back.quantization().tf.qmax);
    EXPECT_EQ(1u, back.storage().layout.size());
    ASSERT_EQ(c.carries, back.storage().data != nullptr);
    EXPECT_EQ(c.carries ? 3u : 0u, back.storage().size);
    if (c.carries) {
      EXPECT_TRUE(back.data_ownership());
      EXPECT_EQ(3, back.storage().data[2]);
    }
  }
  // Reading reserves the id: the factory never hands it out again.
  zor_nn_factory* f = zor_nn_factory::get();
  std::unique_ptr<zor_nn_tensor> fresh(
      f->create_tensor("x", ZOR_NN_DATA_UINT8, {1}, zor_nn_quant()));
  EXPECT_NE(0x4000u, fresh->id());
  f->reset_reserved_id();
}

// A version-102 record: the older quantisation form and no rank.
std::string old_record(unsigned int offset_field, bool with_data) {
  std::ostringstream os;
  codec::serialize(os, std::string("old"));
  codec::serialize(os, 9u);
  codec::serialize(os, 2u);
  codec::serialize(os, std::vector<int>{1, 1, 1, 2});
  zor_nn_quant q;
  q.type = ZOR_NN_QUANT_TF8;
  q.is_signed = true;
  q.min = -1.0f;
  q.max = 1.0f;
  q.tf.scale = 1.0f / 128;
  codec::serialize_v1(os, q);
  codec::serialize(os, 5u);  // flag
  codec::serialize(os, 0u);  // kind
  codec::serialize(os, offset_field);
  codec::serialize(os, zor_nn_data_layout{});
  codec::serialize(os, static_cast<unsigned char>(with_data ? 1 : 0));
  if (with_data) {
    const unsigned char data[2] = {1, 2};
    codec::serialize(os, data, 2u);
  }
  return os.str();
}

TEST(Tensor, OlderRecordsAndDataPlacedPastTheBlock) {
  zor_nn_tensor_base t("", ZOR_NN_DATA_FLOAT32, {}, zor_nn_quant());
  t.set_graph_version(102);
  std::istringstream is(old_record(0, true));
  EXPECT_EQ(ZOR_NN_OK, t.deserialize(is));
  // The older form stores no integer range, so it is worked out from the type and sign: signed 8
  // bits give -128..127. The missing rank is likewise taken from the four dimensions.
  EXPECT_EQ(-128, t.quantization().tf.qmin);
  EXPECT_EQ(127, t.quantization().tf.qmax);
  EXPECT_EQ(4, t.rank());
  // Being exactly at the end shows that no field of a newer form was looked for.
  EXPECT_EQ(is.peek(), std::char_traits<char>::eof());

  // The block holds `size` bytes from its start; an offset would place the data past its end.
  zor_nn_tensor_base u("", ZOR_NN_DATA_FLOAT32, {}, zor_nn_quant());
  u.set_graph_version(102);
  std::istringstream bad(old_record(1, true));
  // The message goes to standard output, so capturing has to start before the read.
  testing::internal::CaptureStdout();
  EXPECT_EQ(ZOR_NN_ERR_INVALID, u.deserialize(bad));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("storage offset 1"));
  EXPECT_EQ(0u, u.storage().offset);

  zor_nn_tensor_base v("", ZOR_NN_DATA_FLOAT32, {}, zor_nn_quant());
  v.set_graph_version(102);
  std::istringstream planned(old_record(16, false));
  // With no block in the record there is nothing the offset could exceed, so the planned 16 is
  // kept.
  EXPECT_EQ(ZOR_NN_OK, v.deserialize(planned));
  EXPECT_EQ(16u, v.storage().offset);
  zor_nn_factory::get()->reset_reserved_id();
}

TEST(Tensor, BitWidthConversionModes) {
  // Activations (is_weight false) change type and record; weights are requantised with data.
  auto act = u8({1, 1, 1, 2}, {10, 20});
  EXPECT_EQ(ZOR_NN_OK, act->convert(false, ZOR_NN_CONVERT_W8A8_TO_W8A16));
  EXPECT_EQ(ZOR_NN_DATA_UINT16, act->data_type());
  EXPECT_EQ(ZOR_NN_QUANT_TF16, act->quantization().type);
  EXPECT_EQ(65535, act->quantization().tf.qmax);
  EXPECT_EQ(2u, act->storage().size);  // activation data is left alone

  auto weight = u8({1, 1, 1, 2}, {10, 20});
  EXPECT_EQ(ZOR_NN_OK, weight->convert(true, ZOR_NN_CONVERT_W8A8_TO_W8A16));
  // This mode widens activations only; a weight returns success unchanged.
  EXPECT_EQ(ZOR_NN_DATA_UINT8, weight->data_type());

  // Incomplete record: mode 2 still switches, mode 1 refuses and changes nothing.
  zor_nn_tensor_base loose("l", ZOR_NN_DATA_UINT8, {1, 1, 1, 1}, zor_nn_quant());
  // The type is set but min, max and scale are still NaN, which is what makes the record
  // incomplete.
  loose.quantization().type = ZOR_NN_QUANT_TF8;
  zor_nn_tensor_base loose2("l", ZOR_NN_DATA_UINT8, {1, 1, 1, 1}, loose.quantization());
  EXPECT_EQ(ZOR_NN_ERR_INVALID, loose.convert(true, ZOR_NN_CONVERT_W8A8_TO_W16A16));
  EXPECT_EQ(ZOR_NN_DATA_UINT8, loose.data_type());
  EXPECT_EQ(ZOR_NN_OK, loose2.convert(false, ZOR_NN_CONVERT_W8A8_TO_W8A16));
  EXPECT_EQ(ZOR_NN_DATA_UINT16, loose2.data_type());

  auto w = u8({1, 1, 1, 2}, {10, 20});
  EXPECT_EQ(ZOR_NN_OK, w->convert(true, ZOR_NN_CONVERT_W8A8_TO_W16A16));
  EXPECT_EQ(ZOR_NN_DATA_UINT16, w->data_type());
  // Two elements of 2 bytes each: the weight's data is rewritten along with its type.
  EXPECT_EQ(4u, w->storage().size);
  // Activations are already 16-bit on both sides of this mode, so the call succeeds and changes
  // nothing. The same mode with true narrows the tensor, and 10 and 20 survive the trip to 16 bits
  // and back.
  EXPECT_EQ(ZOR_NN_OK, w->convert(false, ZOR_NN_CONVERT_W16A16_TO_W8A16));
  EXPECT_EQ(ZOR_NN_DATA_UINT16, w->data_type());
  EXPECT_EQ(ZOR_NN_OK, w->convert(true, ZOR_NN_CONVERT_W16A16_TO_W8A16));
  EXPECT_EQ(ZOR_NN_DATA_UINT8, w->data_type());
  EXPECT_EQ(2u, w->storage().size);
  EXPECT_EQ(10, w->storage().data[0]);
  EXPECT_EQ(20, w->storage().data[1]);
  for (unsigned int mode : {0u, 5u}) EXPECT_EQ(ZOR_NN_ERR_NOT_SUPPORTED, w->convert(true, mode));
}

TEST(Tensor, RawWidening) {
  auto t = u8({1, 1, 1, 3}, {0x12, 0x34, 0x56});
  // Each byte becomes a 16-bit word with a zero high byte, 12 00 34 00 56 00, without any
  // requantisation.
  EXPECT_EQ(ZOR_NN_OK, t->convert_to_16());
  ASSERT_EQ(6u, t->storage().size);
  EXPECT_EQ(0x34, t->storage().data[2]);
  EXPECT_EQ(0, t->storage().data[3]);
  auto n = u8({1, 1, 1, 3}, {0x12, 0x34, 0x56});
  // The bytes are taken as 16-bit words and the high byte of each is kept: 12 34 gives 34, and the
  // odd 56 is dropped. It is therefore not the inverse of convert_to_16, whose high bytes are 0.
  // The data type stays as it was.
  EXPECT_EQ(ZOR_NN_OK, n->convert_to_8());
  ASSERT_EQ(1u, n->storage().size);
  EXPECT_EQ(0x34, n->storage().data[0]);
  EXPECT_EQ(ZOR_NN_DATA_UINT8, n->data_type());
  zor_nn_tensor_base empty("e", ZOR_NN_DATA_UINT8, {1}, zor_nn_quant());
  zor_nn_quant q;
  // The single | runs all three calls, where || would stop at the first non-zero status.
  EXPECT_EQ(ZOR_NN_ERR_INVALID,
            empty.convert_to_16() | empty.convert_to_8() | empty.requantize_to_16(q));
}

}  // namespace
