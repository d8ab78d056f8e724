// Metadata block of older precompiled networks: descriptor chain, per-layer records, network
// input and output buffers.

#include "npu_metadata_parser.h"

#include <cctype>
#include <cstring>

#include "npu_ion.h"
#include "npu_ioctl.h"
#include "npu_meta_internal.h"
#include "os_api.h"

namespace npu_meta {

// Turns the metadata block of a precompiled network into per-layer records and then into mapped
// input and output buffers. ParseMetaDataParams matches layer descriptors to the client's layers
// by name and files what follows each of them in a block owned by the context.
// ParseNpuMetaTensorDescriptor runs after it and relies on the flags and the counts of network
// inputs and outputs gathered during filing. The records point into the blob instead of copying
// it, so the blob must outlive them. ParseNpuMetaImgDescriptor works from the request's model
// alone and needs no context.
bool find_chain(const void* blob, uint64_t blob_size, chain* out) {
  if (blob == nullptr || out == nullptr || blob_size < NPU_BLOB_META_OFFSET + 4) return false;
  const uint8_t* b = static_cast<const uint8_t*>(blob);
  // Offsets are held in 64 bits so that the sums below cannot wrap: a metadata offset near
  // 0xFFFFFFFF stays larger than the blob and is refused.
  const uint64_t meta = rd32(b + NPU_BLOB_META_OFFSET);
  if (meta + NPU_META_CHAIN_OFFSET > blob_size) return false;
  const uint64_t chain_size = rd32(b + meta + 8);
  if (meta + NPU_META_CHAIN_OFFSET + chain_size > blob_size) return false;
  out->base = b + meta + NPU_META_CHAIN_OFFSET;
  out->size = static_cast<uint32_t>(chain_size);
  out->version = rd32(b + meta);
  return true;
}

// The major number sits in the upper 16 bits, minor and patch in one byte each, so 0x00020301
// reads as 2.3.1. A different minor number passes here and merely draws advice from
// log_version_advice.
bool version_supported(uint32_t version) {
  if ((version >> 16) == NPU_META_VERSION_MAJOR) return true;
  OS_LOG(OS_LOG_ERROR, "Incompatible metadata version, expected [%d.%d.xx], detected [%d.%d.%d]",
         NPU_META_VERSION_MAJOR, NPU_META_VERSION_MINOR, static_cast<int>(version >> 16),
         static_cast<int>((version >> 8) & 0xFF), static_cast<int>(version & 0xFF));
  return false;
}

}  // namespace npu_meta

using namespace npu_meta;

namespace {

constexpr uint32_t kSoftmaxLayerType = 12;
// The parameters begin where the fixed part of a layer descriptor ends, so their offset is also
// the smallest valid size.
constexpr uint32_t kLayerMinSize = NPU_META_LAYER_PARAMS;
constexpr uint8_t kLayerNetInput = 0x1;
constexpr uint8_t kLayerNetOutput = 0x2;

// Takes bits 16 to 23 of the little-endian flags word: 0x00030000 gives 3, a layer that is both
// network input and network output.
uint8_t layer_io_bits(const uint8_t* layer) { return layer[NPU_META_LAYER_FLAGS + 2]; }

// Smallest descriptor that holds every field the driver reads, by type; 0 for unknown types.
uint64_t min_desc_size(const uint8_t* d) {
  switch (desc_type(d)) {
    case NPU_META_DESC_NETWORK:
      return NPU_META_NET_SIZE + 4;
    case NPU_META_DESC_LAYER:
      return kLayerMinSize;
    case NPU_META_DESC_KERNEL: {
      // The two counts lie in the fixed part, so its presence is checked before they are read. A
      // shorter descriptor gets the fixed size as its answer, which the caller's comparison then
      // rejects.
      if (!desc_holds(d, NPU_META_KERNEL_PARAMS)) return NPU_META_KERNEL_PARAMS;
      // The tail holds 4 bytes per dimension and 8 per pair, so 4 dimensions and 2 pairs need 32
      // bytes beyond the fixed part. The sum is made in 64 bits so that huge counts cannot wrap to
      // a small size.
      return NPU_META_KERNEL_PARAMS + 4ull * rd32(d + NPU_META_KERNEL_NUM_DIMS) +
             8ull * rd32(d + NPU_META_KERNEL_NUM_PAIRS);
    }
    case NPU_META_DESC_KERNEL_GROUPS: {
      if (!desc_holds(d, NPU_META_KERNEL5_PARAMS)) return NPU_META_KERNEL5_PARAMS;
      return NPU_META_KERNEL5_PARAMS + 4ull * rd32(d + NPU_META_KERNEL_NUM_DIMS) +
             8ull * rd32(d + NPU_META_KERNEL_NUM_PAIRS);
    }
    case NPU_META_DESC_BIAS:
      return NPU_META_BIAS_QUANT + 32;
    case NPU_META_DESC_SCALE:
      return NPU_META_SCALE_VALUE + 4;
    case NPU_META_DESC_BUFFER:
      return NPU_META_BUF_END;
    case NPU_META_DESC_SLOPE:
      return NPU_META_SLOPE_ELEM_SIZE + 4;
    case NPU_META_DESC_BIAS_SCALE:
      return NPU_META_BS_SCALE + NPU_META_SCALE_VALUE + 4;
    case NPU_META_DESC_BUILD_INFO:
      // An 8-byte header and four strings of 32 bytes: 8 + 4 * 32 = 136, the layout log_build_info
      // prints.
      return 136;
    case NPU_META_DESC_TENSOR:
      return NPU_META_TENSOR_OFFSET + 4;
    case NPU_META_DESC_RESIZE: {
      // Same two steps as for kernels: the table's byte count can be read once the fixed part is
      // known to be there.
      if (!desc_holds(d, NPU_META_RESIZE_TABLE)) return NPU_META_RESIZE_TABLE;
      return NPU_META_RESIZE_TABLE + static_cast<uint64_t>(rd32(d + NPU_META_RESIZE_TABLE_BYTES));
    }
    default:
      return 0;
  }
}

// An unknown type has a minimum of 0 and fails here as well; file_layer tests for it beforehand to
// log a more useful message.
bool desc_well_formed(const uint8_t* d) {
  const uint64_t need = min_desc_size(d);
  if (need != 0 && desc_holds(d, need)) return true;
  OS_LOG(OS_LOG_ERROR, "Malformed 0x%x descriptor of %u bytes", desc_type(d), desc_size(d));
  return false;
}

template <typename T>
npu_sts_t alloc_cleared(uint64_t count, T** out) {
  *out = nullptr;
  const uint64_t bytes = count * sizeof(T);
  // A count of 0 is reported as no memory, so callers reject empty cases first if they want
  // another status.
  if (count == 0 || bytes > UINT32_MAX) return kNoMemory;
  void* p = nullptr;
  if (os_mem_alloc(static_cast<size_t>(bytes), &p) != OS_STS_SUCCESS || p == nullptr)
    return kNoMemory;
  // Later code depends on the zeroes: null pointers mean a part was not filed, and zero counts
  // mean empty lists.
  std::memset(p, 0, static_cast<size_t>(bytes));
  *out = static_cast<T*>(p);
  return kOk;
}

void free_if(void* p) {
  if (p != nullptr) os_mem_free(p);
}

// "1x1 conv" becomes "ZOR_1x1 conv", cut to the name field.
void prefix_digit_name(char* name) {
  if (!std::isdigit(static_cast<unsigned char>(name[0]))) return;
  // The name is copied out because source and target of the formatting are the same field. The
  // terminator is forced since a full field may not have one.
  char old[NPU_LAYER_NAME_SIZE];
  std::memcpy(old, name, sizeof(old));
  old[NPU_LAYER_NAME_SIZE - 1] = '\0';
  os_str_snprintf(name, NPU_LAYER_NAME_SIZE, "ZOR_%s", old);
}

// Turns "ZOR_1x1 conv" into "ZOR_1x1_conv". Client names alone are changed, so a metadata name
// matches when it is already written in this form.
void normalise_name(char* name) {
  for (uint32_t i = 0; i < NPU_LAYER_NAME_SIZE; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c != '\0' && !std::isalnum(c)) name[i] = '_';
  }
}

