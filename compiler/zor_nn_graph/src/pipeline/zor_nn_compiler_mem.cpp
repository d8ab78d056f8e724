/*
 * Plans where each node's data lives, then allocates the buffers and hands out the addresses. A
 * first pass over the node order gives each target a static offset, by appending to mNetworkSize,
 * and a dynamic offset from a block manager that reuses blocks once their consumers have been
 * planned. allocate_mem() then turns the static total and the manager's peak into real buffers,
 * and a second pass passes their addresses to the targets. Last, the network bytes that data
 * conversion is not expected to write are zeroed. mPlans counts the consumers still to come for
 * each block, and mSharedOwners remembers which node made the block shared by an elementwise op's
 * inputs.
 */
#include "zor_nn_compiler_mem.h"

#include <cstring>
#include <new>
#include <utility>

#include "simple_zor_nn_mem_manager.h"
#include "zor_nn_allocator.h"
#include "zor_nn_buffer.h"
#include "zor_nn_compiler_internal.h"
#include "zor_nn_graph_traverser_base.h"
#include "zor_nn_logging.h"
#include "zor_nn_node_base.h"
#include "zor_nn_status.h"
#include "zor_nn_target_base.h"
#include "zor_nn_target_elementwise_op.h"
#include "zor_nn_tensor.h"

namespace {

constexpr uint64_t PAGE = 4096;
// Offsets and sizes are handed over as 32-bit values, so sums are formed in 64 bits and compared
// with this before they are narrowed.
constexpr uint64_t U32_LIMIT = 0xFFFFFFFFull;

// Rounds up to a whole page: 0 stays 0, 1 and 4096 give 4096, 4097 gives 8192.
uint64_t round_page(uint64_t v) { return (v + PAGE - 1) / PAGE * PAGE; }

// An input that nobody reads gets neither an offset nor an address; both passes must leave out the
// same nodes.
bool skipped(zor_nn_node_base* node) {
  return node->type() == ZOR_NN_NODE_INPUT && node->children().empty();
}

// Where the elements of a dense tensor placed in the network buffer lie, as offsets into it;
// false for a tensor that is not there, not dense or whose elements leave its storage or pass
// `limit` (its conversion is then not relied on to write them).
bool element_span(const zor_nn_tensor& tensor, const unsigned char* buffer, uint64_t limit,
                  std::pair<uint64_t, uint64_t>& span) {
  const zor_nn_data_storage& st = tensor.storage();
  const int element_size = tensor.element_size();
  if (st.data == nullptr || element_size < 1 || st.layout.empty()) return false;
  uint64_t elements = 1;
  for (const zor_nn_layout_per_dim& d : st.layout) {
    // Padding or a stride wider than the valid size means gaps between the elements, and a single
    // span would wrongly count those gaps as written.
    if (d.left_pad != 0 || d.valid_size != d.stride) return false;
    elements *= d.valid_size;
    // Checked after each factor so that the running product cannot grow until it overflows.
    // Dimensions 3, 224 and 224 give 150528 elements, or 301056 bytes at two bytes each.
    if (elements > U32_LIMIT) return false;
  }
  const uint64_t bytes = elements * static_cast<uint64_t>(element_size);
  const uintptr_t at = reinterpret_cast<uintptr_t>(st.data);
  const uintptr_t first = reinterpret_cast<uintptr_t>(buffer);
  // Compared as integers, because ordering pointers into different allocations is not defined; the
  // first test also keeps the subtraction from wrapping.
  if (at < first || at - first > limit) return false;
  const uint64_t begin = uint64_t{at - first} + st.offset;
  if (bytes > st.size || begin + bytes > limit) return false;
  span = {begin, begin + bytes};
  return true;
}

void zero(unsigned char* buffer, uint64_t begin, uint64_t end) {
  if (end > begin) std::memset(buffer + begin, 0, static_cast<size_t>(end - begin));
}

// A buffer of the size with its CPU address; ZOR_NN_ERR_ALLOC when either cannot be had.
unsigned int map_buffer(zor_nn_allocator& allocator, uint64_t size, unsigned int flags,
                        zor_nn_buffer*& buffer, unsigned char*& address) {
  buffer = nullptr;
  address = nullptr;
  // An empty area is a success with a null buffer and address, so users of the item must be ready
  // for null.
  if (size == 0) return ZOR_NN_OK;
  zor_nn_buffer* b = allocator.alloc(static_cast<unsigned int>(size), PAGE, flags);
  if (b == nullptr) return ZOR_NN_ERR_ALLOC;
  unsigned char* a = static_cast<unsigned char*>(b->native());
  if (a == nullptr) {
    allocator.free(b);
    return ZOR_NN_ERR_ALLOC;
  }
  buffer = b;
  address = a;
  return ZOR_NN_OK;
}

}  // namespace

