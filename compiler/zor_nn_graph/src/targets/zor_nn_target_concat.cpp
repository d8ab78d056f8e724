/*
 * Turns a channel concatenation into a memory arrangement, so no data is copied at run time.
 * Lowering checks that the inputs' layouts fit together, records where each slice starts within an
 * output row and gives the output a channel-blocked layout. Placement later reads those offsets
 * and the block count to move each producer's output into its slice, so it refuses to run until
 * lowering is done. The support test works on the graph alone and needs no target.
 */
#include "zor_nn_target_concat.h"

#include <cstdint>

#include "zor_nn_helper.h"
#include "zor_nn_node.h"
#include "zor_nn_prop_container.h"
#include "zor_nn_compiler_internal.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_tensor.h"
#include "zor_nn_tensor_base.h"

namespace {

// Sums and products are formed in 64 bits and compared with this limit before they are narrowed to
// 32.
constexpr uint64_t U32_MAX = 0xFFFFFFFFu;

// The producer's port feeding input i, or null.
zor_nn_port_base* feeding_port(zor_nn_node_base& node, int i) {
  zor_nn_port_base* port = node.port(ZOR_NN_PORT_INPUT, i);
  // An unconnected input has no pair to ask for, so it yields null, which both lowering and
  // placement report as ZOR_NN_ERR_INVALID.
  if (port == nullptr || port->pair_count() < 1) return nullptr;
  return port->pair_port(0);
}

}  // namespace

zor_nn_target_concat::zor_nn_target_concat(npu_perf_model& perf, zor_nn_node_base& node,
                                           zor_nn_compiler_internal& compiler)
    : zor_nn_target_base(perf, node, compiler) {}

// The valid size of record 3 is left out, so inputs of different heights can match; do_process
// then takes the greatest height. Record 2 is compared by dimension only, which lets the number of
// channel blocks differ.
bool zor_nn_target_concat::layout_match(const zor_nn_data_layout& a, const zor_nn_data_layout& b) {
  if (a.size() != 4 || b.size() != 4) return false;
  return a[0].dim_index == b[0].dim_index && a[1].dim_index == b[1].dim_index &&
         a[1].left_pad == b[1].left_pad && a[1].valid_size == b[1].valid_size &&
         a[2].dim_index == b[2].dim_index && a[3].dim_index == b[3].dim_index &&
         a[3].left_pad == b[3].left_pad;
}

// Records of the same dimension multiply, and a dimension without a record stays 1. Strides of 32
// (C), 10 (W), 2 (C) and 4 (H) give [1, 4, 10, 64].
unsigned int zor_nn_target_concat::get_logical_shape(const zor_nn_data_storage& storage,
                                                     zor_nn_tensor_shape& shape) {
  uint64_t extent[4] = {1, 1, 1, 1};
  for (const zor_nn_layout_per_dim& r : storage.layout) {
    if (r.dim_index > 3) return ZOR_NN_ERR_INVALID;
    extent[r.dim_index] *= r.stride;
    // The shape holds int values, hence the limit. Testing after each factor keeps the running
    // product small before the next multiplication.
    if (extent[r.dim_index] > 0x7FFFFFFF) return ZOR_NN_ERR_INVALID;
  }
  shape.assign({static_cast<int>(extent[0]), static_cast<int>(extent[1]),
                static_cast<int>(extent[2]), static_cast<int>(extent[3])});
  return ZOR_NN_OK;
}

