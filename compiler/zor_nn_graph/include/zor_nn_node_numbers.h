#ifndef ZOR_NN_NODE_NUMBERS_H
#define ZOR_NN_NODE_NUMBERS_H

#include <cstddef>
#include <cstdint>
#include <vector>

class zor_nn_node_base;

// Dense numbers 0, 1, ... for the keys a walk meets (node pointers, ids), in the order they are
// added: an open-addressed table cut to the expected count, so that a walk keeps its per-key
// state in arrays instead of node-based maps. The numbers decide no order.
template <typename Key>
class zor_nn_dense_numbers {
 public:
  static constexpr uint32_t NONE = UINT32_MAX;

  explicit zor_nn_dense_numbers(size_t count) { rehash(count); }

  // Forgets every number, with room for `count`.
  void reset(size_t count) {
    mSlots.clear();
    mCount = 0;
    rehash(count);
  }
  // Forgets every number and keeps the room; allocates nothing, so it may run where nothing may
  // throw.
  void clear() {
    for (entry& e : mSlots) e.number = NONE;
    mCount = 0;
  }

  uint32_t find(Key key) const {
    for (size_t i = slot(key, mMask);; i = (i + 1) & mMask) {
      const entry& e = mSlots[i];
      if (e.number == NONE || e.key == key) return e.number;
    }
  }
  // The key's number, given the next one when the key is new.
  uint32_t add(Key key) {
    size_t i = slot(key, mMask);
    for (; mSlots[i].number != NONE; i = (i + 1) & mMask) {
      if (mSlots[i].key == key) return mSlots[i].number;
    }
    if (2 * (size_t{mCount} + 1) > mSlots.size()) {
      rehash(mSlots.size());
      return add(key);
    }
    mSlots[i] = entry{key, mCount};
    return mCount++;
  }

 private:
  static uint64_t bits(const zor_nn_node_base* key) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key));
  }
  static uint64_t bits(uint32_t key) { return key; }
  static size_t slot(Key key, size_t mask) {
    return static_cast<size_t>((bits(key) * UINT64_C(0x9E3779B97F4A7C15)) >> 32) & mask;
  }
  // Room for at least `count` at half load; keeps the numbers given.
  void rehash(size_t count) {
    size_t size = 16;
    while (size < 2 * count + 2) size *= 2;
    std::vector<entry> slots(size, entry{Key(), NONE});
    const size_t mask = size - 1;
    for (const entry& e : mSlots) {
      if (e.number == NONE) continue;
      size_t i = slot(e.key, mask);
      while (slots[i].number != NONE) i = (i + 1) & mask;
      slots[i] = e;
    }
    mSlots.swap(slots);
    mMask = mask;
  }

  struct entry {
    Key key;
    uint32_t number;  // NONE in a free slot
  };
  std::vector<entry> mSlots;
  size_t mMask = 0;
  uint32_t mCount = 0;
};

typedef zor_nn_dense_numbers<const zor_nn_node_base*> zor_nn_node_numbers;

#endif
