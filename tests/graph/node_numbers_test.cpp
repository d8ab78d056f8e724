#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "zor_nn_node_numbers.h"

namespace {

typedef zor_nn_dense_numbers<uint32_t> id_numbers;

// Keys in the order they are added: 0 (the key a free slot holds), neighbours, far ids, and
// ids that differ only in high bits.
std::vector<uint32_t> keys(size_t n) {
  std::vector<uint32_t> k;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t v = static_cast<uint32_t>(i);
    k.push_back(i % 3 == 0 ? v : i % 3 == 1 ? (v << 20) : UINT32_MAX - v);
  }
  return k;
}

struct numbers_case {
  size_t expected;  // the count the table is cut to
  size_t added;     // keys added, up to many times the expected count
};

void PrintTo(const numbers_case& c, std::ostream* os) {
  *os << "cut to " << c.expected << ", " << c.added << " added";
}

class DenseNumbers : public ::testing::TestWithParam<numbers_case> {};

TEST_P(DenseNumbers, NumbersFollowTheOrderOfAddingAndSurviveGrowth) {
  const numbers_case c = GetParam();
  const std::vector<uint32_t> k = keys(c.added);
  id_numbers numbers(c.expected);
  for (size_t i = 0; i < k.size(); ++i) {
    EXPECT_EQ(numbers.find(k[i]), id_numbers::NONE) << i;
    EXPECT_EQ(numbers.add(k[i]), i);
  }
  for (size_t i = 0; i < k.size(); ++i) {
    EXPECT_EQ(numbers.find(k[i]), i) << i;
    EXPECT_EQ(numbers.add(k[i]), i) << i;  // a key added again keeps its number
  }
  EXPECT_EQ(numbers.find(12345678u), id_numbers::NONE);

  numbers.reset(c.expected);
  for (uint32_t key : k) EXPECT_EQ(numbers.find(key), id_numbers::NONE);
  EXPECT_EQ(numbers.add(k.empty() ? 7u : k.back()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Counts, DenseNumbers,
                         ::testing::Values(numbers_case{0, 0}, numbers_case{0, 1},
                                           numbers_case{4, 4}, numbers_case{1, 100},
                                           numbers_case{100, 3000}, numbers_case{3000, 3000}));

TEST(DenseNodeNumbers, NodesAreNumberedByAddress) {
  // Never dereferenced: the table only compares and hashes the addresses.
  std::vector<char> storage(64);
  zor_nn_node_numbers numbers(2);
  std::vector<const zor_nn_node_base*> nodes;
  for (size_t i = 0; i < storage.size(); ++i) {
    nodes.push_back(reinterpret_cast<const zor_nn_node_base*>(&storage[i]));
  }
  for (size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(numbers.add(nodes[i]), i);
  for (size_t i = nodes.size(); i-- > 0;) EXPECT_EQ(numbers.find(nodes[i]), i);
  EXPECT_EQ(numbers.find(nullptr), zor_nn_node_numbers::NONE);
}

}  // namespace