// Case-insensitive over at most the 128-byte field; neither side needs a terminator.
bool names_match(const char* client, const uint8_t* meta_name) {
  for (uint32_t i = 0; i < NPU_LAYER_NAME_SIZE; ++i) {
    const int a = std::tolower(static_cast<unsigned char>(client[i]));
    const int b = std::tolower(meta_name[i]);
    if (a != b) return false;
    // Equal zero bytes mean both names ended together. Running through the whole field without a
    // difference also counts as a match.
    if (a == 0) return true;
  }
  return true;
}

void log_build_info(const chain& c, npu_legacy_meta_t* meta) {
  walker w(c);
  const uint8_t* d = nullptr;
  while (w.step(&d) == 1) {
    if (desc_type(d) != NPU_META_DESC_BUILD_INFO || !desc_holds(d, 136)) continue;
    const uint32_t v = c.version;
    OS_LOG(OS_LOG_INFO, "Metadata version: %d.%d.%d", static_cast<int>(v >> 16),
           static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF));
    // The precision of 32 limits each read to its field, which need not be terminated.
    OS_LOG(OS_LOG_INFO, "NNC Revision: %.32s", reinterpret_cast<const char*>(d + 8));
    OS_LOG(OS_LOG_INFO, "NNC Branch: %.32s", reinterpret_cast<const char*>(d + 40));
    OS_LOG(OS_LOG_INFO, "NNC Timestamp: %.32s", reinterpret_cast<const char*>(d + 72));
    OS_LOG(OS_LOG_INFO, "NNC Built On: %.32s", reinterpret_cast<const char*>(d + 104));
    const uint32_t major_minor = v >> 8;
    const uint32_t patch = v & 0xFF;
    // The flag makes file_buffer take network input and output marks from the layer as well.
    // Version 2.2.1 has 0x0202 below 0x0203 and patch 1, so it is early; 2.2.2 is not. Without a
    // build-info descriptor the flag keeps its cleared value of 0.
    meta->early = (major_minor < ((2u << 8) | 3u) && patch <= 1) ? 1 : 0;
    return;
  }
  OS_LOG(OS_LOG_INFO, "NNC compiler build info is not presented");
}

// This is advice alone and does not stop the load. The major numbers already agree here, because
// GetNpuNetworkDescriptor refused other ones before.
void log_version_advice(uint32_t v) {
  const uint32_t minor = (v >> 8) & 0xFF;
  const int ma = static_cast<int>(v >> 16), mi = static_cast<int>(minor),
            pa = static_cast<int>(v & 0xFF);
  if (minor > NPU_META_VERSION_MINOR)
    OS_LOG(OS_LOG_WARNING,
           "Please update the driver from [%d.%d.%d] to [%d.%d.%d] version to support all features",
           NPU_META_VERSION_MAJOR, NPU_META_VERSION_MINOR, 0, ma, mi, pa);
  else if (minor < NPU_META_VERSION_MINOR)
    OS_LOG(
        OS_LOG_WARNING,
        "Please update the metadata from [%d.%d.%d] to [%d.%d.%d] version to support all features",
        ma, mi, pa, NPU_META_VERSION_MAJOR, NPU_META_VERSION_MINOR, 0);
}

