#include "simple_zor_nn_mem_manager.h"

#include <iterator>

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
  if (r + GRANULE <= it->second) {
    block.size = static_cast<uint32_t>(r);
    const uint32_t rest = it->second - block.size;
    mFree.erase(it);
    mFree[block.offset + block.size] = rest;
  } else {
    block.size = it->second;
    mFree.erase(it);
  }
  insert_node(block, mUsed);
  const auto last = std::prev(mUsed.end());
  const uint64_t end = uint64_t{last->first} + last->second;
  if (end > mPeakEnd) mPeakEnd = static_cast<uint32_t>(end);
  offset = block.offset;
  return ZOR_NN_OK;
}

unsigned int simple_zor_nn_mem_manager::free(unsigned int offset) {
  auto it = mUsed.find(offset);
  if (it == mUsed.end()) return ZOR_NN_ERR_INVALID;
  mem_node block;
  block.offset = it->first;
  block.size = it->second;
  mUsed.erase(it);
  insert_node(block, mFree);
  return merge(block, mFree);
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
  auto n = std::next(b);
  if (n != list.end() && own_end == n->first) {
    size += n->second;
    list.erase(n);
  }
  list.erase(b);
  list[static_cast<uint32_t>(start)] = static_cast<uint32_t>(size);
  return ZOR_NN_OK;
}
