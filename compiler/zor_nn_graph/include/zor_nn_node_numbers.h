#ifndef ZOR_NN_NODE_NUMBERS_H
#define ZOR_NN_NODE_NUMBERS_H

#include <cstddef>
#include <cstdint>
#include <vector>

class zor_nn_node_base;

// Dense numbers for a walk's nodes, by pointer: an open-addressed table cut to the graph's node
// count, so that a walk keeps its per-node state in arrays instead of node-based maps. The
// numbers decide no order.
class zor_nn_node_numbers {
 public:
  static constexpr uint32_t NONE = UINT32_MAX;

  explicit zor_nn_node_numbers(size_t nodes) { rehash(nodes); }

  // Forgets every number, with room for `nodes`.
  void reset(size_t nodes) {
    mKeys.clear();
    mValues.clear();
    mCount = 0;
    rehash(nodes);
  }

  uint32_t find(const zor_nn_node_base* n) const {
    for (size_t i = slot(n);; i = (i + 1) & mMask) {
      if (mKeys[i] == n) return mValues[i];
      if (mKeys[i] == nullptr) return NONE;
    }
  }
  // The number of a node, given the next one when the node is new; NONE for no node.
  uint32_t add(const zor_nn_node_base* n) {
    if (n == nullptr) return NONE;
    size_t i = slot(n);
    for (; mKeys[i] != nullptr; i = (i + 1) & mMask) {
      if (mKeys[i] == n) return mValues[i];
    }
    if (2 * (mCount + 1) > mKeys.size()) {
      rehash(mKeys.size());
      return add(n);
    }
    mKeys[i] = n;
    mValues[i] = mCount;
    return mCount++;
  }
  uint32_t size() const { return mCount; }

 private:
  static size_t slot(const zor_nn_node_base* n, size_t mask) {
    const uint64_t h =
        static_cast<uint64_t>(reinterpret_cast<uintptr_t>(n)) * UINT64_C(0x9E3779B97F4A7C15);
    return static_cast<size_t>(h >> 32) & mask;
  }
  size_t slot(const zor_nn_node_base* n) const { return slot(n, mMask); }
  // Room for at least `nodes` at half load; keeps the numbers given.
  void rehash(size_t nodes) {
    size_t size = 16;
    while (size < 2 * nodes + 2) size *= 2;
    std::vector<const zor_nn_node_base*> keys(size, nullptr);
    std::vector<uint32_t> values(size, NONE);
    const size_t mask = size - 1;
    for (size_t k = 0; k < mKeys.size(); ++k) {
      if (mKeys[k] == nullptr) continue;
      size_t i = slot(mKeys[k], mask);
      while (keys[i] != nullptr) i = (i + 1) & mask;
      keys[i] = mKeys[k];
      values[i] = mValues[k];
    }
    mKeys.swap(keys);
    mValues.swap(values);
    mMask = mask;
  }

  std::vector<const zor_nn_node_base*> mKeys;
  std::vector<uint32_t> mValues;
  size_t mMask = 0;
  uint32_t mCount = 0;
};

#endif