// Files one buffer descriptor into the layer's input or output list.
npu_sts_t file_buffer(npu_legacy_meta_t* meta, uint32_t n, const uint8_t* buf) {
  npu_meta_layer_t& L = meta->layers[n];
  // The flags live in flat arrays with a fixed number of slots per layer, so slot k of layer n is
  // at n times the slot count plus k. They are kept apart from the descriptors because they may be
  // adjusted, while the blob is read-only.
  uint32_t* in_flags = meta->in_flags + static_cast<size_t>(n) * NPU_META_MAX_IN_BUFS;
  uint32_t* out_flags = meta->out_flags + static_cast<size_t>(n) * NPU_META_MAX_OUT_BUFS;
  const uint32_t flags = rd32(buf + NPU_META_BUF_FLAGS);
  const uint8_t io = L.layer != nullptr ? layer_io_bits(L.layer) : 0;

  // List and flag slot advance together, so the same index serves both later. The network-wide
  // count raised here sizes the input array in ParseNpuMetaTensorDescriptor.
  auto add_input = [&](uint32_t f) -> npu_sts_t {
    if (L.num_in_buf >= NPU_META_MAX_IN_BUFS) return kFail;
    in_flags[L.num_in_buf] = f;
    L.in_buf[L.num_in_buf++] = buf;
    if (f & NPU_META_BUF_NET_INPUT) ++meta->num_net_inputs;
    return kOk;
  };
  auto add_output = [&](uint32_t f) -> npu_sts_t {
    if (L.num_out_buf >= NPU_META_MAX_OUT_BUFS) return kFail;
    out_flags[L.num_out_buf] = f;
    L.out_buf[L.num_out_buf++] = buf;
    if (f & NPU_META_BUF_NET_OUTPUT) ++meta->num_net_outputs;
    return kOk;
  };

  if (flags & (NPU_META_BUF_CLASS_IN | NPU_META_BUF_CLASS_OUT)) {
    // The two class bits are tested independently, so a buffer carrying both is filed in both
    // lists.
    if (flags & NPU_META_BUF_CLASS_IN) {
      uint32_t f = flags;
      // With early metadata the layer's own input bit also marks its input buffers as network
      // inputs; the stored copy of the flags records this.
      if (meta->early && (io & kLayerNetInput)) f |= NPU_META_BUF_NET_INPUT;
      if (add_input(f) != kOk) return kFail;
    }
    if (flags & NPU_META_BUF_CLASS_OUT) {
      uint32_t f = flags;
      if (meta->early && (io & kLayerNetOutput)) f |= NPU_META_BUF_NET_OUTPUT;
      if (add_output(f) != kOk) return kFail;
    }
    return kOk;
  }
  if (flags != 0) return kOk;  // neither class: not filed
  // Buffers without flags are told apart by position. The first becomes an input, the second an
  // output, and any after that inputs again, since an output now exists: four of them are filed as
  // in, out, in, in.
  if (L.num_in_buf == 0 || L.num_out_buf > 0)
    return add_input((io & kLayerNetInput) ? NPU_META_BUF_NET_INPUT : 0);
  return add_output((io & kLayerNetOutput) ? NPU_META_BUF_NET_OUTPUT : 0);
}

// Files the descriptors that follow layer descriptor `layer` into record n.
npu_sts_t file_layer(const chain& c, npu_legacy_meta_t* meta, uint32_t n, const uint8_t* layer) {
  npu_meta_layer_t& L = meta->layers[n];
  walker w(c);
  // The walk starts on the layer descriptor itself, so the first step returns it and fills L.layer
  // before a buffer is filed. The caller must pass a descriptor of this same chain.
  w.pos = static_cast<uint64_t>(layer - c.base);
  const uint8_t* d = nullptr;
  int r;
  while ((r = w.step(&d)) == 1) {
    // An unknown type ends the parse instead of being skipped, because the layer could need what
    // it holds.
    if (min_desc_size(d) == 0) {
      OS_LOG(OS_LOG_INFO, "Detected unsupported 0x%x descriptor - please update ZOR driver !",
             desc_type(d));
      return kFail;
    }
    if (!desc_well_formed(d)) return kFail;
    switch (desc_type(d)) {
      case NPU_META_DESC_NETWORK:
      case NPU_META_DESC_BUILD_INFO:
        break;
      case NPU_META_DESC_LAYER: {
        // The next layer descriptor marks the end of this layer's group.
        if (d != layer) return kOk;
        const uint64_t p1 = rd32(d + NPU_META_LAYER_PART1);
        const uint64_t p2 = rd32(d + NPU_META_LAYER_PART2);
        // Both parts must fit inside the descriptor, since the pointers set below are derived from
        // these lengths. The sum is 64 bits wide and cannot wrap.
        if (NPU_META_LAYER_PARAMS + p1 + p2 > desc_size(d)) {
          OS_LOG(OS_LOG_ERROR, "Layer parameters beyond their descriptor");
          return kFail;
        }
        L.layer = d;
        L.params = d + NPU_META_LAYER_PARAMS;
        // The first end is also the start of the second part: with lengths 40 and 8 the ends lie
        // 40 and 48 bytes after params.
        L.params_end1 = L.params + p1;
        L.params_end2 = L.params_end1 + p2;
        break;
      }
      case NPU_META_DESC_KERNEL:
      case NPU_META_DESC_KERNEL_GROUPS: {
        const uint32_t nd = rd32(d + NPU_META_KERNEL_NUM_DIMS);
        L.kernel.desc = d;
        L.kernel.grouped = desc_type(d) == NPU_META_DESC_KERNEL_GROUPS ? 1 : 0;
        // Plain and grouped kernels have fixed parts of different length, so the dimension list
        // starts at a different offset. The pairs follow straight after its 4-byte entries;
        // desc_well_formed has already checked that both lists fit.
        L.kernel.dims = d + (L.kernel.grouped ? NPU_META_KERNEL5_PARAMS : NPU_META_KERNEL_PARAMS);
        L.kernel.pairs = L.kernel.dims + 4ull * nd;
        break;
      }
      case NPU_META_DESC_BIAS:
        L.pBias = d;
        break;
      case NPU_META_DESC_SCALE:
        L.pScale = d;
        break;
      case NPU_META_DESC_SLOPE:
        L.pPrelu = d;
        break;
      case NPU_META_DESC_BIAS_SCALE:
        L.bias_scale = d;
        // The combined descriptor contains a bias part and a scale part. Pointing the usual fields
        // at them lets readers use the same fields as for separate descriptors.
        L.pBias = d + NPU_META_BS_BIAS;
        L.pScale = d + NPU_META_BS_SCALE;
        break;
      case NPU_META_DESC_RESIZE:
        L.bilinear.desc = d;
        L.bilinear.params = d + NPU_META_RESIZE_TABLE;
        break;
      case NPU_META_DESC_TENSOR: {
        // The class is in the upper half of the word: 0x00010000 is an input and 0x00020000 an
        // output. Other classes are passed over without an error.
        const uint32_t cls = rd32(d + NPU_META_TENSOR_CLASS) >> 16;
        if (cls == 1) {
          if (L.num_in_tensor >= NPU_META_MAX_IN_TENSORS) return kFail;
          L.in_tensor[L.num_in_tensor++] = d;
        } else if (cls == 2) {
          if (L.num_out_tensor >= NPU_META_MAX_OUT_TENSORS) return kFail;
          L.out_tensor[L.num_out_tensor++] = d;
        }
        break;
      }
      case NPU_META_DESC_BUFFER:
        if (file_buffer(meta, n, d) != kOk) return kFail;
        break;
      default:
        return kFail;
    }
  }
  // The walk ends with 0 at the regular end of the chain, which is how the last layer finishes,
  // and with -1 when a descriptor does not fit.
  if (r < 0) {
    OS_LOG(OS_LOG_ERROR, "Metadata descriptor beyond the chain");
    return kFail;
  }
  return kOk;
}