unsigned int zor_nn_target_concat::do_process() {
  if (mNode.prop_container().axis() != 3) return ZOR_NN_ERR_NOT_SUPPORTED;
  zor_nn_tensor* output = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_OUTPUT, 0);
  if (output == nullptr) return ZOR_NN_ERR_INVALID;
  const int inputs = mNode.port_count(ZOR_NN_PORT_INPUT);
  if (inputs < 1) return ZOR_NN_ERR_INVALID;
  // Starts afresh on each run. Every input appends its end, so entry i is the start of slice i and
  // the list has one entry more than there are inputs.
  mInputOffsets.assign(1, 0);
  zor_nn_data_layout reference;
  uint64_t total[4] = {0, 0, 0, 0};
  for (int i = 0; i < inputs; ++i) {
    zor_nn_port_base* peer = feeding_port(mNode, i);
    zor_nn_tensor* tensor = peer != nullptr ? peer->tensor() : nullptr;
    if (tensor == nullptr) return ZOR_NN_ERR_INVALID;
    const zor_nn_data_layout& layout = tensor->storage().layout;
    // The first input is checked too: the output layout reads its four records.
    if (i == 0) {
      if (layout.size() != 4) return ZOR_NN_ERR_INVALID;
      reference = layout;
    } else if (!layout_match(reference, layout)) {
      return ZOR_NN_ERR_INVALID;
    }
    zor_nn_tensor_shape s;
    if (get_logical_shape(tensor->storage(), s) != 0) return ZOR_NN_ERR_INVALID;
    // One output row holds all the channel blocks of that row, so a slice takes channels times
    // width elements. At width 10, inputs of 64 and 32 channels give the offsets 0, 640 and 960.
    const uint64_t next = uint64_t{mInputOffsets.back()} + uint64_t(s[3]) * uint64_t(s[2]);
    if (next > U32_MAX) return ZOR_NN_ERR_INVALID;
    mInputOffsets.push_back(static_cast<uint32_t>(next));
    if (i == 0) {
      for (int d = 0; d < 4; ++d) total[d] = static_cast<uint64_t>(s[d]);
    } else {
      // Widths must be equal because they set the slice length within a row. Heights may differ
      // and the largest wins, while channels add up.
      if (total[2] != static_cast<uint64_t>(s[2])) return ZOR_NN_ERR_INVALID;
      if (static_cast<uint64_t>(s[1]) > total[1]) total[1] = static_cast<uint64_t>(s[1]);
      total[3] += static_cast<uint64_t>(s[3]);
    }
    zor_nn_tensor_base* base = dynamic_cast<zor_nn_tensor_base*>(tensor);
    if (base != nullptr) base->set_ref_tensor(output);
  }
  // The block size comes from the first input, and zero is refused because it divides the channel
  // total below.
  const uint32_t block = reference[0].valid_size;
  if (block == 0 || total[3] > U32_MAX || total[1] > U32_MAX) return ZOR_NN_ERR_INVALID;
  npu_data_layout_descriptor layout;
  layout.num_dims = 4;
  // Innermost first: channels of a block, columns, blocks, rows. Keeping the blocks inside the row
  // is what lets the slices sit side by side. With blocks of 32, a total of 96 channels gives 3
  // blocks.
  layout.dims[0] = {NPU_LAYOUT_DIM_CHANNEL, block, 0, 0};
  layout.dims[1] = {NPU_LAYOUT_DIM_X, static_cast<uint32_t>(total[2]), 0, 0};
  layout.dims[2] = {NPU_LAYOUT_DIM_CHANNEL, static_cast<uint32_t>(total[3] / block), 0, 0};
  layout.dims[3] = {NPU_LAYOUT_DIM_Y, static_cast<uint32_t>(total[1]), 0, 0};
  const unsigned int r = setup_tensor_storage(output, layout);
  // A concat has no weights, so it asks for no room in the network buffer, only for the output's
  // memory.
  mStaticSize = 0;
  const uint64_t size = align(output->storage().size);
  if (size > U32_MAX) return ZOR_NN_ERR_INVALID;
  mDynamicSize = static_cast<uint32_t>(size);
  mChannelBlocks = static_cast<uint32_t>(total[3] / block);
  return r;
}