zor_nn_compiler_mem::zor_nn_compiler_mem(zor_nn_compiler_internal& compiler)
    : zor_nn_compiler_stage(compiler, "memory planning") {}

zor_nn_compiler_mem::~zor_nn_compiler_mem() { cleanup(); }

// compile() replaces the block manager but does not reset the sizes, plans or shared owners. They
// are cleared here, so this has to run between two compilations.
unsigned int zor_nn_compiler_mem::cleanup() {
  delete mAllocator;
  mAllocator = nullptr;
  mNetworkSize = 0;
  mNetworkBufferSize = 0;
  mIntermediateSize = 0;
  mPlans.clear();
  mSharedOwners.clear();
  return ZOR_NN_OK;
}

unsigned int zor_nn_compiler_mem::compile(zor_nn_graph_base&) {
  delete mAllocator;
  mAllocator = new (std::nothrow) simple_zor_nn_mem_manager(0xFFFFFFFFu, 0);
  if (mAllocator == nullptr) return ZOR_NN_ERR_ALLOC;
  mAllocator->initialize();
  zor_nn_graph_traverser_base* order = mCompiler.get_graph_traverser();
  if (order == nullptr) return ZOR_NN_ERR_INVALID;
  // A plan per node at most.
  if (order->count() > 0) mPlans.reserve(static_cast<size_t>(order->count()));

  unsigned int r = 0;
  for (zor_nn_node_base* node : *order) {
    if (node != nullptr && skipped(node)) continue;
    // A null node is passed on deliberately: calculate_node_mem_size() turns it into
    // ZOR_NN_ERR_INVALID.
    r = calculate_node_mem_size(node, node != nullptr ? mCompiler.get_target(node) : nullptr);
    if (r != 0) {
      zor_nn_logging::error("Compiling %s = %d\n", node != nullptr ? node->name().c_str() : "",
                            static_cast<int>(r));
      break;
    }
  }
  unsigned char* network_address = nullptr;
  unsigned char* intermediate_address = nullptr;
  unsigned int intermediate_offset = 0;
  // Runs even after a failed sizing pass, and the earlier error is kept by the OR. Addresses are
  // handed out only if both steps succeeded.
  r |= allocate_mem(network_address, intermediate_address, intermediate_offset);

  for (zor_nn_node_base* node : *order) {
    if (r != 0) break;
    if (node != nullptr && skipped(node)) continue;
    zor_nn_target_base* target = node != nullptr ? mCompiler.get_target(node) : nullptr;
    r = assign_node_mem(node, target, network_address, intermediate_address, intermediate_offset);
  }
  // A buffer that nothing will convert into is zeroed whole: its item is handed out all the same.
  zero_unwritten(*order, network_address, r == 0);
  return r;
}

// For each target, zeroes its static area except where its converted tensors will put elements.
// With an area from 0x100 to 0x180 and tensors covering 0x100 to 0x140 and 0x140 to 0x170, only
// 0x170 to 0x180 is cleared. When `placed` is false the loop does nothing and the whole buffer is
// cleared.
void zor_nn_compiler_mem::zero_unwritten(zor_nn_graph_traverser_base& order,
                                         unsigned char* network_address, bool placed) {
  if (network_address == nullptr) return;
  // The targets' static areas lie end to end from 0 to mNetworkSize; should they not cover it
  // exactly, every byte is zeroed.
  uint64_t covered = 0;
  for (zor_nn_node_base* node : order) {
    if (!placed) break;
    zor_nn_target_base* target = node != nullptr ? mCompiler.get_target(node) : nullptr;
    if (target == nullptr) continue;
    unsigned int offset = 0, dynamic_offset = 0, size = 0, dynamic_size = 0;
    target->get_data_offset(offset, dynamic_offset);
    if (offset == zor_nn_target_base::NOT_PLACED) continue;
    // An area that cannot be sized or that leaves the static data makes the layout unreliable, so
    // the code falls back to clearing everything.
    if (target->get_data_size(size, dynamic_size) != 0 || uint64_t{offset} + size > mNetworkSize) {
      placed = false;
      break;
    }
    const uint64_t end = uint64_t{offset} + size;
    covered += size;
    // The area but for the elements of its converted tensors, which may come in either order.
    std::pair<uint64_t, uint64_t> spans[2];
    int n = 0;
    for (int k = 0; k < 2; ++k) {
      const zor_nn_tensor* t = target->converted_tensor(k);
      // The span is written to the next free slot but kept only if n advances; a rejected one is
      // overwritten by the next tensor or ignored.
      if (t != nullptr && element_span(*t, network_address, end, spans[n]) &&
          spans[n].first >= offset) {
        ++n;
      }
    }
    if (n == 2 && spans[1] < spans[0]) std::swap(spans[0], spans[1]);
    uint64_t at = offset;
    for (int k = 0; k < n; ++k) {
      zero(network_address, at, spans[k].first);
      // Moves forward only, so a span lying inside the previous one cannot cause converted bytes
      // to be cleared.
      if (spans[k].second > at) at = spans[k].second;
    }
    zero(network_address, at, end);
  }
  // The page's tail, and with a base address the intermediate area, follow the static data.
  const uint64_t from = placed && covered == mNetworkSize ? mNetworkSize : 0;
  zero(network_address, from, mNetworkBufferSize);
}

