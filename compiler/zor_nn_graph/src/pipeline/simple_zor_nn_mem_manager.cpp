/*
 * Hands out address ranges from one contiguous region and takes them back, purely as bookkeeping
 * on offsets and sizes. Two maps keyed by offset hold the free and the used blocks; alloc moves a
 * block or its front part from free to used, and free moves it back and joins it with touching
 * neighbours. initialize must run first, since the free list starts empty and alloc fails on an
 * empty list.
 */
#include "simple_zor_nn_mem_manager.h"

#include <iterator>
#include <utility>

#include "zor_nn_status.h"

simple_zor_nn_mem_manager::simple_zor_nn_mem_manager(unsigned int capacity, unsigned int base)
    : zor_nn_mem_manager(capacity, base) {}

simple_zor_nn_mem_manager::~simple_zor_nn_mem_manager() {
  mFree.clear();
  mUsed.clear();
}

unsigned int simple_zor_nn_mem_manager::initialize() {
  // The range ends at 2^32: offsets are 32-bit.
  const uint64_t room = 0x100000000ull - mBase;
  // One byte is given up at the top so that the end itself fits 32 bits: base 0xFFFFF000 with
  // capacity 0x2000 gets size 0xFFF and ends at 0xFFFFFFFF.
  const uint32_t size = mCapacity < room ? mCapacity : static_cast<uint32_t>(room - 1);
  mem_node whole;
  whole.offset = mBase;
  whole.size = size;
  return insert_node(whole, mFree);
}

simple_zor_nn_mem_manager::mem_list::iterator simple_zor_nn_mem_manager::find_first(
    uint64_t size, mem_list& list) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->second >= size) return it;
  }
  return list.end();
}

simple_zor_nn_mem_manager::mem_list::iterator simple_zor_nn_mem_manager::find_node(uint32_t offset,
                                                                                   mem_list& list) {
  return list.lower_bound(offset);
}

// Overwrites the size of a block already recorded at this offset and joins nothing; that is
// merge's part.
unsigned int simple_zor_nn_mem_manager::insert_node(const mem_node& block, mem_list& list) {
  list[block.offset] = block.size;
  return ZOR_NN_OK;
}

unsigned int simple_zor_nn_mem_manager::alloc(unsigned int size, unsigned int& offset) {
  // In 64 bits: a size near 2^32 must not round to 0.
  const uint64_t r = (uint64_t{size} + GRANULE - 1) & ~uint64_t{GRANULE - 1};
  auto it = find_first(r, mFree);
  if (it == mFree.end()) return ZOR_NN_ERR_ALLOC;
  if (r == 0) {
    offset = it->first;
    return ZOR_NN_OK;
  }
  mem_node block;
  block.offset = it->first;
  // Split only when at least one granule remains. From a free block of 3000, a request of 1000
  // takes 1024 and leaves 1976; the next such request gets all 1976.
  if (r + GRANULE <= it->second) {
    block.size = static_cast<uint32_t>(r);
    const uint32_t rest = it->second - block.size;
    // The used record first, the one step that allocates; the free block's node then moves past
    // the block it gave.
    insert_node(block, mUsed);
    // Taken while the block is still in the map; the shrunken block will sort just before this
    // neighbour.
    const auto hint = std::next(it);
    mem_list::node_type node = mFree.extract(it);
    node.key() = block.offset + block.size;
    node.mapped() = rest;
    mFree.insert(hint, std::move(node));
  } else {
    // The whole free block's node becomes the used record.
    block.size = it->second;
    const auto placed = mUsed.insert(mFree.extract(it));
    if (!placed.inserted) placed.position->second = block.size;
  }
  // Used blocks do not overlap, so the one with the highest offset also has the highest end.
  const auto last = std::prev(mUsed.end());
  const uint64_t end = uint64_t{last->first} + last->second;
  if (end > mPeakEnd) mPeakEnd = static_cast<uint32_t>(end);
  offset = block.offset;
  return ZOR_NN_OK;
}

unsigned int simple_zor_nn_mem_manager::free(unsigned int offset) {
  auto it = mUsed.find(offset);
  if (it == mUsed.end()) return ZOR_NN_ERR_INVALID;
  // As insert_node and merge would leave the free list, without making or freeing a list node
  // but for a neighbour taken in.
  mem_list::node_type block = mUsed.extract(it);
  const uint64_t start = block.key();
  const uint64_t end = start + block.mapped();
  auto next = mFree.lower_bound(block.key());
  if (next != mFree.end() && next->first == start) next = mFree.erase(next);  // replaced
  const bool with_next = next != mFree.end() && end == next->first;
  // With 0 to 1024 and 2048 to 3072 free, releasing 1024 to 2048 grows the left block to size 3072
  // and erases the right one.
  if (next != mFree.begin()) {
    const auto prev = std::prev(next);
    if (uint64_t{prev->first} + prev->second == start) {
      uint64_t size = prev->second + (end - start);
      if (with_next) {
        size += next->second;
        mFree.erase(next);
      }
      prev->second = static_cast<uint32_t>(size);
      return ZOR_NN_OK;
    }
  }
  if (with_next) {
    block.mapped() = static_cast<uint32_t>((end - start) + next->second);
    next = mFree.erase(next);
  }
  mFree.insert(next, std::move(block));
  return ZOR_NN_OK;
}

unsigned int simple_zor_nn_mem_manager::merge(const mem_node& block, mem_list& list) {
  auto b = list.find(block.offset);
  if (b == list.end()) return 0xFFFFFFFFu;
  uint64_t start = b->first;
  uint64_t size = b->second;
  const uint64_t own_end = uint64_t{b->first} + b->second;
  if (b != list.begin()) {
    auto p = std::prev(b);
    if (uint64_t{p->first} + p->second == b->first) {
      start = p->first;
      size += p->second;
      list.erase(p);
    }
  }
  // The block must still be in the list here, because its successor is found from it.
  auto n = std::next(b);
  if (n != list.end() && own_end == n->first) {
    size += n->second;
    list.erase(n);
  }
  list.erase(b);
  list[static_cast<uint32_t>(start)] = static_cast<uint32_t>(size);
  return ZOR_NN_OK;
}
