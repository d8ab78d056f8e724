// Memory records, sizes and offsets of zor_nn_target_base: storage records from kernel layouts and
// back, the sizes the lowering fixes, and the offsets, base addresses and memory records of
// memory planning.
#include "zor_nn_target_base.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "npu_kernel.h"
#include "zor_nn_compiler_internal.h"
#include "zor_nn_helper.h"
#include "zor_nn_node_base.h"
#include "zor_nn_port_base.h"
#include "zor_nn_target_base_helpers.h"
#include "zor_nn_tensor.h"
#include "zor_nn_tensor_base.h"

// Turns kernel layout descriptors into tensor storage records and back, then derives from those
// records the sizes and addresses that memory planning needs. During lowering the setup functions
// fill the records and fix mStaticSize and mDynamicSize, rounded up by align, which reads this
// global at each call, so raising it affects only sizes computed afterwards. Planning then reads
// the sizes, stores the offsets and calls set_dynamic_base_addr, which writes the output tensor's
// offset and passes it through config_mem to the kernel. The size query and both base address
// calls are refused until mStatus is ZOR_NN_TARGET_DONE.
uint32_t ZOR_NN_HW_MEM_ALIGNMENT = 256;

namespace {

using zor_nn_target_helpers::tensor_of;

// Held in 64 bits so that sums and products are compared with it before they are narrowed.
constexpr uint64_t U32_MAX = std::numeric_limits<uint32_t>::max();

// Layout kind to logical dimension: 1 x is W, 2 y is H, 3 channel is C, 4 the outer one is N;
// none and unknown kinds index no dimension.
uint32_t dim_index_of(uint32_t kind) {
  switch (kind) {
    case NPU_LAYOUT_DIM_X:
      return ZOR_NN_DIM_W;
    case NPU_LAYOUT_DIM_Y:
      return ZOR_NN_DIM_H;
    case NPU_LAYOUT_DIM_CHANNEL:
      return ZOR_NN_DIM_C;
    case NPU_LAYOUT_DIM_OUTER:
      return ZOR_NN_DIM_N;
    default:
      // A dimension of such a kind still gets a record from setup_tensor_storage, but config_mem
      // passes over it because it is not C.
      return ZOR_NN_DIM_NONE;
  }
}

// The inverse direction: logical dimension to layout kind.
uint32_t kind_of(uint32_t dim_index) {
  switch (dim_index) {
    case ZOR_NN_DIM_W:
      return NPU_LAYOUT_DIM_X;
    case ZOR_NN_DIM_H:
      return NPU_LAYOUT_DIM_Y;
    case ZOR_NN_DIM_C:
      return NPU_LAYOUT_DIM_CHANNEL;
    case ZOR_NN_DIM_N:
      return NPU_LAYOUT_DIM_OUTER;
    default:
      // The round trip is therefore lossy: a kind that dim_index_of did not know comes back as
      // none, with its extents intact.
      return NPU_LAYOUT_DIM_NONE;
  }
}

}  // namespace