unsigned int zor_nn_compiler_mem::assign_node_mem(zor_nn_node_base* node,
                                                  zor_nn_target_base* target,
                                                  unsigned char* network_address,
                                                  unsigned char* intermediate_address,
                                                  unsigned int intermediate_offset) {
  if (node == nullptr || target == nullptr) return ZOR_NN_ERR_INVALID;
  return target->set_static_base_addr(network_address) |
         target->set_dynamic_base_addr(intermediate_address, intermediate_offset, 2);
}

unsigned int zor_nn_compiler_mem::allocate_block(uint64_t size, unsigned int& offset) {
  if (size > U32_LIMIT) return ZOR_NN_ERR_ALLOC;
  return mAllocator->alloc(static_cast<unsigned int>(size), offset);
}

// Callers must pass the old mNetworkSize to set_data_offset() before calling this, as that value
// is where the new area begins.
unsigned int zor_nn_compiler_mem::add_static(unsigned int size) {
  mNetworkSize += size;
  return mNetworkSize > U32_LIMIT ? ZOR_NN_ERR_ALLOC : ZOR_NN_OK;
}

// Says whether a child needs its parent's result in the intermediate area. A graph output does
// not, unless the option puts inputs and outputs in memory.
bool zor_nn_compiler_mem::keeps_block(zor_nn_node_base* child) const {
  return child->type() != ZOR_NN_NODE_OUTPUT ||
         mCompiler.get_compiling_option(ZOR_NN_COMPILE_IO_IN_MEMORY) != 0;
}