void finish_network(npu_legacy_meta_t* meta) {
  // The last record stands for the network's output. The index needs at least one layer, which
  // ParseMetaDataParams has made certain before calling.
  const npu_meta_layer_t& last = meta->layers[meta->num_layers - 1];
  if (last.layer != nullptr) {
    meta->out_channel_padding = rd32(last.layer + NPU_META_LAYER_PAD_OC);
    meta->out_channels = rd32(last.layer + NPU_META_LAYER_OUT_C);
  }
  if (last.num_out_buf > 0) {
    meta->output_size = rd32(last.out_buf[0] + NPU_META_BUF_SIZE);
    CopyQuantParams(&meta->output_quant, last.out_buf[0] + NPU_META_BUF_QUANT);
  }
}

// ---- buffers ----

struct dim_entry {
  uint32_t type;  // 1 width, 2 height, 3 channel
  uint32_t size;
};

// Borrowed pointers into the blob, valid as long as the descriptor they came from.
struct buffer_source {
  const uint8_t* name;   // 128 bytes, or null
  const uint8_t* quant;  // 32 bytes
  uint32_t size;         // the descriptor's buffer size
};

// "$input12_3" gives 12: letters are skipped up to the first digit and reading stops at the
// underscore. "$data" has no digits and gives 0, while a name without the leading '$' keeps the
// preset. Values beyond 32 bits stay at UINT32_MAX.
uint32_t buffer_id_from_name(const uint8_t* name, uint32_t preset) {
  if (name == nullptr || name[0] != '$') return preset;
  uint32_t i = 1;
  while (i < NPU_LAYER_NAME_SIZE && name[i] != '\0' && !std::isdigit(name[i])) ++i;
  uint64_t v = 0;
  while (i < NPU_LAYER_NAME_SIZE && std::isdigit(name[i])) {
    v = v * 10 + static_cast<uint32_t>(name[i] - '0');
    if (v > UINT32_MAX) v = UINT32_MAX;
    ++i;
  }
  return static_cast<uint32_t>(v);
}

// Entries innermost first; a four-entry list is channel-blocked and its first entry the block.
npu_sts_t describe_buffer(const dim_entry* e, uint32_t count, const buffer_source& src,
                          _npu_buffer_v2_t* rec, const uint32_t valid[3], const uint32_t pads[3],
                          uint32_t fill) {
  if (count != 3 && count != 4) {
    OS_LOG(OS_LOG_INFO, "Supported only 3D and 4D buffer formats - provided [%d]",
           static_cast<int>(count));
    return kFail;
  }
  uint32_t block = 1;
  uint32_t first = 0;
  if (count == 4) {
    // The one accepted layout is channel block, width, number of channel blocks, height, from the
    // innermost outwards.
    static const uint32_t order[4] = {3, 1, 3, 2};
    for (uint32_t i = 0; i < 4; ++i) {
      if (e[i].type != order[i]) {
        OS_LOG(OS_LOG_INFO, "Unsupported buffer dimension order detected %d.[%d:%d]",
               static_cast<int>(i), static_cast<int>(e[i].type), static_cast<int>(order[i]));
        return kFail;
      }
    }
    block = e[0].size;
    first = 1;
  }
  rec->desc.num_dims = 3;
  CopyQuantParams(&rec->desc.quant, src.quant);
  // For the entries 32, width 10, 2 blocks, height 5 the strides come out as 32, 320 and 640, the
  // lengths as 10, 64 and 5, and the total as 3200. With three entries the block is 1, so sizes
  // 10, 5 and 3 give strides 1, 10 and 50.
  uint64_t stride = block;
  uint64_t total = 1;
  for (uint32_t k = 0; k < 3; ++k) {
    const dim_entry& d = e[first + k];
    if (d.type < 1 || d.type > 3) {
      OS_LOG(OS_LOG_ERROR, "Unsupported buffer dimension type detected");
      return kFail;
    }
    const uint32_t kind = d.type - 1;           // width 0, height 1, channel 2
    static const uint32_t slot[3] = {2, 1, 0};  // valid/pads are given channel, height, width
    npu_dimension_t& dim = rec->desc.dims[k];
    // For channels in the blocked layout the entry counts blocks, so the length is multiplied back
    // to channels, while the stride below still advances by the number of blocks.
    const uint64_t length =
        (count == 4 && d.type == 3) ? static_cast<uint64_t>(block) * d.size : d.size;
    if (length > UINT32_MAX || stride > UINT32_MAX) return kFail;
    uint32_t pad = pads[slot[kind]];
    const uint32_t v = valid[slot[kind]];
    // Padding that was not given is derived from the valid size: length 64 with 50 valid leaves
    // 14. The next line caps it at the length, so the element count cannot fall below zero.
    if (pad == 0 && v != 0 && v < length) pad = static_cast<uint32_t>(length - v);
    if (pad > length) pad = static_cast<uint32_t>(length);
    dim.dimtype = kind;
    dim.length = static_cast<uint32_t>(length);
    dim.num_elements = static_cast<uint32_t>(length - pad);
    dim.offset = 0;
    dim.element_size = 1;
    dim.alignment = 0;
    dim.blockSize = (count == 4 && d.type == 1) ? block : 1;
    dim.padding = pad;
    dim.stride = static_cast<uint32_t>(stride);
    stride *= d.size;
    total *= length;
    // Checked in each round, which keeps the running product small enough for 64 bits and lets the
    // total be narrowed to 32 bits afterwards.
    if (total > UINT32_MAX) return kFail;
  }
  // The id already in the record serves as the preset, so the caller must set it before this
  // function runs.
  rec->desc.BufferID = buffer_id_from_name(src.name, rec->desc.BufferID);

  // The larger of the declared and the computed size is allocated, so the memory covers both the
  // descriptor's view and the dimensions just written.
  const uint32_t size = src.size > total ? src.size : static_cast<uint32_t>(total);
  void* cpu = nullptr;
  int32_t fd = -1;
  if (size == 0 || npu_ion_malloc(size, &cpu, &fd, 0) != NPU_STS_SUCCESS || cpu == nullptr)
    return kNoMemory;
  uint32_t npu_address = 0;
  const npu_sts_t m = ioctl_map_npu_buf(fd, size, &npu_address);
  if (m != NPU_STS_SUCCESS) {
    OS_LOG(OS_LOG_ERROR, "Problem in mapping buffer to NPU, size: %d, ion fd: %d, ret: %d",
           static_cast<int>(size), static_cast<int>(fd), static_cast<int>(m));
    // A failed mapping gives the memory back at once. The record's memory fields are filled after
    // this point, so release_buffer_array sees a null address and skips the entry.
    npu_ion_free(cpu, size, fd);
    return kNoMemory;
  }
  rec->mem.size = size;
  rec->mem.cpu_address = cpu;
  rec->mem.fd = fd;
  rec->mem.npu_address = npu_address;
  if (fill) {
    const int32_t offset = static_cast<int32_t>(rd32(src.quant + 8));
    // Fills with the low byte of the negated offset, so an offset of -128 gives 0x80. The
    // subtraction is unsigned because negating the smallest signed value would overflow.
    std::memset(cpu, static_cast<uint8_t>(0u - static_cast<uint32_t>(offset)), size);
  }
  return kOk;
}