// Everything is checked and built in locals first, and the tensor is written only by the swap and
// the size assignment at the end. That order is what leaves a refused tensor as it was.
unsigned int zor_nn_target_base::setup_tensor_storage(zor_nn_tensor* tensor,
                                                      npu_data_layout_descriptor& descriptor) {
  if (tensor == nullptr) return ZOR_NN_ERR_INVALID;
  const int element_size = tensor->element_size();
  if (element_size < 1) return ZOR_NN_ERR_INVALID;
  // This bound also protects the loop below, which indexes the descriptor's fixed dims array.
  if (descriptor.num_dims < 0 || descriptor.num_dims > npu_data_layout_descriptor::MAX_DIMS) {
    return ZOR_NN_ERR_INVALID;
  }
  zor_nn_data_layout layout;
  layout.reserve(static_cast<size_t>(descriptor.num_dims));
  for (int i = 0; i < descriptor.num_dims; ++i) {
    const npu_data_layout_dim& d = descriptor.dims[i];
    // The first operand is widened so that the whole sum runs in 64 bits. Padding 2 before, 30
    // valid and 32 after give stride 64; the record keeps 2, 30 and 64, and the trailing padding
    // is implied by the difference.
    const uint64_t stride = uint64_t{d.size} + d.pad_before + d.pad_after;
    if (stride > U32_MAX) return ZOR_NN_ERR_INVALID;
    layout.push_back({dim_index_of(d.dim), d.pad_before, d.size, static_cast<uint32_t>(stride)});
  }
  const uint64_t size = descriptor.get_size_info(static_cast<uint32_t>(element_size), true);
  if (size > U32_MAX) return ZOR_NN_ERR_INVALID;
  zor_nn_data_storage& storage = tensor->storage();
  // Bytes a tensor already holds cannot grow with its layout (a model's graph input with data).
  if (storage.data != nullptr && size > storage.size) return ZOR_NN_ERR_INVALID;
  storage.layout.swap(layout);
  storage.size = static_cast<uint32_t>(size);
  return ZOR_NN_OK;
}

