/*
 * Exercises a growable list of number pairs: vector_pairs_init sets it up, vector_pairs_pushback
 * appends and returns the new index, and the getters read one half of a pair by index.
 * vector_pairs_free releases the arrays and leaves an empty list that can be filled again.
 */
#include <gtest/gtest.h>

#include "npu_vector_pairs.h"

namespace {

TEST(VectorPairs, GrowsPastInitialCapacityAndKeepsOrder) {
  vector_pairs_t v;
  ASSERT_EQ(0u, vector_pairs_init(&v));
  EXPECT_EQ(32u, v.capacity);
  // The 33rd pair no longer fits the first 32 places, so the capacity doubles while the stored
  // pairs stay in order.
  for (uint32_t i = 0; i < 33; ++i) EXPECT_EQ(i, vector_pairs_pushback(&v, i * 3, 1000 + i));
  EXPECT_EQ(64u, v.capacity);
  ASSERT_EQ(33u, vector_pairs_elem(&v));
  for (int32_t i = 0; i < 33; ++i) {
    EXPECT_EQ(static_cast<uint32_t>(i) * 3, vector_pairs_get_first(&v, i));
    EXPECT_EQ(1000u + i, vector_pairs_get_second(&v, i));
  }
  EXPECT_EQ(0u, vector_pairs_free(&v));
  EXPECT_EQ(0u, v.capacity);
  EXPECT_EQ(0u, vector_pairs_elem(&v));
  EXPECT_EQ(nullptr, v.first);
}

TEST(VectorPairs, ReadsOutsideTheCountYieldZero) {
  vector_pairs_t v;
  ASSERT_EQ(0u, vector_pairs_init(&v));
  EXPECT_EQ(0u, vector_pairs_get_first(&v, 0));  // empty
  vector_pairs_pushback(&v, 7, 8);
  // These are a negative index, the first one past the count and one past the capacity. A stored
  // zero looks the same to the caller, so the count is what tells them apart.
  for (int32_t index : {-1, 1, 100}) {
    EXPECT_EQ(0u, vector_pairs_get_first(&v, index)) << index;
    EXPECT_EQ(0u, vector_pairs_get_second(&v, index)) << index;
  }
  EXPECT_EQ(0u, vector_pairs_elem(nullptr));
  EXPECT_EQ(0u, vector_pairs_get_first(nullptr, 0));
  vector_pairs_free(&v);
}

// A freed container grows again from nothing instead of writing through null arrays.
TEST(VectorPairs, FreedContainerStillAppends) {
  vector_pairs_t v;
  ASSERT_EQ(0u, vector_pairs_init(&v));
  vector_pairs_free(&v);
  // Here 0 is the index of the new pair.
  EXPECT_EQ(0u, vector_pairs_pushback(&v, 5, 6));
  EXPECT_EQ(5u, vector_pairs_get_first(&v, 0));
  vector_pairs_free(&v);
}

}  // namespace