unsigned int zor_nn_target_concat::set_dynamic_base_addr(unsigned char* base, unsigned int offset,
                                                         int mode) {
  if (mStatus != ZOR_NN_TARGET_DONE) return ZOR_NN_ERR_NOT_READY;
  zor_nn_tensor* output = zor_nn_helper::get_tensor(mNode, ZOR_NN_PORT_OUTPUT, 0);
  if (output == nullptr) return ZOR_NN_ERR_INVALID;
  if (mode == 1 || mode == 2) {
    // An output that has no place yet is not an error, but its producers are left where they are.
    if (mDynamicOffset == NOT_PLACED) return ZOR_NN_OK;
    output->storage().offset = mDynamicOffset + offset;
    output->storage().data = base;
  }
  const zor_nn_data_layout& out_layout = output->storage().layout;
  size_t channel = out_layout.size();
  for (size_t i = 0; i < out_layout.size(); ++i) {
    // There is no early exit, so the last channel record wins: index 2, the block count, rather
    // than index 0, the channels within a block.
    if (out_layout[i].dim_index == ZOR_NN_DIM_C) channel = i;
  }
  if (channel == out_layout.size()) return ZOR_NN_ERR_INVALID;
  const int inputs = mNode.port_count(ZOR_NN_PORT_INPUT);
  for (int i = 0; i < inputs; ++i) {
    zor_nn_port_base* peer = feeding_port(mNode, i);
    zor_nn_tensor* tensor = peer != nullptr ? peer->tensor() : nullptr;
    zor_nn_node_base* producer = peer != nullptr ? peer->owner() : nullptr;
    zor_nn_target_base* target = producer != nullptr ? mCompiler.get_target(producer) : nullptr;
    if (tensor == nullptr || target == nullptr ||
        static_cast<size_t>(i + 1) >= mInputOffsets.size()) {
      return ZOR_NN_ERR_INVALID;
    }
    zor_nn_data_layout& layout = tensor->storage().layout;
    if (channel >= layout.size()) return ZOR_NN_ERR_INVALID;
    // The producer must step over the other inputs' blocks to reach its next row: an input with 2
    // of 3 blocks gets a stride of 3. This has to precede the producer's placement below. From
    // here on get_logical_shape would report the output's channel count for this tensor.
    layout[channel].stride = mChannelBlocks;
    unsigned int static_offset = 0;
    unsigned int dynamic_offset = 0;
    // Read back only to keep the static offset, as set_data_offset takes both.
    target->get_data_offset(static_offset, dynamic_offset);
    // Slice offsets count elements and are scaled to bytes here: with an output at 4096, a slice
    // at 640 and 2-byte elements, the producer goes to 5376.
    const uint64_t at =
        uint64_t{mDynamicOffset} +
        uint64_t{mInputOffsets[static_cast<size_t>(i)]} *
            static_cast<uint64_t>(tensor->element_size() > 0 ? tensor->element_size() : 0);
    if (at > U32_MAX) return ZOR_NN_ERR_INVALID;
    target->set_data_offset(static_offset, static_cast<uint32_t>(at));
    const unsigned int r = target->set_dynamic_base_addr(base, offset, 1);
    // A failure stops the loop, leaving the earlier producers already moved.
    if (r != 0) return r;
  }
  return ZOR_NN_OK;
}

bool zor_nn_target_concat::is_supported_concat(zor_nn_node& node) {
  if (node.prop_container().axis() != 3) return false;
  const int inputs = node.port_count(ZOR_NN_PORT_INPUT);
  int64_t channels = 0;
  bool aligned = true;
  for (int i = 0; i < inputs; ++i) {
    zor_nn_node* producer = zor_nn_helper::get_connected_node(node, ZOR_NN_PORT_INPUT, i);
    zor_nn_tensor* tensor = zor_nn_helper::get_tensor(node, ZOR_NN_PORT_INPUT, i);
    if (producer == nullptr || tensor == nullptr) return false;
    const zor_nn_tensor_shape& shape = tensor->shape();
    if (shape.size() != 4) return false;
    if (producer->type() == ZOR_NN_NODE_CONSTANT_DATA && shape[0] != 1) return false;
    channels += shape[3];
    // The last input is exempt because no slice starts after it.
    if (i + 1 < inputs && shape[3] % 32 != 0) aligned = false;
  }
  // Up to 4096 channels alignment does not matter. Beyond that, 4096 followed by 10 passes, while
  // 4090 followed by 10 fails because 4090 is no multiple of 32.
  return !(channels > 4096 && !aligned);
}