// The new records go behind those the tensor already has, while the byte count is the product of
// `dims` alone. An empty `dims` gives a product of 1 and thus one byte.
unsigned int zor_nn_target_base::setup_subkernel_storage(
    zor_nn_tensor* tensor, const std::vector<std::pair<int, int>>& dims) {
  if (tensor == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_data_storage& st = tensor->storage();
  uint64_t bytes = 1;
  for (const auto& d : dims) {
    if (d.second < 0) return ZOR_NN_ERR_INVALID;
    bytes *= static_cast<uint64_t>(d.second);
    // Checking after each factor keeps the running product below 2^32, so the next multiplication
    // by a non-negative int cannot wrap 64 bits. An oversized product reports ZOR_NN_ERR_ALLOC,
    // not ZOR_NN_ERR_INVALID.
    if (bytes > 0xFFFFFFFFu) return ZOR_NN_ERR_ALLOC;
  }
  // The records first: growing them may throw, which must not strand the buffer.
  zor_nn_data_layout layout = st.layout;
  for (const auto& d : dims) {
    const uint32_t n = static_cast<uint32_t>(d.second);
    layout.push_back({static_cast<uint32_t>(d.first), 0, n, n});
  }
  // A zero extent still gets a one-byte block, so data is non-null while the recorded size stays
  // 0.
  uint8_t* buffer = new (std::nothrow) uint8_t[bytes == 0 ? 1 : bytes];
  if (buffer == nullptr) return ZOR_NN_ERR_ALLOC;
  std::memset(buffer, 0, bytes);
  // Only a buffer the tensor owns may be freed; borrowed bytes are just let go. From here on
  // nothing can fail, so the old buffer is given up only once its replacement exists.
  if (tensor->data_ownership()) delete[] st.data;
  st.layout.swap(layout);
  st.data = buffer;
  st.offset = 0;
  st.size = static_cast<uint32_t>(bytes);
  tensor->set_data_ownership(true);
  return ZOR_NN_OK;
}

unsigned int zor_nn_target_base::get_data_size(unsigned int& static_size,
                                               unsigned int& dynamic_size) {
  // The outputs are left untouched on this path, so a caller must check the status before using
  // them.
  if (mStatus != ZOR_NN_TARGET_DONE) return ZOR_NN_ERR_NOT_READY;
  static_size = mStaticSize;
  dynamic_size = mDynamicSize;
  return ZOR_NN_OK;
}

unsigned int zor_nn_target_base::set_data_offset(unsigned int static_offset,
                                                 unsigned int dynamic_offset) {
  mStaticOffset = static_offset;
  mDynamicOffset = dynamic_offset;
  return ZOR_NN_OK;
}

unsigned int zor_nn_target_base::get_data_offset(unsigned int& static_offset,
                                                 unsigned int& dynamic_offset) const {
  static_offset = mStaticOffset;
  dynamic_offset = mDynamicOffset;
  return ZOR_NN_OK;
}

// The address is not used here: the call only answers whether the lowering has finished.
unsigned int zor_nn_target_base::set_static_base_addr(unsigned char*) {
  return mStatus == ZOR_NN_TARGET_DONE ? ZOR_NN_OK : ZOR_NN_ERR_NOT_READY;
}

// The input side is handled first, and a failure there returns before the output tensor is
// touched. A target without kernel still has its output placed, but no memory record is handed on.
unsigned int zor_nn_target_base::set_dynamic_base_addr(unsigned char* base, unsigned int offset,
                                                       int mode) {
  if (mStatus != ZOR_NN_TARGET_DONE) return ZOR_NN_ERR_NOT_READY;
  if ((mode == 0 || mode == 2) && mNode.type() != ZOR_NN_NODE_INPUT) {
    zor_nn_tensor* input = tensor_of(mNode, ZOR_NN_PORT_INPUT, 0);
    if (input == nullptr) return ZOR_NN_ERR_INVALID;
    if (mKernel != nullptr) {
      const unsigned int r =
          config_mem(*mKernel, NPU_DATA_INPUT, input, input->storage().offset, 0);
      if (r != 0) return r;
    }
  }
  // Mode 0 ends here with success, and so does any mode other than 1 and 2.
  if (mode != 1 && mode != 2) return ZOR_NN_OK;
  if (mNode.type() == ZOR_NN_NODE_OUTPUT) return ZOR_NN_OK;
  zor_nn_tensor* output = tensor_of(mNode, ZOR_NN_PORT_OUTPUT, 0);
  if (output == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_data_storage& storage = output->storage();
  // `offset` is added to the planned offset, or stands alone when there is none: with 512 planned
  // and 256 passed the tensor lands at 768, unplanned at 256.
  storage.offset = mDynamicOffset == NOT_PLACED ? offset : mDynamicOffset + offset;
  // The base is stored without the offset added; the distance stays in its own field.
  storage.data = base;
  return mKernel != nullptr ? config_mem(*mKernel, NPU_DATA_OUTPUT, output, storage.offset, 0)
                            : ZOR_NN_OK;
}

unsigned int zor_nn_target_base::setup_input_tensor_storage(unsigned int& size, int index) {
  zor_nn_tensor* tensor = tensor_of(mNode, ZOR_NN_PORT_INPUT, index);
  if (mKernel == nullptr || tensor == nullptr) return ZOR_NN_ERR_INVALID;
  // The input port's layout whatever the index: the kernels lay out their first input only.
  npu_data_layout_descriptor layout;
  if (mKernel->get_data_layout(NPU_DATA_INPUT, layout) != 0) return ZOR_NN_ERR_INVALID;
  const unsigned int r = setup_tensor_storage(tensor, layout);
  // Filled in even when the layout was refused; it is then the size the tensor had before.
  size = tensor->storage().size;
  return r;
}

unsigned int zor_nn_target_base::update_dynamic_size() {
  zor_nn_tensor* output = tensor_of(mNode, ZOR_NN_PORT_OUTPUT, 0);
  if (output == nullptr) return ZOR_NN_ERR_INVALID;
  // Replaces any dynamic size set earlier. At an alignment of 256, an output of 1000 bytes counts
  // as 1024.
  const uint64_t size = align(output->storage().size);
  if (size > U32_MAX) return ZOR_NN_ERR_INVALID;
  mDynamicSize = static_cast<uint32_t>(size);
  return ZOR_NN_OK;
}

unsigned int zor_nn_target_base::get_buffer_id(zor_nn_tensor* tensor, unsigned int& id, bool) {
  if (tensor == nullptr) return ZOR_NN_ERR_INVALID;
  id = INTERMEDIATE_BUFFER_ID;
  if (tensor->flag() != 0) {
    id = tensor->id();
    return ZOR_NN_OK;
  }
  // The reference tensor is reachable only through zor_nn_tensor_base; a tensor of another class
  // fails the cast and stays in the intermediate buffer.
  const zor_nn_tensor_base* base = dynamic_cast<const zor_nn_tensor_base*>(tensor);
  const zor_nn_tensor* ref = base != nullptr ? base->ref_tensor() : nullptr;
  if (ref != nullptr && ref->flag() != 0) id = ref->id();
  return ZOR_NN_OK;
}

// The kernel always gets a numeric address; a symbolic one of the form "$_id+offset" is added only
// when no base address was set as a compile option.
unsigned int zor_nn_target_base::config_mem(npu_kernel& kernel, int data_type,
                                            zor_nn_tensor* tensor, unsigned int offset,
                                            unsigned int buffer_id) {
  if (tensor == nullptr || offset == NOT_PLACED) return ZOR_NN_ERR_INVALID;
  // A layout may split C over several records. Their strides multiply to the full channel extent,
  // while the padding is taken from the first one alone: strides 32 and 3 give 96. Without a C
  // record the extent is 1 and the padding 0.
  uint32_t channels = 1;
  uint32_t pad = 0;
  bool first = true;
  for (const zor_nn_layout_per_dim& d : tensor->storage().layout) {
    if (d.dim_index != ZOR_NN_DIM_C) continue;
    channels *= d.stride;
    if (first) pad = d.left_pad;
    first = false;
  }
  npu_mem_info info;
  info.addr = mAddressBase + offset;
  info.channel_offset = pad;
  info.channel_extent = channels;
  if (mCompiler.get_compiling_option(ZOR_NN_COMPILE_BASE_ADDRESS) == 0) {
    unsigned int id = buffer_id;
    if (id == 0) {
      // Constants belong to the network buffer whatever their tensor says; the other ports follow
      // the tensor.
      if (data_type == NPU_DATA_WEIGHT || data_type == NPU_DATA_BIAS ||
          data_type == NPU_DATA_COEFF) {
        id = NETWORK_BUFFER_ID;
      } else {
        get_buffer_id(tensor, id, false);
      }
    }
    const bool shared = id == NETWORK_BUFFER_ID || id == INTERMEDIATE_BUFFER_ID;
    // Within the two planned buffers the position counts from the buffer's start, so padding 16 at
    // offset 512 with address base 0 gives 528. Any other buffer holds its tensor alone and is
    // addressed from 0.
    const uint32_t at = shared ? pad + offset + mAddressBase : 0;
    // Built in one heap block: the text outgrows a short string, and each joined piece would be
    // a block of its own.
    char digits[2][10];
    const size_t id_len =
        static_cast<size_t>(std::to_chars(digits[0], digits[0] + 10, id).ptr - digits[0]);
    const size_t at_len =
        static_cast<size_t>(std::to_chars(digits[1], digits[1] + 10, at).ptr - digits[1]);
    std::string& text = info.addr_symbol;
    // The 3 covers "$_" and the plus sign.
    text.reserve(3 + id_len + at_len);
    text.append("$_").append(digits[0], id_len).append(1, '+').append(digits[1], at_len);
  }
  const int32_t r =
      kernel.config_data_mem_info(static_cast<npu_data_type>(data_type), std::move(info));
  return r != 0 ? ZOR_NN_ERR_INVALID : ZOR_NN_OK;
}

uint64_t zor_nn_target_base::align(uint64_t x) {
  const uint64_t a = ZOR_NN_HW_MEM_ALIGNMENT;
  // With a = 256, x = 257 gives 512 - 0 = 512, x = 256 gives 511 - 255 = 256, and 0 stays 0. The
  // remainder form does not need a power of two, but the alignment must not be zero.
  return x + a - 1 - ((x + a - 1) % a);
}

unsigned int zor_nn_target_base::setup_output_tensor(npu_kernel& kernel, int index) {
  if (index != 0) return ZOR_NN_ERR_INVALID;
  npu_data_layout_descriptor layout;
  if (kernel.get_data_layout(NPU_DATA_OUTPUT, layout) != 0) return ZOR_NN_ERR_INVALID;
  // A missing output tensor arrives as null and is refused by the callee.
  return setup_tensor_storage(tensor_of(mNode, ZOR_NN_PORT_OUTPUT, 0), layout);
}

// A producer with a kernel passes its output layout straight on. Otherwise the descriptor is
// rebuilt from the tensor's storage records, which must already be filled.
unsigned int zor_nn_target_base::setup_input_layout(npu_kernel& kernel, int index) {
  const npu_data_type port_type = index == 0 ? NPU_DATA_INPUT : NPU_DATA_INPUT2;
  zor_nn_port_base* port = mNode.port(ZOR_NN_PORT_INPUT, index);
  if (port == nullptr || port->pair_count() < 1) return ZOR_NN_ERR_INVALID;
  zor_nn_port_base* peer = port->pair_port(0);
  zor_nn_node_base* producer = peer != nullptr ? peer->owner() : nullptr;
  if (producer == nullptr) return ZOR_NN_ERR_INVALID;
  zor_nn_target_base* target = mCompiler.get_target(producer);
  if (target != nullptr && target->get_kernel() != nullptr) {
    npu_data_layout_descriptor layout;
    if (target->get_kernel()->get_data_layout(NPU_DATA_OUTPUT, layout) != 0) {
      return ZOR_NN_ERR_INVALID;
    }
    return kernel.config_data_layout(port_type, layout) != 0 ? ZOR_NN_ERR_INVALID : ZOR_NN_OK;
  }
  // A producer whose target has no kernel (io, concat) has laid out its tensor already.
  if (target == nullptr) {
    bool constant = false;
    if (zor_nn_helper::is_constant_tensor(mNode, ZOR_NN_PORT_INPUT, index, constant) != 0 ||
        !constant) {
      return ZOR_NN_ERR_INVALID;
    }
  }
  zor_nn_tensor* tensor = port->tensor();
  if (tensor == nullptr) return ZOR_NN_ERR_INVALID;
  const zor_nn_data_storage& storage = tensor->storage();
  npu_data_layout_descriptor layout;
  if (storage.layout.size() > static_cast<size_t>(npu_data_layout_descriptor::MAX_DIMS)) {
    return ZOR_NN_ERR_INVALID;
  }
  layout.num_dims = static_cast<int32_t>(storage.layout.size());
  for (size_t i = 0; i < storage.layout.size(); ++i) {
    const zor_nn_layout_per_dim& r = storage.layout[i];
    // What the stride leaves after left padding and valid size becomes the trailing padding: 64 -
    // (2 + 30) = 32. A stride smaller than the used part would wrap in that subtraction, hence the
    // check.
    const uint64_t used = uint64_t{r.left_pad} + r.valid_size;
    if (r.stride < used) return ZOR_NN_ERR_INVALID;
    layout.dims[i] = {kind_of(r.dim_index), r.valid_size, r.left_pad,
                      static_cast<uint32_t>(r.stride - used)};
  }
  const int element_size = tensor->element_size();
  if (element_size < 0) return ZOR_NN_ERR_INVALID;
  const uint64_t data = layout.get_size_info(static_cast<uint32_t>(element_size), true);
  if (data > storage.size) return ZOR_NN_ERR_INVALID;
  // Stored bytes beyond what the layout accounts for are declared as a header: 1088 stored against
  // 1024 laid out gives 64.
  layout.header_size = static_cast<uint32_t>(storage.size - data);
  return kernel.config_data_layout(port_type, layout) != 0 ? ZOR_NN_ERR_INVALID : ZOR_NN_OK;
}

unsigned int zor_nn_target_base::setup_weighted_storage(zor_nn_tensor* weights,
                                                        zor_nn_tensor* bias) {
  zor_nn_tensor* output = tensor_of(mNode, ZOR_NN_PORT_OUTPUT, 0);
  if (output == nullptr || mKernel == nullptr || weights == nullptr || bias == nullptr) {
    return ZOR_NN_ERR_INVALID;
  }
  npu_data_layout_descriptor w, b, o;
  if (mKernel->get_data_layout(NPU_DATA_WEIGHT, w) != 0 ||
      mKernel->get_data_layout(NPU_DATA_BIAS, b) != 0 ||
      mKernel->get_data_layout(NPU_DATA_OUTPUT, o) != 0) {
    return ZOR_NN_ERR_INVALID;
  }
  // The statuses are joined with a plain OR, so all three tensors are attempted even if one fails.
  // After an error some may carry new records while the target's sizes are still the old ones, and
  // the value may mix several codes.
  const unsigned int r = setup_tensor_storage(weights, w) | setup_tensor_storage(bias, b) |
                         setup_tensor_storage(output, o);
  if (r != 0) return r;
  // Each part is rounded on its own so that the second one also starts on an aligned offset: 900
  // and 100 bytes take 1024 + 256 = 1280, where rounding the sum would leave only 1024.
  const uint64_t static_size = align(weights->storage().size) + align(bias->storage().size);
  const uint64_t dynamic_size = align(output->storage().size);
  if (static_size > U32_MAX || dynamic_size > U32_MAX) return ZOR_NN_ERR_INVALID;
  mStaticSize = static_cast<uint32_t>(static_size);
  mDynamicSize = static_cast<uint32_t>(dynamic_size);
  return ZOR_NN_OK;
}

unsigned int zor_nn_target_base::setup_weight_storage(zor_nn_tensor* weights) {
  zor_nn_tensor* output = tensor_of(mNode, ZOR_NN_PORT_OUTPUT, 0);
  if (output == nullptr || mKernel == nullptr || weights == nullptr) return ZOR_NN_ERR_INVALID;
  npu_data_layout_descriptor w, o;
  if (mKernel->get_data_layout(NPU_DATA_WEIGHT, w) != 0 ||
      mKernel->get_data_layout(NPU_DATA_OUTPUT, o) != 0) {
    return ZOR_NN_ERR_INVALID;
  }
  const unsigned int r = setup_tensor_storage(weights, w) | setup_tensor_storage(output, o);
  if (r != 0) return r;
  // Without a bias the static size is the aligned weights alone; the dynamic size is formed as in
  // setup_weighted_storage.
  const uint64_t static_size = align(weights->storage().size);
  const uint64_t dynamic_size = align(output->storage().size);
  if (static_size > U32_MAX || dynamic_size > U32_MAX) return ZOR_NN_ERR_INVALID;
  mStaticSize = static_cast<uint32_t>(static_size);
  mDynamicSize = static_cast<uint32_t>(dynamic_size);
  return ZOR_NN_OK;
}

unsigned int zor_nn_target_base::pad_stream_input(zor_nn_tensor& input, const zor_nn_tensor& output,
                                                  uint32_t output_padding) {
  const int in_bytes = input.element_size(), out_bytes = output.element_size();
  if (in_bytes < 1 || out_bytes < 1) return ZOR_NN_ERR_INVALID;
  // Padding bytes are rounded up to whole output elements, then charged at the input's width: 5
  // bytes at 2 per element make 3 elements, or 12 bytes for a 4-byte input.
  const uint64_t elements = (uint64_t{output_padding} + out_bytes - 1) / out_bytes;
  const uint64_t grown = input.storage().size + elements * in_bytes;
  if (grown > U32_MAX) return ZOR_NN_ERR_INVALID;
  // Only the size grows, the layout records stay. Each call adds the padding again, so it must run
  // once per laid-out input.
  input.storage().size = static_cast<uint32_t>(grown);
  return ZOR_NN_OK;
}