// Plans one node: finds out whether its result gets a block of its own, lies in a concatenation's
// block or shares an elementwise op's input block, then appends its static data and lets go of its
// parents' blocks. The order must visit parents before children for the consumer counts to work
// out.
unsigned int zor_nn_compiler_mem::calculate_node_mem_size(zor_nn_node_base* node,
                                                          zor_nn_target_base* target) {
  if (node == nullptr || target == nullptr) return ZOR_NN_ERR_INVALID;
  // A concatenation is planned by the first of its inputs to be visited, and an output node owns
  // no data.
  if (node->op_type() == ZOR_NN_OP_CONCAT || node->type() == ZOR_NN_NODE_OUTPUT) return ZOR_NN_OK;

  bool own_block = true;
  zor_nn_node_base* concat = nullptr;
  zor_nn_node_base* eltwise = nullptr;
  for (zor_nn_node_base* child : node->children()) {
    if (child == nullptr) return ZOR_NN_ERR_INVALID;
    if (!keeps_block(child)) {
      own_block = false;
      break;
    }
    if (child->op_type() == ZOR_NN_OP_CONCAT) concat = child;
    if (child->op_type() == ZOR_NN_OP_ELEMENTWISE_ADD ||
        child->op_type() == ZOR_NN_OP_ELEMENTWISE_SUB) {
      eltwise = child;
    }
  }

  if (concat != nullptr) {
    // The output lives inside the concatenation's block; the first input plans that block.
    if (node->children().size() != 1) return ZOR_NN_ERR_NOT_SUPPORTED;
    zor_nn_target_base* concat_target = mCompiler.get_target(concat);
    if (concat_target == nullptr) return ZOR_NN_ERR_INVALID;
    unsigned int static_offset = 0;
    unsigned int dynamic_offset = 0;
    concat_target->get_data_offset(static_offset, dynamic_offset);
    // True for the first input only; later inputs find the block in place and skip to their own
    // static data.
    if (dynamic_offset == zor_nn_target_base::NOT_PLACED) {
      unsigned int static_size = 0;
      unsigned int dynamic_size = 0;
      unsigned int r = concat_target->get_data_size(static_size, dynamic_size);
      if (r != 0) return r;
      r = allocate_block(dynamic_size, dynamic_offset);
      if (r != 0) return r;
      concat_target->set_data_offset(static_cast<unsigned int>(mNetworkSize), dynamic_offset);
      if (add_static(static_size) != 0) return ZOR_NN_ERR_ALLOC;
      plan& p = mPlans[concat];
      // The block is counted on the concatenation, not on its inputs, so it is given back after
      // the concatenation's own consumers have been planned.
      p.consumers = static_cast<int32_t>(concat->children().size());
      p.sized = dynamic_size != 0;
    }
    own_block = false;
  }

  unsigned int static_size = 0;
  unsigned int dynamic_size = 0;
  unsigned int r = target->get_data_size(static_size, dynamic_size);
  if (r != 0) return r;

  // This reference is held while other entries of mPlans are looked up or inserted, so the map
  // must be of a kind that keeps references valid on insertion.
  plan& mine = mPlans[node];
  unsigned int dynamic_offset = zor_nn_target_base::NOT_PLACED;
  zor_nn_target_elementwise_op* shared = nullptr;
  uint64_t block_size = dynamic_size;
  if (eltwise != nullptr) {
    shared = dynamic_cast<zor_nn_target_elementwise_op*>(mCompiler.get_target(eltwise));
    if (shared == nullptr) return ZOR_NN_ERR_INVALID;
    unsigned int size = 0;
    unsigned int offset = 0;
    shared->input_allocated(size, offset);
    // A nonzero size means an earlier input has already made the shared block.
    if (size != 0) {
      // Placed right after the first input, inside the block made for all inputs.
      if (dynamic_size > size) return ZOR_NN_ERR_INVALID;
      // The result is aligned to the end of the block: offset 0x1000, size 0x300 and a result of
      // 0x100 give 0x1200.
      dynamic_offset = offset + size - dynamic_size;
      zor_nn_node_base* owner = mSharedOwners[eltwise];
      if (owner != nullptr && mPlans[owner].consumers >= 0) {
        // This input becomes one more consumer of the block's owner. Say A owns the block and B
        // joins, each read only by the addition: A's count goes from 1 to 2. Planning the addition
        // releases A, leaving 1, then B, whose count reaches 0 and passes the release on to A,
        // which frees the block.
        ++mPlans[owner].consumers;
        mine.owner = owner;
        mine.consumers = static_cast<int32_t>(node->children().size());
      }
      own_block = false;
      shared = nullptr;
    } else {
      unsigned int required = 0;
      r = shared->input_size_required(required);
      if (r != 0) return r;
      // The first input reserves room for all the inputs, not just for its own result.
      block_size = required;
    }
  }

  unsigned int status = 0;
  if (own_block) {
    status = allocate_block(block_size, dynamic_offset);
    if (status != 0) return status;
    mine.consumers = static_cast<int32_t>(node->children().size());
    mine.sized = block_size != 0;
    if (shared != nullptr) {
      // Publishes the block so that the next input of the same op takes the sharing branch above.
      shared->set_input_allocated(static_cast<unsigned int>(block_size), dynamic_offset);
      mSharedOwners[eltwise] = node;
    }
  }

  target->set_data_offset(static_cast<unsigned int>(mNetworkSize), dynamic_offset);
  if (add_static(static_size) != 0) return ZOR_NN_ERR_ALLOC;

  const bool custom = mCompiler.get_compiling_option(ZOR_NN_COMPILE_CUSTOM_OP) != 0;
  // Parents are released only after this node's block is allocated; otherwise the manager could
  // place the output over inputs the node still has to read. Custom ops release nothing, so their
  // inputs keep their blocks.
  if (node->type() != ZOR_NN_NODE_INPUT &&
      mCompiler.get_compiling_option(ZOR_NN_COMPILE_REUSE_MEMORY) != 0 &&
      !(custom && mCompiler.get_custom_op_status(node->op_type()))) {
    r = release_parents(*node);
    if (r != 0) return r;
  }
  return status;
}

