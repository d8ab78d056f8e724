#ifndef SIMPLE_ZOR_NN_MEM_MANAGER_H
#define SIMPLE_ZOR_NN_MEM_MANAGER_H

#include <cstdint>
#include <map>

#include "zor_nn_mem_manager.h"

// First fit by address in 1024-byte granules; free neighbours coalesce. A request of size 0
// answers the offset a request would get but records no block, so a later free of that offset
// releases the block that really starts there.
class simple_zor_nn_mem_manager : public zor_nn_mem_manager {
 public:
  static constexpr uint32_t GRANULE = 1024;
  // Blocks by offset, in ascending order; block offsets are distinct in each list.
  typedef std::map<uint32_t, uint32_t> mem_list;

  simple_zor_nn_mem_manager(unsigned int capacity, unsigned int base);
  ~simple_zor_nn_mem_manager() override;

  unsigned int alloc(unsigned int size, unsigned int& offset) override;
  unsigned int free(unsigned int offset) override;
  unsigned int initialize() override;

  // The first block of at least size bytes, or the end.
  mem_list::iterator find_first(uint64_t size, mem_list& list);
  // The first block at or above the offset, or the end.
  mem_list::iterator find_node(uint32_t offset, mem_list& list);
  unsigned int insert_node(const mem_node& block, mem_list& list);
  // Coalesces the block starting at block.offset with touching neighbours; 0xFFFFFFFF when the
  // list has no block there.
  unsigned int merge(const mem_node& block, mem_list& list);

  const mem_list& free_list() const { return mFree; }
  const mem_list& used_list() const { return mUsed; }

 private:
  mem_list mFree;
  mem_list mUsed;
};

#endif
