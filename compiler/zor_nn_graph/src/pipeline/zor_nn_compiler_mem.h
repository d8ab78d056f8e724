#ifndef ZOR_NN_COMPILER_MEM_H
#define ZOR_NN_COMPILER_MEM_H

#include <cstdint>
#include <unordered_map>

#include "zor_nn_compiler_stage.h"

class zor_nn_graph_traverser_base;
class zor_nn_mem_manager;
class zor_nn_node_base;
class zor_nn_target_base;

// "memory planning": lays the targets' static data end to end in the network buffer, places
// their dynamic data in the intermediate buffer so that a block is reused once every consumer
// of its tensor is planned, allocates both buffers (binary items ZOR_NN_BUFFER_NETWORK and
// ZOR_NN_BUFFER_INTERMEDIATE), hands every target its offsets and base addresses and zeroes the
// network buffer's bytes that the data conversion will not write.
class zor_nn_compiler_mem : public zor_nn_compiler_stage {
 public:
  explicit zor_nn_compiler_mem(zor_nn_compiler_internal& compiler);
  ~zor_nn_compiler_mem() override;

  unsigned int cleanup() override;
  unsigned int compile(zor_nn_graph_base& graph) override;

  unsigned int calculate_node_mem_size(zor_nn_node_base* node, zor_nn_target_base* target);
  // Allocates both buffers; neither is written here.
  unsigned int allocate_mem(unsigned char*& network_address, unsigned char*& intermediate_address,
                            unsigned int& intermediate_offset);
  unsigned int assign_node_mem(zor_nn_node_base* node, zor_nn_target_base* target,
                               unsigned char* network_address, unsigned char* intermediate_address,
                               unsigned int intermediate_offset);

 private:
  // How a planned node's output lives in the intermediate buffer.
  struct plan {
    // Children not yet planned; -1 for an output without a block to release.
    int32_t consumers = -1;
    // A node placed inside another's block holds one count on that owner instead.
    zor_nn_node_base* owner = nullptr;
    // A block of size 0 is never recorded by the offset allocator, so it is never released.
    bool sized = false;
  };

  unsigned int allocate_block(uint64_t size, unsigned int& offset);
  unsigned int add_static(unsigned int size);
  unsigned int release_parents(zor_nn_node_base& node);
  unsigned int release(zor_nn_node_base* node);
  bool keeps_block(zor_nn_node_base* node) const;
  // Zeroes the bytes of the network buffer that data conversion will not write (alignment gaps,
  // the page's tail, any layout with padding), so that each byte is written once and none is
  // left as the allocator's memory held it. Runs before the data workers start; `placed` false
  // zeroes all.
  void zero_unwritten(zor_nn_graph_traverser_base& order, unsigned char* network_address,
                      bool placed);

  uint64_t mNetworkSize = 0;
  // The network buffer's size, static data and (with a base address) the intermediate area.
  uint64_t mNetworkBufferSize = 0;
  uint32_t mIntermediateSize = 0;
  zor_nn_mem_manager* mAllocator = nullptr;
  std::unordered_map<zor_nn_node_base*, plan> mPlans;
  // The first input of an element-wise node, which owns the block of all its inputs.
  std::unordered_map<zor_nn_node_base*, zor_nn_node_base*> mSharedOwners;
};

#endif