buffer_source source_of(const uint8_t* desc) {
  return buffer_source{desc + NPU_META_NAME, desc + NPU_META_BUF_QUANT,
                       rd32(desc + NPU_META_BUF_SIZE)};
}

void release_buffer_array(_npu_buffer_v2_t* a, uint32_t n) {
  if (a == nullptr) return;
  for (uint32_t i = 0; i < n; ++i) {
    npu_memory_t& m = a[i].mem;
    // An array may be partly filled when a parse fails; entries that got no memory are still zero
    // and are passed over.
    if (m.cpu_address == nullptr) continue;
    // The NPU mapping is removed before the memory behind it is freed.
    if (m.npu_address != 0) ioctl_unmap_npu_buf(m.fd, m.npu_address);
    npu_ion_free(m.cpu_address, m.size, m.fd);
  }
  os_mem_free(a);
}

// One network input or output of layer record n.
npu_sts_t describe_io(npu_network_context_t* ctx, const npu_meta_layer_t& L, const uint8_t* buf,
                      bool input, _npu_buffer_v2_t* rec) {
  const uint8_t* ld = L.layer;
  rec->desc.BufferID = input ? NPU_FIXED_INPUT_ID : NPU_FIXED_OUTPUT_ID;
  const uint32_t preset = rec->desc.BufferID;
  const bool io_layer =
      ld != nullptr && (layer_io_bits(ld) & (input ? kLayerNetInput : kLayerNetOutput));
  npu_sts_t s;
  // Once an earlier buffer has kept its preset id, buffers of layers with the matching network bit
  // are described from the layer's own geometry fields instead of the descriptor's dimension list.
  if (ctx->v1_positional_ids && io_layer) {
    const buffer_source src = source_of(buf);
    const uint32_t zero[3] = {0, 0, 0};
    if (input) {
      const uint32_t pc = rd32(ld + NPU_META_LAYER_PAD_C), ph = rd32(ld + NPU_META_LAYER_PAD_H),
                     pw = rd32(ld + NPU_META_LAYER_PAD_W);
      const uint32_t vc = rd32(ld + NPU_META_LAYER_VALID_C), vh = rd32(ld + NPU_META_LAYER_VALID_H),
                     vw = rd32(ld + NPU_META_LAYER_VALID_W);
      // Full sizes are padding plus valid size, so 2 padded and 224 valid columns make a width of
      // 226 with 224 elements. The list is plain width, height, channel.
      const dim_entry e[3] = {{1, pw + vw}, {2, ph + vh}, {3, pc + vc}};
      const uint32_t valid[3] = {vc, vh, vw}, pads[3] = {pc, ph, pw};
      s = describe_buffer(e, 3, src, rec, valid, pads, 1);
    } else {
      const uint32_t oc = rd32(ld + NPU_META_LAYER_OUT_C), opc = rd32(ld + NPU_META_LAYER_PAD_OC);
      const uint32_t ow = rd32(ld + NPU_META_LAYER_OUT_W), oh = rd32(ld + NPU_META_LAYER_OUT_H);
      // Output channels are rounded up to blocks of 32: 50 channels without padding make (50 + 31)
      // / 32 = 2 blocks. The padding is passed as zero, so describe_buffer derives 14 from the 64
      // stored and 50 valid channels.
      const uint64_t blocks = (static_cast<uint64_t>(oc) + opc + 31) / 32;
      const dim_entry e[4] = {{3, 32}, {1, ow}, {3, static_cast<uint32_t>(blocks)}, {2, oh}};
      const uint32_t valid[3] = {oc, oh, ow};
      s = describe_buffer(e, 4, src, rec, valid, zero, 0);
    }
  } else if (input) {
    // The layer can be read without a check here because ParseNpuMetaTensorDescriptor skips
    // records that have none.
    s = ParseNpuMetaBufferDescriptor(
        buf, rec, rd32(ld + NPU_META_LAYER_VALID_C), rd32(ld + NPU_META_LAYER_VALID_H),
        rd32(ld + NPU_META_LAYER_VALID_W), rd32(ld + NPU_META_LAYER_PAD_C),
        rd32(ld + NPU_META_LAYER_PAD_H), rd32(ld + NPU_META_LAYER_PAD_W), 1);
  } else {
    s = ParseNpuMetaBufferDescriptor(buf, rec, rd32(ld + NPU_META_LAYER_OUT_C),
                                     rd32(ld + NPU_META_LAYER_OUT_H),
                                     rd32(ld + NPU_META_LAYER_OUT_W), 0, 0, 0, 0);
  }
  // An unchanged id means the name supplied none. The mark is set after this buffer is done, so it
  // takes effect from the next buffer on, which makes the order of the calls matter.
  if (s == kOk && rec->desc.BufferID == preset) ctx->v1_positional_ids = 1;
  return s;
}

}  // namespace

