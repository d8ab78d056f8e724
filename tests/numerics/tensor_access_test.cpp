/*
 * Checks two ways to reach a tensor's elements: an accessor that maps a logical index (N, H, W, C)
 * to an address, and an iterator that walks the storage in order, padding included. Both follow
 * the layout records, listed from the innermost outwards, each with dimension, left pad, extent
 * and padded stride; dimensions are numbered from 0 for N to 3 for C, and one may be split over
 * two records. A tensor has to be accepted by set_tensor first, and an index outside the extents
 * or the storage yields null.
 */
#include <gtest/gtest.h>

#include "../graph/compiler_log_capture.h"
#include "tensor_fixture.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor_accessor.h"
#include "zor_nn_tensor_iterator.h"

namespace {

// Channels are split into 32 neighbours inside a block and two blocks outside the W step, so 40
// channels occupy 64 positions. N has no record.
const zor_nn_data_layout BLOCKED_40 = {{3, 0, 32, 32}, {2, 0, 1, 1}, {3, 0, 2, 2}, {1, 0, 1, 1}};

TEST(TensorAccessor, MapsLogicalIndexThroughTheRecords) {
  // [1, 2, 3, 4] in order C, W, H, N: (0, 1, 2, 3) is 3 + 4 * 2 + 12 * 1.
  tensor_ptr t = make_tensor(ZOR_NN_DATA_UINT8, {1, 2, 3, 4}, dense({1, 2, 3, 4}, {3, 2, 1, 0}));
  zor_nn_tensor_accessor<uint8_t> a;
  ASSERT_EQ(ZOR_NN_OK, a.set_tensor(t.get()));
  uint8_t* start = t->storage().data;
  EXPECT_EQ(start + 23, a.ptr(0, 1, 2, 3));
  // H has extent 2 and N extent 1, so the index just past either one gives null.
  EXPECT_EQ(nullptr, a.ptr(0, 2, 0, 0));
  EXPECT_EQ(nullptr, a.ptr(1, 0, 0, 0));

  // Channel-blocked, C = 40: channel 35 is channel 3 of block 1; the batch index is ignored.
  tensor_ptr b = make_tensor(ZOR_NN_DATA_UINT8, {1, 1, 1, 40}, BLOCKED_40);
  ASSERT_EQ(ZOR_NN_OK, a.set_tensor(b.get()));
  // The inner part is 35 % 32 = 3 and the outer part 35 / 32 = 1, with a step of 32 because W is
  // 1: 3 + 32 = 35.
  EXPECT_EQ(b->storage().data + 35, a.ptr(0, 0, 0, 35));
  EXPECT_EQ(a.ptr(0, 0, 0, 3), a.ptr(5, 0, 0, 3));

  // A left pad of 1 on W shifts the first element by one W step (C = 2).
  tensor_ptr p = make_tensor(ZOR_NN_DATA_UINT8, {1, 1, 2, 2},
                             {{3, 0, 2, 2}, {2, 1, 2, 4}, {1, 0, 1, 1}, {0, 0, 1, 1}});
  ASSERT_EQ(ZOR_NN_OK, a.set_tensor(p.get()));
  EXPECT_EQ(p->storage().data + 2, a.ptr(0, 0, 0, 0));
}

TEST(TensorAccessor, StaysInsideAStorageSmallerThanItsRecords) {
  // The records describe 24 elements but only 10 bytes are there.
  tensor_ptr t =
      make_tensor(ZOR_NN_DATA_UINT8, {1, 2, 3, 4}, dense({1, 2, 3, 4}, {3, 2, 1, 0}), {}, 10);
  zor_nn_tensor_accessor<uint8_t> a;
  ASSERT_EQ(ZOR_NN_OK, a.set_tensor(t.get()));
  // Offset 1 + 4 * 2 = 9 is the last byte present, while 23 is beyond it. Binding succeeded, so
  // the storage limit is applied at each lookup.
  EXPECT_NE(nullptr, a.ptr(0, 0, 2, 1));
  EXPECT_EQ(nullptr, a.ptr(0, 1, 2, 3));
  // Strides whose product exceeds 64 bits still give null, not a wrapped offset.
  tensor_ptr huge = make_tensor(ZOR_NN_DATA_UINT8, {1, 1, 1, 1},
                                {{3, 0, 2, 0xFFFFFFFFu},
                                 {2, 0, 2, 0xFFFFFFFFu},
                                 {1, 0, 2, 0xFFFFFFFFu},
                                 {0, 0, 2, 0xFFFFFFFFu}},
                                {}, 16);
  zor_nn_tensor_accessor<float> f;
  ASSERT_EQ(ZOR_NN_OK, f.set_tensor(huge.get()));
  // Index 1 is within every extent of 2, so the offset has to be what stops it: its largest term
  // is (2^32 - 1)^3, close to 2^96.
  EXPECT_EQ(nullptr, f.ptr(1, 1, 1, 1));
  EXPECT_EQ(nullptr, f.ptr(0, 0, 0, 4));
}

TEST(TensorAccessor, FloatValueAndRefusals) {
  zor_nn_quant q = tf_quant(ZOR_NN_QUANT_TF8, false, 0.5f, -128);
  tensor_ptr t = make_tensor(ZOR_NN_DATA_UINT8, {1, 1, 1, 1}, dense({1, 1, 1, 1}, {3, 2, 1, 0}), q);
  t->storage().data[0] = 200;
  zor_nn_tensor_accessor<uint8_t> a;
  ASSERT_EQ(ZOR_NN_OK, a.set_tensor(t.get()));
  // 0.5 * (200 - 128) = 36.
  EXPECT_FLOAT_EQ(36.0f, a.float_val(0, 0, 0, 0));

  tensor_ptr three = make_tensor(ZOR_NN_DATA_UINT8, {1, 1, 1, 1}, flat({1, 1, 1}));
  zor_nn_tensor_iterator<uint8_t> it;
  const std::string log = compiler_log_of([&] {
    EXPECT_EQ(ZOR_NN_ERR_INVALID, a.set_tensor(three.get()));
    EXPECT_EQ(ZOR_NN_ERR_INVALID, a.set_tensor(nullptr));
    EXPECT_EQ(ZOR_NN_ERR_INVALID, it.set_tensor(three.get()));
  });
  EXPECT_EQ(3, count_of(log, "Invalid tensor or tensor layout."));
  // A refused call also lets go of the tensor accepted earlier, so no address into it is handed
  // out.
  EXPECT_EQ(nullptr, a.ptr(0, 0, 0, 0));

  // The iterator refuses a tensor without data silently, and a zero stride with a message.
  tensor_ptr empty =
      make_tensor(ZOR_NN_DATA_UINT8, {1, 1, 1, 1}, dense({1, 1, 1, 1}, {3, 2, 1, 0}));
  // The tensor owns this buffer, so the pointer must be cleared after the delete or it would be
  // freed a second time.
  delete[] empty->storage().data;
  empty->storage().data = nullptr;
  tensor_ptr zero = make_tensor(ZOR_NN_DATA_UINT8, {1, 1, 1, 1},
                                {{3, 0, 0, 0}, {2, 0, 1, 1}, {1, 0, 1, 1}, {0, 0, 1, 1}}, {}, 4);
  const std::string quiet =
      compiler_log_of([&] { EXPECT_EQ(ZOR_NN_ERR_INVALID, it.set_tensor(empty.get())); });
  EXPECT_EQ("", quiet);
  const std::string loud =
      compiler_log_of([&] { EXPECT_EQ(ZOR_NN_ERR_INVALID, it.set_tensor(zero.get())); });
  EXPECT_EQ(1, count_of(loud, "Invalid tensor or tensor layout."));
  // An iterator made directly over it stays empty instead of dividing by the zero stride.
  zor_nn_tensor_iterator<uint8_t>::iterator direct(zero.get(), 0);
  EXPECT_FALSE(direct.is_valid());
}

TEST(TensorIterator, VisitsEveryStoredPositionAndMarksTheValidOnes) {
  // Two blocks for 40 channels leave 24 positions past the last channel; 32 and 64 channels fill
  // their blocks exactly.
  struct Case {
    int channels;
    int blocks;
    int valid;
  } cases[] = {{40, 2, 40}, {32, 1, 32}, {64, 2, 64}};
  for (const Case& c : cases) {
    const uint32_t B = static_cast<uint32_t>(c.blocks);
    tensor_ptr t = make_tensor(ZOR_NN_DATA_UINT8, {1, 1, 1, c.channels},
                               {{3, 0, 32, 32}, {2, 0, 1, 1}, {3, 0, B, B}, {1, 0, 1, 1}});
    zor_nn_tensor_iterator<uint8_t> it;
    ASSERT_EQ(ZOR_NN_OK, it.set_tensor(t.get()));
    EXPECT_EQ(32u * B, it.count());
    int positions = 0, valid = 0;
    for (auto i = it.begin(); i != it.end(); ++i, ++positions) {
      // Skipping the body still advances the position, because the loop header counts padding as
      // well.
      if (!i.is_valid()) continue;
      ++valid;
      unsigned int idx[4];
      i.get_4d_logical_index(idx);
      // With W, H and N all 1, the channel number equals the storage position, across the block
      // border too.
      EXPECT_EQ(static_cast<unsigned int>(positions), idx[3]);
    }
    EXPECT_EQ(32 * c.blocks, positions) << c.channels;
    EXPECT_EQ(c.valid, valid) << c.channels;
  }
}

TEST(TensorIterator, PaddedLevelIndicesAndEnd) {
  // Two positions of left pad, three values and one position of right pad make up the stride of 6.
  tensor_ptr t = make_tensor(ZOR_NN_DATA_INT16, {1, 1, 1, 3},
                             {{3, 2, 3, 6}, {2, 0, 1, 1}, {1, 0, 1, 1}, {0, 0, 1, 1}});
  zor_nn_tensor_iterator<int16_t> it;
  ASSERT_EQ(ZOR_NN_OK, it.set_tensor(t.get()));
  EXPECT_FALSE(it.no_padding());
  std::vector<bool> valid;
  auto i = it.begin();
  for (int k = 0; k < 6; ++k, ++i) {
    valid.push_back(i.is_valid());
    if (k == 2) {
      unsigned int phys[4];
      i.get_4d_physical_index(phys);
      EXPECT_EQ(0u, phys[0]);
      *i = 7;
    }
  }
  EXPECT_EQ((std::vector<bool>{false, false, true, true, true, false}), valid);
  // The write made at step 2 lands two int16_t elements from the start of the buffer, so the
  // iterator counts the left pad.
  EXPECT_EQ(7, reinterpret_cast<int16_t*>(t->storage().data)[2]);
  EXPECT_TRUE(i == it.end());
  // Incrementing at the end does not move the iterator, so the copy returned still equals it.
  auto before = i++;
  EXPECT_TRUE(before == i);
  EXPECT_TRUE(i == it.end());

  tensor_ptr plain(new zor_nn_tensor_base("p", ZOR_NN_DATA_UINT8, {1, 2, 3, 4}, {}));
  // alloc_tensor lays the dimensions out in the order given and without gaps, unlike the padded
  // record above.
  ASSERT_EQ(ZOR_NN_OK, zor_nn_helper::alloc_tensor(
                           *plain, {ZOR_NN_DIM_C, ZOR_NN_DIM_W, ZOR_NN_DIM_H, ZOR_NN_DIM_N}));
  zor_nn_tensor_iterator<uint8_t> plain_it;
  ASSERT_EQ(ZOR_NN_OK, plain_it.set_tensor(plain.get()));
  EXPECT_TRUE(plain_it.no_padding());
}

}  // namespace