unsigned int zor_nn_compiler_mem::release_parents(zor_nn_node_base& node) {
  const bool custom = mCompiler.get_compiling_option(ZOR_NN_COMPILE_CUSTOM_OP) != 0;
  for (zor_nn_node_base* parent : node.parents()) {
    if (parent == nullptr || parent->op_type() == ZOR_NN_OP_NOP) continue;
    // The result of a custom op is never given back, whoever consumes it.
    if (custom && mCompiler.get_custom_op_status(parent->op_type())) continue;
    auto it = mPlans.find(parent);
    // A count of -1 marks a parent whose result has no counted block, so there is nothing to drop.
    if (it == mPlans.end() || it->second.consumers == -1) continue;
    const unsigned int r = release(parent);
    if (r != 0) return r;
  }
  return ZOR_NN_OK;
}

// Drops one consumer of the node's block and gives the block back when none is left.
unsigned int zor_nn_compiler_mem::release(zor_nn_node_base* node) {
  plan& p = mPlans[node];
  // Going below zero means more releases than consumers were planned, which is reported before a
  // block could be freed twice.
  if (--p.consumers < 0) return ZOR_NN_ERR_INVALID;
  if (p.consumers > 0) return ZOR_NN_OK;
  // A sharing node has no block to free; its last consumer counts as one release of the owner.
  if (p.owner != nullptr) return release(p.owner);
  if (!p.sized) return ZOR_NN_OK;
  zor_nn_target_base* target = mCompiler.get_target(node);
  if (target == nullptr) return ZOR_NN_ERR_INVALID;
  unsigned int static_offset = 0;
  unsigned int dynamic_offset = 0;
  target->get_data_offset(static_offset, dynamic_offset);
  if (dynamic_offset != zor_nn_target_base::NOT_PLACED) mAllocator->free(dynamic_offset);
  return ZOR_NN_OK;
}

unsigned int zor_nn_compiler_mem::allocate_mem(unsigned char*& network_address,
                                               unsigned char*& intermediate_address,
                                               unsigned int& intermediate_offset) {
  network_address = nullptr;
  intermediate_address = nullptr;
  intermediate_offset = 0;
  mNetworkBufferSize = 0;
  // The peak, not the sum of all blocks, since released blocks are handed out again.
  mIntermediateSize = mAllocator != nullptr ? mAllocator->get_peak_size() : 0;
  zor_nn_allocator* allocator = mCompiler.get_allocator();
  if (allocator == nullptr) return ZOR_NN_ERR_INVALID;
  const bool base_address = mCompiler.get_compiling_option(ZOR_NN_COMPILE_BASE_ADDRESS) != 0;
  const uint64_t static_area = round_page(mNetworkSize);
  // With a base address both areas share one buffer: 5000 static bytes take 8192, and a peak of
  // 12288 makes 20480 in all, with the intermediate area starting at 8192.
  const uint64_t network_size = static_area + (base_address ? mIntermediateSize : 0);
  if (network_size > U32_LIMIT) return ZOR_NN_ERR_ALLOC;

  zor_nn_bin_info& bins = mCompiler.get_bin_info();
  // Room for both records first: a buffer the records cannot hold would never be freed.
  bins.items.reserve(bins.items.size() + 2);
  zor_nn_bin_item_info network;
  network.type = ZOR_NN_BIN_NETWORK;
  network.buffer_id = ZOR_NN_BUFFER_NETWORK;
  network.size = static_cast<uint32_t>(network_size);
  unsigned int r = map_buffer(*allocator, network_size, 2, network.buffer, network_address);
  if (r != 0) return r;
  bins.items.push_back(network);
  mNetworkBufferSize = network_size;

  zor_nn_bin_item_info intermediate;
  intermediate.type = ZOR_NN_BIN_INTERMEDIATE;
  intermediate.buffer_id = ZOR_NN_BUFFER_INTERMEDIATE;
  intermediate.size = mIntermediateSize;
  r = map_buffer(*allocator, mIntermediateSize, 3, intermediate.buffer, intermediate_address);
  // The network item stays recorded and its address stays set on this path; zero_unwritten() then
  // clears that buffer completely.
  if (r != 0) return r;
  bins.items.push_back(intermediate);

  // Redirects the dynamic data into the network buffer, behind the static pages. The separate
  // intermediate item remains in the list, and dump_netwrok_bin() uses its size to cut that part
  // off.
  if (base_address) {
    intermediate_offset = static_cast<unsigned int>(static_area);
    intermediate_address = network_address;
  }
  return ZOR_NN_OK;
}