extern "C" {

uint32_t GetQuantizationType(uint32_t code) {
  switch (code) {
    case NPU_META_QUANT_FLOAT:
      return NPU_QUANT_FLOAT;
    case NPU_META_QUANT_FXP8:
      return NPU_QUANT_FXP8;
    case NPU_META_QUANT_FXP16:
      return NPU_QUANT_FXP16;
    case NPU_META_QUANT_TF8:
      return NPU_QUANT_TF8;
    case NPU_META_QUANT_TF32:
      return NPU_QUANT_TF32;
    default:
      // The answer for an unknown code is what makes CopyQuantParams report an invalid parameter.
      return NPU_QUANT_TFNONE;
  }
}

// All fields are written even when the type is unknown, so a caller that ignores the status still
// gets the raw values with type NPU_QUANT_TFNONE; describe_buffer and finish_network do so.
npu_sts_t CopyQuantParams(_quantize_cfg_t* cfg, const uint8_t* p) {
  if (cfg == nullptr || p == nullptr) return kInvalid;
  const uint32_t code = rd32(p);
  cfg->delta = rdf(p + 4);
  cfg->offset = static_cast<float>(static_cast<int32_t>(rd32(p + 8)));
  cfg->max = rdf(p + 12);
  cfg->min = rdf(p + 16);
  cfg->fxp_offset = static_cast<int32_t>(rd32(p + 20));
  cfg->fxp_scale = rdf(p + 24);
  cfg->is_signed = rd32(p + 28);
  cfg->type = GetQuantizationType(code);
  // This type has its range recomputed from step and offset, replacing the stored limits. A delta
  // of 0.5 and an offset of -128 give -64 to 63.5.
  if (code == NPU_META_QUANT_TF8) {
    cfg->min = cfg->delta * cfg->offset;
    cfg->max = cfg->delta * (cfg->offset + 255.0f);
  }
  return cfg->type == NPU_QUANT_TFNONE ? kInvalid : kOk;
}

const uint8_t* GetNpuNetworkDescriptor(const void* blob) {
  chain c;
  if (!find_chain(blob, &c) || !version_supported(c.version) || c.size == 0) return nullptr;
  walker w(c);
  const uint8_t* d = nullptr;
  while (w.step(&d) == 1) {
    // A network descriptor too short for the fields read later is passed over, and the search goes
    // on.
    if (desc_type(d) == NPU_META_DESC_NETWORK && desc_holds(d, NPU_META_NET_SIZE + 4)) return d;
  }
  return nullptr;
}

uint32_t GetMetaDataLayersNum(const void* blob) {
  const uint8_t* net = GetNpuNetworkDescriptor(blob);
  // 0 stands for both an unusable blob and a network that declares no layers.
  return net != nullptr ? rd32(net + NPU_META_NET_LAYERS) : 0;
}

// A null current asks for the first layer; otherwise the answer is the first layer descriptor
// starting beyond it. Each call walks the chain from its beginning, so going through all layers
// this way takes quadratic time.
const uint8_t* GetNextNpuLayerDescriptor(const void* blob, const uint8_t* current) {
  chain c;
  if (!find_chain(blob, &c) || !version_supported(c.version)) return nullptr;
  uintptr_t cur = 0;
  if (current != nullptr) {
    // Addresses are compared as integers, since ordering pointers that may belong to different
    // objects is not defined in C++.
    const uintptr_t base = reinterpret_cast<uintptr_t>(c.base);
    cur = reinterpret_cast<uintptr_t>(current);
    if (cur < base || cur >= base + c.size) return nullptr;
  }
  walker w(c);
  const uint8_t* d = nullptr;
  while (w.step(&d) == 1) {
    if (current != nullptr && reinterpret_cast<uintptr_t>(d) <= cur) continue;
    if (desc_type(d) == NPU_META_DESC_LAYER && desc_holds(d, kLayerMinSize)) return d;
  }
  return nullptr;
}

npu_legacy_meta_t* npu_legacy_meta(const npu_network_context_t* ctx) {
  return ctx != nullptr ? static_cast<npu_legacy_meta_t*>(ctx->v1_metadata) : nullptr;
}

void npu_legacy_meta_release(npu_network_context_t* ctx) {
  npu_legacy_meta_t* meta = npu_legacy_meta(ctx);
  if (meta == nullptr) return;
  // A block abandoned halfway through its allocations can have null arrays, so each is tested
  // before it is freed.
  free_if(meta->layers);
  free_if(meta->in_flags);
  free_if(meta->out_flags);
  free_if(meta->image);
  os_mem_free(meta);
  ctx->v1_metadata = nullptr;
  // This is a second pointer to the layer array just freed and has to be cleared with it.
  ctx->v1_layers = nullptr;
  ctx->v1_num_layers = 0;
}

void npu_legacy_release_buffers(npu_network_context_t* ctx) {
  if (ctx == nullptr) return;
  // The counts tell how many entries to release, so they must match the arrays; both are reset
  // together, which makes a second call harmless.
  release_buffer_array(ctx->inputs, ctx->num_inputs);
  release_buffer_array(ctx->outputs, ctx->num_outputs);
  ctx->inputs = nullptr;
  ctx->outputs = nullptr;
  ctx->num_inputs = 0;
  ctx->num_outputs = 0;
}

npu_sts_t ParseMetaDataParams(npu_load_network_param_t* request, void* blob,
                              npu_network_context_t* ctx, uint32_t* map) {
  if (request == nullptr || blob == nullptr || ctx == nullptr) return kInvalid;
  chain c;
  if (!find_chain(blob, &c)) {
    OS_LOG(OS_LOG_ERROR, "Metadata block beyond the blob");
    return kFail;
  }
  const uint8_t* net = GetNpuNetworkDescriptor(blob);
  const uint32_t num_layers = net != nullptr ? rd32(net + NPU_META_NET_LAYERS) : 0;
  if (net == nullptr || num_layers == 0) return kFail;
  // Every layer needs a layer descriptor of its own in the chain.
  if (num_layers > c.size / kLayerMinSize) {
    OS_LOG(OS_LOG_ERROR, "Metadata declares %u layers in a chain of %u bytes", num_layers, c.size);
    return kFail;
  }

  // Dropping the records of an earlier parse first allows the function to be repeated on one
  // context.
  npu_legacy_meta_release(ctx);
  npu_legacy_meta_t* meta = nullptr;
  if (alloc_cleared(1, &meta) != kOk) return kNoMemory;
  // Attached before the arrays exist, so one release call cleans up whatever part was built. Later
  // failures leave the records attached, and they go with the context or the next parse.
  ctx->v1_metadata = meta;
  if (alloc_cleared(num_layers, &meta->layers) != kOk ||
      alloc_cleared(static_cast<uint64_t>(num_layers) * NPU_META_MAX_IN_BUFS, &meta->in_flags) !=
          kOk ||
      alloc_cleared(static_cast<uint64_t>(num_layers) * NPU_META_MAX_OUT_BUFS, &meta->out_flags) !=
          kOk) {
    npu_legacy_meta_release(ctx);
    return kNoMemory;
  }
  meta->blob = static_cast<const uint8_t*>(blob);
  meta->blob_size = rd32(meta->blob + NPU_BLOB_SIZE);
  meta->version = c.version;
  meta->chain = c.base;
  meta->chain_size = c.size;
  meta->network = net;
  meta->num_layers = num_layers;
  ctx->v1_layers = meta->layers;
  ctx->v1_num_layers = num_layers;

  log_version_advice(c.version);
  // Has to run before any layer is filed, because file_buffer reads the early flag it sets.
  log_build_info(c, meta);

  _npu_layer_descriptor_t* clients = request->layer_descriptors;
  const uint32_t num_clients = clients != nullptr ? request->num_layer_descriptors : 0;
  bool softmax = false;
  for (uint32_t i = 0; i < num_clients; ++i) {
    // The prefix pass stops at the first layer of this type, so names after it keep a leading
    // digit. Names are edited in place, in the client's own array.
    if (clients[i].layer_type == kSoftmaxLayerType) {
      softmax = true;
      break;
    }
    prefix_digit_name(clients[i].name);
  }

  uint32_t n = 0;
  uint32_t matched = 0;
  bool normalised = false;
  walker w(c);
  const uint8_t* d = nullptr;
  int r;
  while ((r = w.step(&d)) == 1) {
    if (desc_type(d) != NPU_META_DESC_LAYER) continue;
    if (!desc_well_formed(d)) return kFail;
    if (n >= num_layers) {
      OS_LOG(OS_LOG_ERROR, "Metadata holds more layers than the %u it declares", num_layers);
      return kFail;
    }
    // Waits for the first well-formed layer descriptor and then runs once. It has to follow the
    // prefix pass and precede the first comparison.
    if (!normalised) {
      for (uint32_t i = 0; i < num_clients; ++i) normalise_name(clients[i].name);
      normalised = true;
    }
    uint32_t found = num_clients;
    // The first client with an equal name wins, and it is not used up: a second layer of the same
    // name maps to the same client.
    for (uint32_t i = 0; i < num_clients && found == num_clients; ++i)
      if (names_match(clients[i].name, d + NPU_META_NAME)) found = i;
    if (found < num_clients) {
      // Points into the client's array, which must therefore stay alive as long as the records are
      // used.
      meta->layers[n].client = &clients[found];
      // The map is indexed by metadata layer and needs room for num_layers entries; layer 0
      // matching the third client stores 2.
      if (map != nullptr) map[n] = found;
      const npu_sts_t s = file_layer(c, meta, n, d);
      if (s != kOk) return s;
      ++matched;
    }
    // Advances for unmatched layers too, so a record's index is the layer's position in the chain.
    ++n;
  }
  if (r < 0) {
    OS_LOG(OS_LOG_ERROR, "Metadata descriptor beyond the chain");
    return kFail;
  }
  // Catches both layers without a client and a chain with fewer layers than declared: 10 declared
  // and 9 matched is reported as 1 of 10 and fails.
  if (matched != num_layers) {
    OS_LOG(OS_LOG_ERROR, "Failed to parse meta data params for %d of %d layers!",
           static_cast<int>(num_layers - matched), static_cast<int>(num_layers));
    return kFail;
  }
  finish_network(meta);
  meta->softmax_layer = softmax ? 1 : 0;
  return kOk;
}

npu_sts_t ParseNpuMetaBufferDescriptor(const uint8_t* desc, _npu_buffer_v2_t* rec, uint32_t vc,
                                       uint32_t vh, uint32_t vw, uint32_t pc, uint32_t ph,
                                       uint32_t pw, uint32_t fill) {
  if (desc == nullptr || rec == nullptr) return kFail;
  const uint32_t count = rd32(desc + NPU_META_BUF_NUM_DIMS);
  dim_entry e[4] = {};
  // Reads at most the four entries the local array holds but passes the real count on, so a list
  // of 5 is refused by describe_buffer instead of being shortened.
  for (uint32_t i = 0; i < 4 && i < count; ++i) {
    e[i].type = rd32(desc + NPU_META_BUF_DIMS + 8 * i);
    e[i].size = rd32(desc + NPU_META_BUF_DIMS + 8 * i + 4);
  }
  const uint32_t valid[3] = {vc, vh, vw}, pads[3] = {pc, ph, pw};
  return describe_buffer(e, count, source_of(desc), rec, valid, pads, fill);
}

npu_sts_t ParseNpuMetaTensorDescriptor(npu_network_context_t* ctx) {
  npu_legacy_meta_t* meta = npu_legacy_meta(ctx);
  const uint32_t nl = meta != nullptr ? meta->num_layers : 0;
  const uint32_t ni = meta != nullptr ? meta->num_net_inputs : 0;
  const uint32_t no = meta != nullptr ? meta->num_net_outputs : 0;
  // The counts come from a finished ParseMetaDataParams. A network without a marked input or
  // output is refused here, before the context's present buffers are released.
  if (nl == 0 || ni == 0 || no == 0) {
    OS_LOG(OS_LOG_ERROR, "Check ParseNpuMetaTensorDescriptor input parameters [%d:%d]",
           static_cast<int>(ni), static_cast<int>(no));
    return kFail;
  }
  npu_legacy_release_buffers(ctx);
  _npu_buffer_v2_t* in = nullptr;
  _npu_buffer_v2_t* out = nullptr;
  if (alloc_cleared(ni, &in) != kOk || alloc_cleared(no, &out) != kOk) {
    OS_LOG(OS_LOG_ERROR, "ParseNpuMetaTensorDescriptor - Memory allocation failed");
    free_if(in);
    free_if(out);
    return kNoMemory;
  }
  // Handed to the context while still zeroed, so that after a failure in the loop
  // npu_legacy_release_buffers can free the entries done so far.
  ctx->inputs = in;
  ctx->outputs = out;
  ctx->num_inputs = ni;
  ctx->num_outputs = no;
  // These run across all layers, so the buffers are numbered in chain order and not per layer.
  uint32_t ki = 0, ko = 0;
  for (uint32_t l = 0; l < nl; ++l) {
    const npu_meta_layer_t& L = meta->layers[l];
    if (L.layer == nullptr) continue;
    const uint32_t* inf = meta->in_flags + static_cast<size_t>(l) * NPU_META_MAX_IN_BUFS;
    const uint32_t* outf = meta->out_flags + static_cast<size_t>(l) * NPU_META_MAX_OUT_BUFS;
    for (uint32_t b = 0; b < L.num_in_buf; ++b) {
      if (!(inf[b] & NPU_META_BUF_NET_INPUT)) continue;
      if (ki >= ni) {
        OS_LOG(OS_LOG_INFO, "Check the parsing of metadata for BUFFER_TYPE_PARAM_FIRST");
        return kFail;
      }
      if (describe_io(ctx, L, L.in_buf[b], true, &in[ki]) != kOk) {
        OS_LOG(OS_LOG_ERROR, "ParseNpuMetaBufferDescriptor Failed for INPUT Buffers");
        return kFail;
      }
      OS_LOG(
          OS_LOG_INFO,
          "ParseNpuMetaBufferDescriptor layer: [%d] -> LAYER_TYPE_PARAM_IN_BUF[%d] - [0x%08x - %d]",
          static_cast<int>(l), static_cast<int>(b), in[ki].desc.BufferID,
          static_cast<int>(in[ki].mem.size));
      ++ki;
    }
    for (uint32_t b = 0; b < L.num_out_buf; ++b) {
      if (!(outf[b] & NPU_META_BUF_NET_OUTPUT)) continue;
      if (ko >= no) {
        OS_LOG(OS_LOG_INFO, "Check the parsing of metadata for BUFFER_TYPE_PARAM_LAST");
        return kFail;
      }
      if (describe_io(ctx, L, L.out_buf[b], false, &out[ko]) != kOk) {
        OS_LOG(OS_LOG_ERROR, "ParseNpuMetaBufferDescriptor Failed for OUTPUT Buffers");
        return kFail;
      }
      OS_LOG(OS_LOG_INFO,
             "ParseNpuMetaBufferDescriptor layer: [%d] -> LAYER_TYPE_PARAM_OUT_BUF[%d] - [0x%08x - "
             "%d]",
             static_cast<int>(l), static_cast<int>(b), out[ko].desc.BufferID,
             static_cast<int>(out[ko].mem.size));
      ++ko;
    }
  }
  return kOk;
}

npu_sts_t ParseNpuMetaImgDescriptor(const npu_load_network_param_t* request, void* image,
                                    npu_img_meta_desc_t* out) {
  if (request == nullptr || out == nullptr || request->model == nullptr) return kFail;
  const uint8_t* blob = static_cast<const uint8_t*>(request->model);
  if (request->model_size < NPU_BLOB_HEADER_SIZE) return kFail;
  uint64_t size = rd32(blob + NPU_BLOB_SIZE);
  // The walk is limited to the smaller of the declared and the supplied size, so a blob that
  // declares more than the caller passed is not read past its end.
  if (size > request->model_size) size = request->model_size;
  chain c;
  if (!find_chain(blob, size, &c) || !version_supported(c.version)) return kFail;
  out->data = image;
  walker w(c);
  const uint8_t* d = nullptr;
  bool found = false;
  while (w.step(&d) == 1) {
    const uint32_t t = desc_type(d);
    // The search has two stages: first a layer marked as network input, which gives the padding,
    // then the first complete buffer descriptor after it.
    if (!found) {
      if (t != NPU_META_DESC_LAYER || !desc_holds(d, kLayerMinSize) ||
          !(layer_io_bits(d) & kLayerNetInput))
        continue;
      found = true;
      out->pad_x = rd32(d + NPU_META_LAYER_PAD_W);
      out->pad_y = rd32(d + NPU_META_LAYER_PAD_H);
      continue;
    }
    if (t != NPU_META_DESC_BUFFER || !desc_holds(d, NPU_META_BUF_END)) continue;
    const uint8_t* q = d + NPU_META_BUF_QUANT;
    out->buffer_size = rd32(d + NPU_META_BUF_SIZE);
    out->reserved0 = rd32(d + NPU_META_BUF_IMG_WORD);
    out->data_offset = rd32(d + NPU_META_BUF_OFFSET);
    out->interleaved = rd32(d + NPU_META_BUF_ARRANGEMENT);
    out->quant_code = rd32(q);
    out->delta = rdf(q + 4);
    out->offset = static_cast<int32_t>(rd32(q + 8));
    out->max = rdf(q + 12);
    out->min = rdf(q + 16);
    out->fixed_words[0] = rd32(q + 20);
    out->fixed_words[1] = rd32(q + 24);
    // Applies the same range rule as CopyQuantParams, so both describe one buffer with equal
    // limits.
    if (out->quant_code == NPU_META_QUANT_TF8) {
      out->min = out->delta * static_cast<float>(out->offset);
      out->max = out->delta * (static_cast<float>(out->offset) + 255.0f);
    }
    break;
  }
  // Success depends on the layer alone. If no buffer descriptor follows, the buffer fields keep
  // what the caller had in them, so the structure should be initialised beforehand.
  return found ? kOk : kFail;
}

}  // extern "C"
