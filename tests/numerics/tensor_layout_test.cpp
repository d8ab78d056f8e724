/*
 * Checks how an ordered list of storage records describes a tensor in memory. One part maps layout
 * types to dimension orders and back; the other turns an accelerator's layout descriptor into
 * records and a byte size. Records run from innermost to outermost, and a local addressing
 * function recomputes element positions from them, so the channel-blocked result is compared with
 * an explicit formula. Refused descriptors must leave the tensor's earlier records and size in
 * place.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "npu_data_layout_descriptor.h"
#include "zor_nn_status.h"
#include "zor_nn_target_base.h"
#include "zor_nn_tensor_base.h"
#include "zor_nn_tensor_util.h"

namespace {

zor_nn_tensor_base tensor(zor_nn_data_type dt, const zor_nn_tensor_shape& shape) {
  return zor_nn_tensor_base("t", dt, shape, zor_nn_quant());
}

// Appends the levels innermost first, using num_dims as the write position. It does no bounds
// check, so the list must fit the dims array.
npu_data_layout_descriptor descriptor(std::initializer_list<npu_data_layout_dim> dims) {
  npu_data_layout_descriptor d;
  for (const npu_data_layout_dim& dim : dims) d.dims[d.num_dims++] = dim;
  return d;
}

// Element index of (n, h, w, c) by the addressing rule: each record's step is the product of
// the strides inside it; a dimension split over several records takes its position from each.
uint64_t element_index(const zor_nn_data_layout& layout, const int idx[4]) {
  uint64_t step = 1, at = 0;
  bool channel_seen = false;
  for (const zor_nn_layout_per_dim& r : layout) {
    uint64_t x = 0;
    // Channel 37 in blocks of 32 gives 37 % 32 = 5 in the inner record and 37 / 32 = 1 in the
    // outer one. The division reads layout[0], so a split channel must have its inner record
    // first.
    if (r.dim_index == ZOR_NN_DIM_C) {
      // The inner channel record holds c mod its size, the outer one c divided by it.
      x = channel_seen ? idx[3] / layout[0].valid_size : idx[3] % r.valid_size;
      channel_seen = true;
    } else if (r.dim_index < 4) {
      // Records of no real dimension keep position 0, which also keeps the index inside idx.
      x = idx[r.dim_index];
    }
    at += (r.left_pad + x) * step;
    // Advances only after the position is added, and by stride rather than valid size, so padding
    // inside a record moves every record outside it.
    step *= r.stride;
  }
  return at;
}

TEST(TensorLayout, TypesAndOrders) {
  for (unsigned int type = 0; type < 6; ++type) {
    SCOPED_TRACE(type);
    const zor_nn_tensor_layout order =
        zor_nn_tensor_util::get_tensor_layout(static_cast<zor_nn_tensor_layout_type>(type));
    ASSERT_EQ(4u, order.size());
    zor_nn_tensor_base t = tensor(ZOR_NN_DATA_UINT8, {1, 2, 3, 4});
    // All sizes are 1 although the shape is not, so the type has to be recognised from the order
    // of dimensions alone.
    for (zor_nn_tensor_shape_dim d : order) t.storage().layout.push_back({d, 0, 1, 1});
    // Type 3 is an order, not a recognised layout type.
    EXPECT_EQ(type == 3 ? ZOR_NN_LAYOUT_NONE : type, zor_nn_tensor_util::get_layout_type(t));
  }
  EXPECT_EQ((zor_nn_tensor_layout{ZOR_NN_DIM_C, ZOR_NN_DIM_W, ZOR_NN_DIM_C, ZOR_NN_DIM_H}),
            zor_nn_tensor_util::get_tensor_layout(ZOR_NN_LAYOUT_CHANNEL_BLOCKED));
  // Values just past the last type and at the top of the range give an empty order.
  for (uint32_t bad : {6u, 7u, 0xFFFFFFFFu}) {
    EXPECT_TRUE(
        zor_nn_tensor_util::get_tensor_layout(static_cast<zor_nn_tensor_layout_type>(bad)).empty());
  }
  zor_nn_tensor_base none = tensor(ZOR_NN_DATA_UINT8, {1, 2, 3, 4});
  EXPECT_EQ(ZOR_NN_LAYOUT_NONE, zor_nn_tensor_util::get_layout_type(none));
  // Three records without the batch dimension match no type, even though the order is otherwise a
  // known one.
  none.storage().layout = {{3, 0, 1, 1}, {2, 0, 1, 1}, {1, 0, 1, 1}};
  EXPECT_EQ(ZOR_NN_LAYOUT_NONE, zor_nn_tensor_util::get_layout_type(none));
}

TEST(TensorLayout, ChannelBlockedStorageFromAnAcceleratorLayout) {
  // [1, 2, 3, 40] blocked by 32: channel%32, x, channel/32, y.
  zor_nn_tensor_base t = tensor(ZOR_NN_DATA_UINT8, {1, 2, 3, 40});
  npu_data_layout_descriptor d = descriptor({{NPU_LAYOUT_DIM_CHANNEL, 32, 0, 0},
                                             {NPU_LAYOUT_DIM_X, 3, 0, 0},
                                             {NPU_LAYOUT_DIM_CHANNEL, 2, 0, 0},
                                             {NPU_LAYOUT_DIM_Y, 2, 0, 0}});
  ASSERT_EQ(ZOR_NN_OK, zor_nn_target_base::setup_tensor_storage(&t, d));
  EXPECT_EQ(ZOR_NN_LAYOUT_CHANNEL_BLOCKED, zor_nn_tensor_util::get_layout_type(t));
  // 384 bytes for 240 elements: the second channel block holds 8 channels but occupies 32.
  EXPECT_EQ(2u * 2 * 3 * 32, t.storage().size);
  for (int h = 0; h < 2; ++h) {
    for (int w = 0; w < 3; ++w) {
      for (int c = 0; c < 40; ++c) {
        const int idx[4] = {0, h, w, c};
        // For h = 1, w = 2, c = 37 the index is 5 + 64 + 96 + 192 = 357. The steps 32, 96 and 192
        // are the running products of the strides 32, 3 and 2.
        ASSERT_EQ(static_cast<uint64_t>((c % 32) + 32 * w + 96 * (c / 32) + 192 * h),
                  element_index(t.storage().layout, idx))
            << h << "," << w << "," << c;
      }
    }
  }
}

TEST(TensorLayout, StorageSetUpRecordsPadsAndSize) {
  zor_nn_tensor_base t = tensor(ZOR_NN_DATA_INT16, {1, 4, 5, 8});
  // A stale record put here first shows that set-up replaces the list rather than appending to it.
  t.storage().layout = {{0, 0, 9, 9}};
  // Each level gives a size, then left and right padding. The stride is their sum: 8 + 0 + 8 = 16
  // for channels and 1 + 5 + 2 = 8 for x.
  npu_data_layout_descriptor d = descriptor({{NPU_LAYOUT_DIM_CHANNEL, 8, 0, 8},
                                             {NPU_LAYOUT_DIM_X, 5, 1, 2},
                                             {NPU_LAYOUT_DIM_NONE, 7, 0, 0},
                                             {NPU_LAYOUT_DIM_Y, 4, 0, 0}});
  d.header_size = 64;
  d.meta_size = 32;
  ASSERT_EQ(ZOR_NN_OK, zor_nn_target_base::setup_tensor_storage(&t, d));
  const zor_nn_data_layout& l = t.storage().layout;
  ASSERT_EQ(4u, l.size());
  EXPECT_EQ(3u, l[0].dim_index);
  EXPECT_EQ(16u, l[0].stride);
  EXPECT_EQ(2u, l[1].dim_index);
  EXPECT_EQ(1u, l[1].left_pad);
  EXPECT_EQ(5u, l[1].valid_size);
  EXPECT_EQ(8u, l[1].stride);
  EXPECT_EQ(4u, l[2].dim_index);  // a level of no dimension
  EXPECT_EQ(1u, l[3].dim_index);
  // 2 bytes x 16 x 8 x 4 (the kind-0 level does not count), plus header and meta.
  EXPECT_EQ(2u * 16 * 8 * 4 + 96, t.storage().size);
  // The order is read back from the records, so the level of no dimension keeps its place.
  EXPECT_EQ((zor_nn_tensor_layout{ZOR_NN_DIM_C, ZOR_NN_DIM_W, ZOR_NN_DIM_NONE, ZOR_NN_DIM_H}),
            t.layout());
}

TEST(TensorLayout, StorageSetUpRefusesAndKeepsTheTensor) {
  // This descriptor is acceptable, so the two refusals below come from the tensor argument: null,
  // then an invalid data type.
  npu_data_layout_descriptor ok = descriptor({{NPU_LAYOUT_DIM_X, 4, 0, 0}});
  EXPECT_EQ(ZOR_NN_ERR_INVALID, zor_nn_target_base::setup_tensor_storage(nullptr, ok));
  zor_nn_tensor_base invalid = tensor(ZOR_NN_DATA_INVALID, {1});
  EXPECT_EQ(ZOR_NN_ERR_INVALID, zor_nn_target_base::setup_tensor_storage(&invalid, ok));

  npu_data_layout_descriptor too_many;
  too_many.num_dims = 13;
  npu_data_layout_descriptor negative;
  negative.num_dims = -1;
  // Extents and sizes are computed in 64 bits; what does not fit the 32-bit storage is refused.
  npu_data_layout_descriptor wide_extent = descriptor({{NPU_LAYOUT_DIM_X, 0xFFFFFFFFu, 1, 0}});
  npu_data_layout_descriptor wide_size =
      descriptor({{NPU_LAYOUT_DIM_X, 65536, 0, 0}, {NPU_LAYOUT_DIM_Y, 65536, 0, 0}});
  for (npu_data_layout_descriptor* d : {&too_many, &negative, &wide_extent, &wide_size}) {
    zor_nn_tensor_base t = tensor(ZOR_NN_DATA_UINT8, {1, 1, 1, 1});
    // Seeded with known storage so that a partial write before the refusal would show.
    t.storage().layout = {{3, 0, 1, 1}};
    t.storage().size = 1;
    EXPECT_EQ(ZOR_NN_ERR_INVALID, zor_nn_target_base::setup_tensor_storage(&t, *d));
    EXPECT_EQ(1u, t.storage().layout.size());
    EXPECT_EQ(1u, t.storage().size);
  }
}

}  // namespace
