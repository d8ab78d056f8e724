/*
 * Exercises the helper functions that allocate, copy, save and restore tensors and graphs, along
 * with rounding and op classification. The tests build a tensor directly or through the fixture,
 * call one helper, then check the returned status or pointer and the storage records, size and
 * bytes left behind. Each test creates its own objects, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "tensor_fixture.h"
#include "zor_nn_factory.h"
#include "zor_nn_graph.h"
#include "zor_nn_status.h"
#include "zor_nn_tensor_util.h"

namespace {

TEST(TensorHelper, AllocTensorRecordsAndSizes) {
  // The second order names channels twice, which splits 40 channels into blocks of 32: two blocks
  // are needed, so 32 * 5 * 2 * 4 = 1280 bytes are reserved for 800 elements.
  struct Case {
    zor_nn_tensor_layout order;
    zor_nn_data_layout want;
    uint32_t bytes;
  } cases[] = {
      {{ZOR_NN_DIM_C, ZOR_NN_DIM_W, ZOR_NN_DIM_H, ZOR_NN_DIM_N},
       {{3, 0, 40, 40}, {2, 0, 5, 5}, {1, 0, 4, 4}, {0, 0, 1, 1}},
       800},
      {{ZOR_NN_DIM_C, ZOR_NN_DIM_W, ZOR_NN_DIM_C, ZOR_NN_DIM_H},
       {{3, 0, 32, 32}, {2, 0, 5, 5}, {3, 0, 2, 2}, {1, 0, 4, 4}},
       1280},
  };
  for (const Case& c : cases) {
    zor_nn_tensor_base t("t", ZOR_NN_DATA_UINT8, {1, 4, 5, 40}, {});
    ASSERT_EQ(ZOR_NN_OK, zor_nn_helper::alloc_tensor(t, c.order));
    ASSERT_EQ(c.bytes, t.storage().size);
    ASSERT_EQ(c.want.size(), t.storage().layout.size());
    for (size_t k = 0; k < c.want.size(); ++k) {
      EXPECT_EQ(0, std::memcmp(&c.want[k], &t.storage().layout[k], sizeof(c.want[k])));
    }
    // Reads the full storage, so padding in the blocked case must be zero too.
    EXPECT_EQ(std::vector<uint8_t>(c.bytes, 0), read<uint8_t>(t));
  }
  // Borrowed data is never released or replaced.
  uint8_t borrowed[4] = {1, 2, 3, 4};
  zor_nn_tensor_base b("b", ZOR_NN_DATA_UINT8, {1, 1, 1, 4}, {});
  b.storage().data = borrowed;
  b.storage().size = 4;
  EXPECT_EQ(ZOR_NN_ERR_INVALID, zor_nn_helper::alloc_tensor(b, {ZOR_NN_DIM_C}));
  EXPECT_EQ(borrowed, b.storage().data);
  // Detaches the stack array so the tensor holds no pointer to it when destroyed.
  b.storage().data = nullptr;
}

TEST(TensorHelper, CopyTensorConvertsOrCopies) {
  tensor_ptr f = make_tensor(ZOR_NN_DATA_FLOAT32, {1, 1, 1, 3}, dense({1, 1, 1, 3}, {3, 2, 1, 0}));
  fill<float>(*f, {0.0f, 1.0f, 2.0f});
  std::unique_ptr<zor_nn_tensor> same(zor_nn_helper::copy_tensor(*f, ZOR_NN_DATA_FLOAT32));
  ASSERT_NE(nullptr, same);
  EXPECT_EQ(read<float>(*f), read<float>(*same));
  // Float to uint8 goes through quantization, so the copy must carry a quantization record.
  std::unique_ptr<zor_nn_tensor> q(zor_nn_helper::copy_tensor(*f, ZOR_NN_DATA_UINT8));
  ASSERT_NE(nullptr, q);
  EXPECT_EQ(ZOR_NN_QUANT_TF8, q->quantization().type);
  // A padded source differs in size from a fresh allocation: no copy.
  tensor_ptr padded = make_tensor(ZOR_NN_DATA_FLOAT32, {1, 1, 1, 3},
                                  {{3, 1, 3, 4}, {2, 0, 1, 1}, {1, 0, 1, 1}, {0, 0, 1, 1}});
  // The stride of 4 makes 16 bytes, against 12 for three packed floats.
  EXPECT_EQ(nullptr, zor_nn_helper::copy_tensor(*padded, ZOR_NN_DATA_FLOAT32));

  // Rounds up to a multiple of k; exact multiples and zero stay unchanged.
  EXPECT_EQ(8, zor_nn_helper::ge_num_divisible_by_k(5, 4));
  EXPECT_EQ(8, zor_nn_helper::ge_num_divisible_by_k(8, 4));
  EXPECT_EQ(0, zor_nn_helper::ge_num_divisible_by_k(0, 4));
  EXPECT_TRUE(zor_nn_helper::is_cubic_activation_op(ZOR_NN_OP_HSWISH));
  EXPECT_FALSE(zor_nn_helper::is_cubic_activation_op(ZOR_NN_OP_RELU));
  EXPECT_TRUE(zor_nn_helper::is_activation_op(ZOR_NN_OP_LEAKYRELU));
  EXPECT_FALSE(zor_nn_helper::is_convolution_family(ZOR_NN_OP_AVGPOOL));
}

TEST(TensorHelper, SaveToAMissingDirectoryFails) {
  std::unique_ptr<zor_nn_graph> g(zor_nn_factory::get()->create_graph("g"));
  ASSERT_NE(nullptr, g);
  EXPECT_FALSE(zor_nn_helper::save(*g, "/nonexistent-dir/x/model.zor"));
  EXPECT_FALSE(zor_nn_helper::restore(*g, "/nonexistent-dir/x/model.zor"));
}

}  // namespace
