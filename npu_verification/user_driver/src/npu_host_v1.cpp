// Older road: load of precompiled networks and bare objects, and their execution.

#include <cstring>

#include "host_ubo.h"
#include "npu_execute_v1.h"
#include "npu_network.h"
#include "npu_parse_stats.h"
#include "npu_softmax.h"
#include "npu_host.h"
#include "npu_img_cvt.h"
#include "npu_ion.h"
#include "npu_ioctl.h"
#include "npu_legacy_load.h"
#include "npu_load_info.h"
#include "npu_load_roads.h"
#include "npu_meta_internal.h"
#include "npu_metadata_parser.h"
#include "npu_network_internal.h"
#include "npu_storage_utils.h"
#include "os_api.h"

using namespace npu_meta;

namespace {

constexpr uint32_t kFlagImageInfoOnly = 0x80u;
// Ends a precompiled load after parsing: the client gets the data image and the kernel is not
// called.
constexpr uint32_t kFlagParseOnly = 0x100u;
// Selects ioctl_load_network instead of the v2 call. Such a network has loaded_v2 at 0 and is
// executed without patch values.
constexpr uint32_t kFlagOlderLoad = 0x4000u;
constexpr uint32_t kFlagV1Api = 0x100000u;
constexpr uint32_t kPatchAlign = 4096u;
constexpr uint32_t kMemInfoBytes = 192u;  // per layer: 24 (address, size) slots
// Byte offsets of two words in the object's header; kernel_load adds the two words to get the
// leading block size.
constexpr uint32_t kUboHeaderWord1 = 4;
constexpr uint32_t kUboHeaderWord5 = 20;
constexpr uint32_t kScaleLayerWord = 368;

// A null cpu_address marks an empty record, and the record is cleared after the release, so a
// second call does nothing. The unmap needs the descriptor and therefore precedes npu_ion_free.
void release_memory(npu_memory_t* m) {
  if (m->cpu_address == nullptr) return;
  if (m->npu_address != 0) ioctl_unmap_npu_buf(m->fd, m->npu_address);
  npu_ion_free(m->cpu_address, m->size, m->fd);
  std::memset(m, 0, sizeof(*m));
}

// ION memory of `size` bytes mapped into the accelerator; `failure` is logged when mapping fails.
npu_sts_t alloc_mapped(npu_memory_t* m, uint32_t size, const char* failure) {
  std::memset(m, 0, sizeof(*m));
  void* cpu = nullptr;
  int32_t fd = -1;
  if (size == 0 || npu_ion_malloc(size, &cpu, &fd, 0) != NPU_STS_SUCCESS || cpu == nullptr)
    return kNoMemory;
  // The record is filled before the mapping so that release_memory can undo the allocation if the
  // mapping fails.
  m->size = size;
  m->cpu_address = cpu;
  m->fd = fd;
  const npu_sts_t s = ioctl_map_npu_buf(fd, size, &m->npu_address);
  if (s != NPU_STS_SUCCESS) {
    OS_LOG(OS_LOG_ERROR, "%s", failure);
    // With a zero address, release_memory skips the unmap of a mapping that was not made.
    m->npu_address = 0;
    release_memory(m);
    return s;
  }
  return kOk;
}

// Largest network data image an older precompiled network may declare.
constexpr uint32_t kMaxDataImage = 512u << 20;

// Sizes the statistics buffer and the layer map from the layer count: 10 layers give 60 and 40
// bytes. With 0 layers the map stays null. The context takes ownership only when both exist, which
// is why a lone stats buffer is freed here.
npu_sts_t alloc_stats(npu_network_context_t* c, uint32_t layers) {
  void* stats = nullptr;
  void* map = nullptr;
  if (npu_alloc_cleared(20ull + 4ull * layers, &stats) != kOk ||
      (layers != 0 && npu_alloc_cleared(4ull * layers, &map) != kOk)) {
    if (stats != nullptr) os_mem_free(stats);
    return kNoMemory;
  }
  c->stats = stats;
  c->stats_size = 20 + 4 * layers;
  c->layer_map = static_cast<uint32_t*>(map);
  c->layer_map_size = 4 * layers;
  c->num_layers = layers;
  return kOk;
}

// The destination needs NPU_LAYER_NAME_SIZE + 1 bytes: the stored name may fill its whole field
// without a terminator.
void copy_name(char* dst, const uint8_t* name) {
  std::memcpy(dst, name, NPU_LAYER_NAME_SIZE);
  dst[NPU_LAYER_NAME_SIZE] = '\0';
}

// Step 3: the parsed metadata and the object inside the blob copy.
npu_sts_t parse_blob(npu_load_network_param_t* req, npu_network_context_t* c) {
  os_timestamp_t t;
  os_get_timestamp(&t);
  uint8_t* blob = static_cast<uint8_t*>(c->v1_blob_copy);
  npu_sts_t s = ParseMetaDataParams(req, blob, c, c->layer_map);
  if (s == kOk) {
    // Offset and size come from the blob header. They are added in 64 bits, so the sum cannot wrap
    // before it is compared with the model size, which is also the size of the copy.
    const uint64_t off = rd32(blob + NPU_BLOB_UBO_OFFSET), size = rd32(blob + NPU_BLOB_UBO_SIZE);
    if (off + size > req->model_size ||
        host_ubo_init_container(&c->ubo_container, blob + off, static_cast<uint32_t>(size)) != 0) {
      // An object the reader refused must not reach the kernel.
      OS_LOG(OS_LOG_ERROR, "npu_parse_blob(): ubo init failure");
      s = kFail;
    } else {
      c->v1_ubo_size = static_cast<uint32_t>(size);
      // Points into the blob copy and is not separate memory. The object is patched in place there
      // and copied to ION memory afterwards.
      c->v1_ubo_cpu_address = blob + off;
    }
  }
  OS_LOG(OS_LOG_DEBUG, "* NPU_Stats: npu_parse_blob(): %.2f ms", npu_elapsed_ms(t));
  if (s != kOk) OS_LOG(OS_LOG_ERROR, "npu_load_network(): parsing metadata failed");
  return s;
}

// Finds how much of the image has to be copied: the part before the first layer's output buffer
// and before the converted input. With an image of 1000 bytes, an output at 800 and an input at
// 600, the result is 600. Needs at least one layer, which load_precompiled has checked.
uint32_t placed_image_size(const npu_legacy_meta_t* meta, const npu_network_context_t* c) {
  uint64_t placed = meta->image_size;
  const npu_meta_layer_t& first = meta->layers[0];
  if (first.num_out_buf > 0) {
    const uint32_t o = rd32(first.out_buf[0] + NPU_META_BUF_OFFSET);
    if (o < placed) placed = o;
  }
  if (c->v1_img_cvt_meta_present && meta->img_desc.data_offset < placed)
    placed = meta->img_desc.data_offset;
  return static_cast<uint32_t>(placed);
}

// Step 4: data image, image description, input and output records.
npu_sts_t parse_network(npu_load_network_param_t* req, npu_network_context_t* c) {
  os_timestamp_t t;
  os_get_timestamp(&t);
  npu_legacy_meta_t* meta = npu_legacy_meta(c);
  npu_sts_t s = kFail;
  if (meta != nullptr && meta->layers != nullptr) s = kOk;
  const uint32_t data_size = meta != nullptr ? rd32(meta->network + NPU_META_NET_DATA_SIZE) : 0;
  if (s == kOk && data_size == 0) s = kFail;
  // The size comes from the blob and is not tied to its length (the weights arrive from the
  // client), so it gets a ceiling of its own before a CPU copy of that size is made.
  if (s == kOk && data_size > kMaxDataImage) {
    OS_LOG(OS_LOG_ERROR, "npu_load_network(): data image of %u bytes exceeds the %u-byte limit",
           data_size, kMaxDataImage);
    s = kFail;
  }
  if (s == kOk) s = npu_alloc_cleared(data_size, reinterpret_cast<void**>(&meta->image));
  if (s == kOk) {
    meta->image_size = data_size;
    // A failure here is not an error: the network simply loads without input conversion. Otherwise
    // the context points to the description inside meta, which must live as long as that pointer
    // is used.
    if (ParseNpuMetaImgDescriptor(req, meta->image, &meta->img_desc) == kOk) {
      // The conversion writes up to the description's buffer size from the image start.
      const npu_img_meta_desc_t& d = meta->img_desc;
      if (d.buffer_size > data_size) {
        OS_LOG(OS_LOG_ERROR, "Input image [%u..%u] beyond the %u-byte data image", d.data_offset,
               d.buffer_size, data_size);
        s = kFail;
      }
      c->v1_img_cvt_meta = &meta->img_desc;
      c->v1_img_cvt_meta_present = 1;
    }
  }
  if (s == kOk) {
    // The major version is the upper half and the minor version is bits 8 to 15. 0x00020100 is
    // major 2, minor 1, which turns positional ids on; 0x00020200 does not. kFlagV1Api turns them
    // on for any version.
    const uint32_t major = meta->version >> 16, minor = (meta->version >> 8) & 0xFF;
    if (major < 3 && minor <= 1) c->v1_positional_ids = 1;
    if (req->load_flags & kFlagV1Api) {
      c->v1_positional_ids = 1;
      OS_LOG(OS_LOG_INFO, "NPU User Driver: called V1 API's based on the device libarary version");
    }
    s = ParseNpuMetaTensorDescriptor(c);
  }
  if (s == kOk) {
    // Has to follow the image description step, because placed_image_size looks at
    // v1_img_cvt_meta_present and the data offset.
    meta->placed_size = placed_image_size(meta, c);
    s = ParseLayersToDDRImg(meta->image, c);
  }
  if (s == kOk) {
    const npu_meta_layer_t& first = meta->layers[0];
    const npu_meta_layer_t& last = meta->layers[meta->num_layers - 1];
    c->v1_input_layer_index = 0;
    c->v1_output_layer_index = meta->num_layers - 1;
    // The names are copied into meta, and the context's name pointers refer to those copies.
    // npu_get_network_meta_data later looks the variables up in the object by these names.
    if (first.num_in_buf > 0) copy_name(meta->input_name, first.in_buf[0] + NPU_META_NAME);
    if (last.num_out_buf > 0) copy_name(meta->output_name, last.out_buf[0] + NPU_META_NAME);
    c->v1_input_var_name = meta->input_name;
    c->v1_output_var_name = meta->output_name;
    c->fixed_symbols = 1;
  }
  OS_LOG(OS_LOG_DEBUG, "* NPU_Stats: npu_parse_network(): %.2f ms", npu_elapsed_ms(t));
  if (s != kOk) OS_LOG(OS_LOG_ERROR, "npu_load_network(): parsing network failed");
  return s;
}

// One descriptor with the positions of its offset and size words, which differ between buffers,
// tensors, data and resize descriptors. This lets patch_items treat them alike.
struct item {
  const uint8_t* desc;
  uint32_t offset_at;
  uint32_t size_at;
};

// The items of one layer that are patched with their address in the image.
uint32_t layer_items(const npu_meta_layer_t& L, item* out) {
  uint32_t n = 0;
  // A null descriptor is skipped without leaving a gap, so the items after it move down one place.
  auto add = [&](const uint8_t* d, uint32_t off, uint32_t size) {
    if (d != nullptr) out[n++] = item{d, off, size};
  };
  const uint32_t kBufOff = NPU_META_BUF_OFFSET, kBufSize = NPU_META_BUF_SIZE;
  if (L.num_in_buf > 0) add(L.in_buf[0], kBufOff, kBufSize);
  if (L.num_in_buf > 1) add(L.in_buf[1], kBufOff, kBufSize);
  if (L.num_out_buf > 0) add(L.out_buf[0], kBufOff, kBufSize);
  if (L.num_in_tensor > 0) add(L.in_tensor[0], NPU_META_TENSOR_OFFSET, NPU_META_TENSOR_SIZE);
  if (L.num_in_tensor > 1) add(L.in_tensor[1], NPU_META_TENSOR_OFFSET, NPU_META_TENSOR_SIZE);
  if (L.num_out_tensor > 0) add(L.out_tensor[0], NPU_META_TENSOR_OFFSET, NPU_META_TENSOR_SIZE);
  const uint32_t kOff = NPU_META_DATA_OFFSET, kSize = NPU_META_DATA_SIZE;
  switch (L.client->layer_type) {
    case 5:
    case 8:
      add(L.pBias, kOff, kSize);
      add(L.kernel.desc, kOff, kSize);
      break;
    case 10:
      // The scale descriptor counts only when this parameter word of the client's layer is 1.
      if (L.client->u.words[NPU_LAYER_PARAM_WORD(kScaleLayerWord)] == 1) add(L.pScale, kOff, kSize);
      break;
    case 11:
      add(L.pPrelu, kOff, kSize);
      break;
    case 14:
      add(L.pBias, kOff, kSize);
      add(L.pScale, kOff, kSize);
      break;
    case 16:
      add(L.bilinear.desc, NPU_META_RESIZE_OFFSET, kSize);
      break;
    default:
      break;
  }
  return n;
}

// Turns each item's image offset into an accelerator address, records it and resolves the object's
// symbol of the same name. The limit is the first address past the patch buffer. It stops at the
// first failure, with the earlier symbols already patched.
npu_sts_t patch_items(npu_network_context_t* c, npu_legacy_meta_t* meta, uint64_t limit) {
  uint32_t* info = static_cast<uint32_t*>(c->v1_mem_info);
  for (uint32_t l = 0; l < meta->num_layers; ++l) {
    item items[12];
    const uint32_t n = layer_items(meta->layers[l], items);
    for (uint32_t i = 0; i < n; ++i) {
      // Added in 64 bits so that a large offset cannot wrap past the limit check. With the image
      // at 0x10001000, offset 0x200 and size 0x100, the item ends at 0x10001300, which must not
      // exceed the limit.
      const uint64_t addr =
          static_cast<uint64_t>(meta->patch_npu) + rd32(items[i].desc + items[i].offset_at);
      const uint32_t size = rd32(items[i].desc + items[i].size_at);
      if (addr + size > limit) {
        OS_LOG(OS_LOG_ERROR, "Layer %u item of %u bytes at 0x%x beyond the patch buffer", l, size,
               static_cast<uint32_t>(addr));
        return kFail;
      }
      // Each layer has 48 words and each item two. Item 1 of layer 2 uses words 98 and 99.
      uint32_t* slot = info + static_cast<size_t>(l) * (kMemInfoBytes / 4) + 2 * i;
      slot[0] = static_cast<uint32_t>(addr);
      slot[1] = size;
      char name[NPU_LAYER_NAME_SIZE + 1];
      copy_name(name, items[i].desc + NPU_META_NAME);
      // Writes into the object inside the blob copy, so this must be finished before
      // load_precompiled copies the object to ION memory.
      if (host_ubo_patch_by_name(&c->ubo_container, name, static_cast<uint32_t>(addr)) != 0)
        return kFail;
    }
  }
  return kOk;
}

// Step 6: the image in accelerator memory and the object's symbols resolved against it.
npu_sts_t patch_network(npu_network_context_t* c) {
  os_timestamp_t t;
  os_get_timestamp(&t);
  npu_legacy_meta_t* meta = npu_legacy_meta(c);
  npu_memory_t* pb = &c->v1_patch_buffer;
  npu_sts_t s = kOk;
  // The extra 4096 bytes leave room to move the image to an aligned address. The full image size
  // is reserved, not just placed_size, because items can have offsets beyond the copied part.
  if (npu_ion_malloc(meta->image_size + kPatchAlign, &pb->cpu_address, &pb->fd, 0) != kOk ||
      pb->cpu_address == nullptr) {
    OS_LOG(OS_LOG_ERROR, "npu_load_network(): patch buffer allocation failure");
    std::memset(pb, 0, sizeof(*pb));
    s = kNoMemory;
  } else {
    pb->size = meta->image_size + kPatchAlign;
    if (ioctl_map_npu_buf(pb->fd, pb->size, &pb->npu_address) != kOk) {
      OS_LOG(OS_LOG_ERROR, "npu_load_network(): patch buffer mapping failure");
      pb->npu_address = 0;
      s = kFail;
    }
  }
  const uint64_t limit = static_cast<uint64_t>(pb->npu_address) + pb->size;
  if (s == kOk) {
    // Rounds up to the next multiple of 4096: 0x10000800 becomes 0x10001000. The CPU pointer moves
    // by the same 0x800 bytes, so both addresses refer to the same byte.
    const uint64_t aligned =
        (static_cast<uint64_t>(pb->npu_address) + kPatchAlign - 1) & ~uint64_t(kPatchAlign - 1);
    meta->patch_npu = static_cast<uint32_t>(aligned);
    meta->patch_cpu = static_cast<uint8_t*>(pb->cpu_address) + (aligned - pb->npu_address);
    if (aligned + meta->placed_size > limit) s = kFail;
  }
  if (s == kOk) {
    // Only the first placed_size bytes are copied; the input and output areas behind them are
    // filled at execution.
    npu_ion_write(meta->patch_cpu, pb->fd, meta->image, meta->placed_size, 1);
    if (npu_alloc_cleared(static_cast<uint64_t>(kMemInfoBytes) * meta->num_layers,
                          &c->v1_mem_info) != kOk) {
      OS_LOG(OS_LOG_ERROR, "npu_load_network(): pMemInfo allocation failure");
      s = kFail;
    }
  }
  if (s == kOk && patch_items(c, meta, limit) != kOk) {
    OS_LOG(OS_LOG_ERROR, "Patching Failure");
    release_memory(pb);
    s = kFail;
  }
  OS_LOG(OS_LOG_DEBUG, "* NPU_Stats: npu_patch(): %.2f ms", npu_elapsed_ms(t));
  if (s != kOk) OS_LOG(OS_LOG_ERROR, "npu_load_network(): ubo patching failed");
  return s;
}

// Copies and checks the blob, parses it, and then either hands the image to the client or prepares
// patched memory for kernel_load. On failure it returns with the context partly filled;
// npu_load_network_v1 releases it.
npu_sts_t load_precompiled(npu_load_network_param_t* req, npu_network_context_t* c,
                           uint32_t* handle, bool* done) {
  c->v1_patched = 1;
  g_npu_host.standalone_input_address = 0;
  g_npu_host.standalone_output_address = 0;
  const uint8_t* model = static_cast<const uint8_t*>(req->model);
  // The header length is tested first, so the size word is not read from a model too short for a
  // header.
  if (req->model_size < NPU_BLOB_HEADER_SIZE || rd32(model + NPU_BLOB_SIZE) != req->model_size) {
    OS_LOG(OS_LOG_ERROR, "npu_load_network(): blob size does not match the model size %u",
           req->model_size);
    return kFail;
  }
  // The context owns this copy until npu_release_network_ctx_v1. Parsing and patching work on it,
  // not on the client's model.
  if (os_mem_alloc(req->model_size, &c->v1_blob_copy) != OS_STS_SUCCESS ||
      c->v1_blob_copy == nullptr) {
    c->v1_blob_copy = nullptr;
    return kNoMemory;
  }
  std::memcpy(c->v1_blob_copy, model, req->model_size);
  const uint32_t layers = GetMetaDataLayersNum(c->v1_blob_copy);
  if (layers == 0) return kFail;
  // Every layer needs a layer descriptor in the blob: bound the count before it sizes anything.
  if (layers > req->model_size / NPU_META_LAYER_PARAMS) {
    OS_LOG(OS_LOG_ERROR, "npu_load_network(): %u layers cannot fit a blob of %u bytes", layers,
           req->model_size);
    return kFail;
  }
  // Must precede parse_blob, which passes the layer map allocated here to ParseMetaDataParams.
  npu_sts_t s = alloc_stats(c, layers);
  if (s == kOk) s = parse_blob(req, c);
  if (s == kOk) s = parse_network(req, c);
  if (s != kOk) return s;
  npu_legacy_meta_t* meta = npu_legacy_meta(c);
  if (req->load_flags & kFlagParseOnly) {
    // The client's buffer holds request word 0 bytes.
    if (req->network_data == nullptr || req->network_data_size < meta->placed_size) {
      OS_LOG(OS_LOG_ERROR,
             "npu_load_network(): image of %u bytes does not fit the client's %u bytes",
             meta->placed_size, req->network_data_size);
      return kFail;
    }
    std::memcpy(req->network_data, meta->image, meta->placed_size);
    // The field works both ways: the client's capacity on entry, the number of bytes written on
    // return.
    req->network_data_size = meta->placed_size;
    // The network is registered under a fixed handle, since there is no kernel handle. Setting
    // done tells the caller to skip kernel_load.
    if (npu_add_network_entry(NPU_PARSE_ONLY_HANDLE, c) == 0) return kFail;
    c->handle = NPU_PARSE_ONLY_HANDLE;
    *handle = NPU_PARSE_ONLY_HANDLE;
    *done = true;
    return kOk;
  }
  // Patching changes the object in the blob copy, so the copy to accelerator memory comes after
  // it; the other way round the kernel would get unresolved symbols.
  s = patch_network(c);
  if (s == kOk) {
    s = alloc_mapped(&c->ubo, c->v1_ubo_size, "npu_load_network(): ubo buffer mapping failed");
    if (s == kOk)
      npu_ion_write(c->ubo.cpu_address, c->ubo.fd, c->v1_ubo_cpu_address, c->v1_ubo_size, 1);
  }
  return s;
}

// Here the model is the object itself and the weights come separately in network_data. Nothing is
// patched, and the layer count is the client's number of layer descriptors. Early returns leave
// allocated memory in the context for the caller to release.
npu_sts_t load_bare_object(npu_load_network_param_t* req, npu_network_context_t* c) {
  c->v1_patched = 0;
  if (npu_ion_malloc(req->model_size, &c->ubo.cpu_address, &c->ubo.fd, 0) != kOk ||
      c->ubo.cpu_address == nullptr) {
    std::memset(&c->ubo, 0, sizeof(c->ubo));
    return kNoMemory;
  }
  c->ubo.size = req->model_size;
  if (alloc_stats(c, req->num_layer_descriptors) != kOk) {
    OS_LOG(OS_LOG_ERROR, "npu_load_network(): stats lut initialization failure");
    return kNoMemory;
  }
  if (ioctl_map_npu_buf(c->ubo.fd, c->ubo.size, &c->ubo.npu_address) != kOk) {
    OS_LOG(OS_LOG_ERROR, "npu_load_network(): non-patched ubo buffer mapping failed");
    c->ubo.npu_address = 0;
    return kFail;
  }
  // The container is built on the ION copy, so the object must be written before
  // host_ubo_init_container reads it.
  npu_ion_write(c->ubo.cpu_address, c->ubo.fd, req->model, req->model_size, 1);
  if (host_ubo_init_container(&c->ubo_container, c->ubo.cpu_address, c->ubo.size) != 0) {
    OS_LOG(OS_LOG_ERROR, "npu_parse_blob(): ubo init failure");
    return kFail;
  }
  OS_LOG(OS_LOG_DEBUG, "networkDataSize=%d addr=0x%x", static_cast<int>(req->network_data_size),
         g_npu_host.standalone_network_address);
  // Besides the client's data, the standalone network address must be set, although the data
  // itself goes to memory allocated here.
  if (req->network_data == nullptr || req->network_data_size == 0 ||
      g_npu_host.standalone_network_address == 0) {
    OS_LOG(OS_LOG_ERROR, "No valid network data found");
    return kFail;
  }
  npu_sts_t s = alloc_mapped(&c->v1_network_data, req->network_data_size,
                             "npu_load_network(): non-patched network buffer mapping failed");
  if (s != kOk) return s;
  npu_ion_write(c->v1_network_data.cpu_address, c->v1_network_data.fd, req->network_data,
                req->network_data_size, 1);
  npu_img_meta_desc_t* desc = nullptr;
  npu_img_cvt_meta_load(&desc);
  c->v1_img_cvt_meta = desc;
  // Without a description the flag stays 0, and execution copies the input unconverted.
  c->v1_img_cvt_meta_present = desc != nullptr ? 1 : 0;
  return kOk;
}

// Sends the prepared object to the kernel and registers the context under the handle it returns.
// The caller's handle is written only after both have succeeded.
npu_sts_t kernel_load(npu_load_network_param_t* req, npu_network_context_t* c, uint32_t* handle) {
  // Read from the ION copy, which both load functions have filled by now.
  const uint32_t leading = rd32(static_cast<const uint8_t*>(c->ubo.cpu_address) + kUboHeaderWord1) +
                           rd32(static_cast<const uint8_t*>(c->ubo.cpu_address) + kUboHeaderWord5);
  const uint32_t flags = npu_get_load_ipc_flags(req->load_flags);
  const uint32_t layers = c->num_layers;
  npu_sts_t s;
  uint32_t kernel_handle = 0;
  if (!(req->load_flags & kFlagOlderLoad)) {
    npu_ioctl_load_v2_req_t r;
    std::memset(&r, 0, sizeof(r));
    r.fd = c->ubo.fd;
    r.npu_address = c->ubo.npu_address;
    r.size = c->ubo.size;
    r.leading_block_size = leading;
    r.num_layers = layers;
    r.perf_mode = req->perf_mode;
    r.flags = flags;
    r.patch_info_flag = c->v1_patched;
    if (c->v1_patched) {
      // Only precompiled networks carry patch information; a bare object goes to the kernel with
      // the flag at 0.
      s = fill_load_patch_info(&r, c);
      if (s != kOk) return s;
    }
    OS_LOG(OS_LOG_INFO, "npu_load_network(): perf mode = %d flags = 0x%x",
           static_cast<int>(r.perf_mode), r.flags);
    os_timestamp_t t;
    os_get_timestamp(&t);
    s = ioctl_load_network_v2(&r);
    OS_LOG(OS_LOG_INFO, "* NPU_Stats: npu_load_network(): NPU + kernel : %.2f ms",
           npu_elapsed_ms(t));
    kernel_handle = r.network_handle;
    // Execution depends on this: with it set, buffer addresses are sent as patch values and the
    // output size can come from the metadata.
    if (s == kOk) c->loaded_v2 = 1;
  } else {
    npu_kiv_load_network_t r;
    std::memset(&r, 0, sizeof(r));
    r.fd = c->ubo.fd;
    r.npu_address = c->ubo.npu_address;
    r.size = c->ubo.size;
    r.leading_block_size = leading;
    r.perf_mode = req->perf_mode;
    r.flags = flags;
    s = ioctl_load_network(&r);
    kernel_handle = r.network_handle;
  }
  if (s != kOk) return s;
  c->handle = kernel_handle;
  OS_LOG(OS_LOG_INFO, "npu_load_network(): network handle = 0x%x", kernel_handle);
  if (npu_add_network_entry(kernel_handle, c) == 0) {
    // Nothing could reach the network again: the kernel gives it back.
    ioctl_unload_network(kernel_handle);
    c->loaded_v2 = 0;
    return kFail;
  }
  *handle = kernel_handle;
  return kOk;
}

}  // namespace

// Releases what the older road added to the context; the context itself, its object buffer and its
// statistics are not freed here. Pointers are cleared along with their owners, so a second call
// finds nothing left in these fields.
void npu_release_network_ctx_v1(npu_network_context_t* c) {
  if (c == nullptr) return;
  npu_legacy_meta_release(c);
  if (c->v1_blob_copy != nullptr) os_mem_free(c->v1_blob_copy);
  if (c->v1_mem_info != nullptr) os_mem_free(c->v1_mem_info);
  c->v1_blob_copy = nullptr;
  c->v1_mem_info = nullptr;
  // This and the pointers below are cleared, not freed: for a precompiled network they refer to
  // the blob copy or the metadata released above.
  c->v1_ubo_cpu_address = nullptr;
  c->v1_img_cvt_meta = nullptr;
  c->v1_img_cvt_meta_present = 0;
  c->v1_input_var_name = nullptr;
  c->v1_output_var_name = nullptr;
  release_memory(&c->v1_patch_buffer);
  release_memory(&c->v1_network_data);
}

// Opens the driver, builds a context under the driver mutex and loads it by one of two roads,
// chosen by the model's contents. A successful load keeps the open reference; a failed one gives
// it back and frees the context.
npu_sts_t npu_load_network_v1(npu_load_network_param_t* req, uint32_t* handle) {
  os_timestamp_t start;
  os_get_timestamp(&start);
  if (req == nullptr || handle == nullptr || req->model == nullptr) return kInvalid;
  // Returns before the driver is opened and leaves the handle unwritten.
  if (req->load_flags & kFlagImageInfoOnly) {
    OS_LOG(OS_LOG_DEBUG, "initialize metaImageInfo");
    return kOk;
  }
  if (npu_host_open() != kOk) return kInvalid;
  os_mutex_lock(g_npu_host.mutex);
  npu_sts_t s = kOk;
  npu_network_context_t* c = nullptr;
  bool parse_only = false;
  if (g_npu_host.ctx == nullptr) {
    s = kInvalid;
  } else if (npu_alloc_cleared(sizeof(npu_network_context_t), reinterpret_cast<void**>(&c)) !=
             kOk) {
    s = kNoMemory;
  } else {
    c->owns_ion = 1;  // the object buffer is this road's own
    // The size test keeps is_blob_an_ubo from reading a model shorter than four bytes; such a
    // model goes to load_precompiled, whose size check refuses it.
    const bool bare = req->model_size >= 4 && is_blob_an_ubo(req->model);
    s = bare ? load_bare_object(req, c) : load_precompiled(req, c, handle, &parse_only);
    if (s == kOk && !parse_only) s = kernel_load(req, c, handle);
  }
  if (s == kOk && c->v1_patched && !parse_only) {
    const npu_legacy_meta_t* meta = npu_legacy_meta(c);
    OS_LOG(OS_LOG_DEBUG, "%s(): UBO Size: %d Network Size = %d", "npu_load_network_v1",
           static_cast<int>(c->ubo.size),
           static_cast<int>(rd32(meta->network + NPU_META_NET_SIZE)));
  }
  if (s != kOk) {
    OS_LOG(OS_LOG_ERROR, "npu_load_network failed");
    // Registration is the last step that can fail on either road, so a context that gets here is
    // not in the network table and can be freed.
    if (c != nullptr) {
      npu_release_network_ctx(c);
      os_mem_free(c);
    }
  }
  os_mutex_unlock(g_npu_host.mutex);
  // Balances the npu_host_open above, after the mutex has been unlocked.
  if (s != kOk) npu_host_close();
  OS_LOG(OS_LOG_INFO, "* NPU_Stats: npu_load_network(): %.2f ms", npu_elapsed_ms(start));
  return s;
}

// ---------------------------------------------------------------------------------------------
// Older execution.

namespace {

// Starts cleared: the release looks only at what the call placed here.
struct io_buffer {
  npu_memory_t mem{};       // driver-allocated memory (direct form)
  npu_buffer_v1_t alloc{};  // the client's record with the call's memory (npu_alloc_buffer form)
  // These four fields describe the buffer whichever form supplied it. They own nothing: free_io
  // works from mem or alloc, and client buffers fill just these.
  uint8_t* cpu = nullptr;
  uint32_t npu = 0;
  int32_t fd = -1;
  uint32_t size = 0;
};

// Moves the client's bits to their kernel positions: 0-1 to 8-9, 24 to 10, 25-27 to 16-18 and 19
// to 4; the rest are dropped. Example: 0x01080003 becomes 0x300 + 0x400 + 0x10 = 0x710.
uint32_t kernel_exec_flags(uint32_t f) {
  return ((f & 0x3u) << 8) | (((f >> 24) & 1u) << 10) | (((f >> 25) & 0x7u) << 16) |
         (((f >> 19) & 1u) << 4);
}

// Adds up the parts requested by the flags. With 10 layers, 0x2 gives 48 bytes, and bit 24 as well
// makes 60. The sum is kept in 64 bits and capped, so a huge layer count cannot wrap to a small
// size.
uint32_t stats_bytes(uint32_t f, uint32_t layers) {
  uint64_t n = 0;
  if (f & 0x1u) n += 8;
  if (f & 0x2u) n += 8 + 4ull * layers;
  if (f & (1u << 24)) n += 12;
  return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

// Gets memory through npu_alloc_buffer or directly, depending on the flag, and then fills the
// common fields. After a failure, free_io may still be called on the same buffer.
npu_sts_t alloc_io(uint32_t handle, uint32_t flags, const npu_buffer_v1_t& record, uint32_t size,
                   io_buffer* b) {
  b->size = size;
  if (flags & NPU_EXEC_V1_ALLOC_BUFFER) {
    // Works on a copy of the client's record, so the client does not see the temporary addresses.
    b->alloc = record;
    b->alloc.size = size;
    b->alloc.data = nullptr;
    b->alloc.npu_address = 0;
    // free_io takes a descriptor of 0 as nothing allocated, so this keeps the client's own
    // descriptor from being freed if the allocation fails.
    b->alloc.fd = 0;
    npu_alloc_buffer_req_t r;
    std::memset(&r, 0, sizeof(r));
    r.handle = handle;
    r.buffer = &b->alloc;
    const npu_sts_t s = npu_alloc_buffer(&r);
    if (s != kOk) return s;
    b->cpu = static_cast<uint8_t*>(b->alloc.data);
    b->npu = b->alloc.npu_address;
    b->fd = b->alloc.fd;
  } else {
    const npu_sts_t s = alloc_mapped(&b->mem, size, "npu_execute_network(): buffer mapping failed");
    if (s != kOk) return s;
    b->cpu = static_cast<uint8_t*>(b->mem.cpu_address);
    b->npu = b->mem.npu_address;
    b->fd = b->mem.fd;
  }
  return b->cpu != nullptr ? kOk : kFail;
}

void free_io(uint32_t handle, uint32_t flags, io_buffer* b) {
  // Without this flag the memory belongs to the client and is left alone.
  if (!(flags & NPU_EXEC_V1_DRIVER_BUFFERS)) return;
  if (flags & NPU_EXEC_V1_ALLOC_BUFFER) {
    if (b->alloc.fd <= 0) return;
    npu_free_buffer_req_t r;
    r.handle = handle;
    r.buffer = &b->alloc;
    // This form goes through the network's delayed list, so the memory normally stays mapped until
    // a later flush; the direct form below is released at once.
    npu_free_buffer(&r);
  } else {
    release_memory(&b->mem);
  }
}

// The converted input lies in the data image from the description's data offset.
npu_sts_t convert_input(const npu_buffer_v1_t* in, const npu_img_meta_desc_t* d,
                        const io_buffer& ib, uint32_t* converted) {
  // A copy of the record, so pointing data at the temporary memory does not change the client's.
  npu_buffer_v1_t src = *in;
  void* copy = nullptr;
  // An input that has a descriptor is first copied to ordinary memory, and the conversion reads
  // that copy.
  if (in->fd > 0) {
    if (in->size == 0 || os_mem_alloc(in->size, &copy) != OS_STS_SUCCESS || copy == nullptr) {
      OS_LOG(OS_LOG_ERROR, "Input Buffer for Image Conversion allocation failed");
      return kFail;
    }
    std::memcpy(copy, in->data, in->size);
    src.data = copy;
  }
  OS_LOG(OS_LOG_DEBUG, "Started Input Data conversion");
  const npu_sts_t s = npu_img_conversion(&src, d);
  OS_LOG(OS_LOG_DEBUG, "Finished Input Data conversion %d, size=%d", static_cast<int>(s),
         static_cast<int>(d->buffer_size));
  if (copy != nullptr) os_mem_free(copy);
  if (s != kOk) return s;
  // The buffer size counts from the start of the image, so the input's length is the difference:
  // 5000 with an offset of 1000 gives 4000 bytes. An offset past the end gives 0, and the result
  // is cut to the accelerator buffer.
  uint32_t n = d->buffer_size >= d->data_offset ? d->buffer_size - d->data_offset : 0;
  if (n > ib.size) n = ib.size;
  OS_LOG(OS_LOG_DEBUG, "Started Write of Input Data, size=%d, outBufSize=%d", static_cast<int>(n),
         static_cast<int>(ib.size));
  npu_ion_write(ib.cpu, ib.fd, static_cast<const uint8_t*>(d->data) + d->data_offset, n, 1);
  OS_LOG(OS_LOG_DEBUG, "Finished Write of Input Data");
  *converted = n;
  return kOk;
}

// Reads the accelerator's output into ordinary memory and delivers it in one of three forms:
// softmax results, raw bytes with their quantization, or floats.
npu_sts_t read_output(const npu_network_context_t* c, uint32_t flags, const io_buffer& ob,
                      npu_buffer_v1_t* out) {
  const npu_legacy_meta_t* meta = npu_legacy_meta(c);
  uint8_t* tmp = nullptr;
  if (npu_alloc_cleared(ob.size, reinterpret_cast<void**>(&tmp)) != kOk) return kNoMemory;
  OS_LOG(OS_LOG_DEBUG, "Starting Read of Output Data");
  npu_ion_read(ob.cpu, ob.fd, tmp, ob.size, 1);
  OS_LOG(OS_LOG_DEBUG, "Finished Read of Output Data");
  // Capped at the bytes actually read, so the code below does not run past tmp. Without metadata
  // the buffer size and the client's own quantization are used.
  uint32_t net_size = meta != nullptr ? meta->output_size : ob.size;
  if (net_size > ob.size) net_size = ob.size;
  const _quantize_cfg_t q = meta != nullptr ? meta->output_quant : out->quant;
  npu_sts_t s = kOk;
  if ((flags & NPU_EXEC_V1_SOFTMAX) && meta != nullptr && meta->softmax_layer) {
    npu_softmax_record_t rec;
    std::memset(&rec, 0, sizeof(rec));
    // Scores of a float output take four bytes each: count only those that were read.
    rec.num_elements = q.type == NPU_QUANT_FLOAT ? net_size / 4 : net_size;
    rec.data = tmp;
    rec.quant = q;
    s = npu_tf_softmax(&rec, out);
  } else if (out->quant.type != NPU_QUANT_FLOAT) {
    // The raw bytes stay quantized, so the client gets the parameters needed to interpret them.
    // The copy stops at the smaller of the two sizes.
    out->quant.min = q.min;
    out->quant.max = q.max;
    out->quant.offset = q.offset;
    out->quant.delta = q.delta;
    std::memcpy(out->data, tmp, out->size < net_size ? out->size : net_size);
  } else {
    // One output byte becomes one four-byte float, so the count is limited by both the client's
    // room and the bytes read.
    const uint32_t n = out->size / 4 < net_size ? out->size / 4 : net_size;
    const uint32_t ch = meta != nullptr ? meta->out_channels : 0;
    // A channel count of 0 or above n gives no rows; nothing is written and the call still
    // succeeds.
    const uint32_t rows = (ch == 0 || ch > n) ? 0 : n / ch;
    // Rows may be further apart in the source than in the result. With n = 29 and 10 channels
    // there are 2 rows and a step of 14: row 1 is read from byte 14 and written from float 10. As
    // rows * step is at most n, the reads stay within the output.
    const uint32_t step = rows != 0 ? n / rows : 0;
    float* dst = static_cast<float*>(out->data);
    for (uint32_t i = 0; i < rows; ++i)
      for (uint32_t k = 0; k < ch; ++k) dst[i * ch + k] = TF8ToFloat(tmp[i * step + k], q);
  }
  os_mem_free(tmp);
  return s;
}

// Runs with g_npu_host.mutex held by the caller. It chooses or allocates the buffers, brings in
// the input, runs the network and delivers the output. The statistics status goes back separately,
// so it does not hide the result of the execution.
npu_sts_t execute_locked(npu_execute_network_param_t* req, npu_sts_t* stats_sts) {
  if (req == nullptr) return kInvalid;
  npu_network_context_t* c = npu_get_network_entry(req->handle);
  if (c == nullptr) return kFail;
  if (g_npu_host.ctx == nullptr || g_npu_host.ctx->open_count < 1) return kInvalid;
  // The client's flags count only if they include NPU_EXEC_V1_FLAGS_GIVEN; otherwise the defaults
  // replace them all.
  uint32_t flags = (req->flags & NPU_EXEC_V1_FLAGS_GIVEN) ? req->flags : NPU_EXEC_V1_DEFAULT_FLAGS;
  npu_buffer_v1_t* in = req->inputs;
  npu_buffer_v1_t* out = req->outputs;
  // Comes before the null checks, so the conversion test receives the client's pointers as they
  // are.
  if (flags & NPU_EXEC_V1_CONVERSION_TEST) return npu_img_conversion_exec_test(in, out);
  if (in == nullptr || out == nullptr || in->data == nullptr || out->data == nullptr)
    return kInvalid;
  const npu_legacy_meta_t* meta = npu_legacy_meta(c);
  // The metadata's size is used for v2-loaded networks that have metadata, unless the client asks
  // for its own size.
  const uint32_t out_size = (!c->loaded_v2 || (flags & NPU_EXEC_V1_CLIENT_SIZE) || meta == nullptr)
                                ? out->size
                                : meta->output_size;

  io_buffer ib, ob;
  // An unmapped input makes the driver allocate both buffers, even if the output has an address.
  // The flags are changed in this local copy, so alloc_io and free_io follow the same form.
  if (in->npu_address == 0) {
    flags |= NPU_EXEC_V1_DRIVER_BUFFERS | NPU_EXEC_V1_ALLOC_BUFFER;
  } else {
    OS_LOG(OS_LOG_DEBUG, "In npu_execute_network: IO buffer already allocated");
  }
  npu_sts_t s = kOk;
  if (flags & NPU_EXEC_V1_DRIVER_BUFFERS) {
    OS_LOG(OS_LOG_DEBUG, "Alloc in user driver");
    if (!(flags & NPU_EXEC_V1_ALLOC_BUFFER))
      OS_LOG(OS_LOG_DEBUG, "ddrInputAddress=0x%x", g_npu_host.standalone_input_address);
    s = alloc_io(req->handle, flags, *in, in->size, &ib);
    if (s == kOk) s = alloc_io(req->handle, flags, *out, out_size, &ob);
  } else if (out->size < out_size) {
    // The accelerator writes the whole network output into the client's buffer.
    OS_LOG(OS_LOG_ERROR, "Allocated output buffer is too small for results [0x%x] !", out_size);
    s = kInvalid;
  } else {
    ib.cpu = static_cast<uint8_t*>(in->data);
    ib.npu = in->npu_address;
    ib.fd = in->fd;
    ib.size = in->size;
    ob.cpu = static_cast<uint8_t*>(out->data);
    ob.npu = out->npu_address;
    ob.fd = out->fd;
    ob.size = out_size < out->size ? out_size : out->size;
  }
  if (s == kOk) {
    OS_LOG(OS_LOG_DEBUG, "npu physical address input %lu", static_cast<unsigned long>(ib.npu));
    OS_LOG(OS_LOG_DEBUG, "npu physical address output %lu", static_cast<unsigned long>(ob.npu));
  }
  bool done = false;
  if (s == kOk) {
    const npu_img_meta_desc_t* d = c->v1_img_cvt_meta_present
                                       ? static_cast<const npu_img_meta_desc_t*>(c->v1_img_cvt_meta)
                                       : nullptr;
    if (d == nullptr) {
      OS_LOG(OS_LOG_DEBUG, "Started Write of Input Data");
      // With the client's own buffer the input is already in place, so there is nothing to copy.
      if (ib.cpu != in->data)
        npu_ion_write(ib.cpu, ib.fd, in->data, in->size < ib.size ? in->size : ib.size, 1);
      OS_LOG(OS_LOG_DEBUG, "Finished Write of Input Data");
    } else {
      uint32_t n = 0;
      s = convert_input(in, d, ib, &n);
      if (s == kOk && (flags & NPU_EXEC_V1_CLIENT_SIZE)) {
        // Conversion only: the converted input follows the placed image in the output.
        const uint64_t at = meta != nullptr ? meta->placed_size : 0;
        // Nothing is copied unless the whole input fits behind the image; the sum is 64-bit and
        // cannot wrap. Either way the accelerator is not started on this path.
        if (at + n > out->size)
          s = kFail;
        else
          std::memcpy(static_cast<uint8_t*>(out->data) + at,
                      static_cast<const uint8_t*>(d->data) + d->data_offset, n);
        done = true;
      }
    }
  }
  if (s == kOk && !done) {
    // Paired with npu_ion_end_sync below, which is also reached when the execution fails.
    npu_ion_start_sync(ob.fd);
    npu_ioctl_exec_v2_req_t r;
    std::memset(&r, 0, sizeof(r));
    r.network_handle = c->handle;
    r.patch_values_flag = c->loaded_v2;
    r.flags = kernel_exec_flags(flags);
    r.stats_buf = c->stats;
    const uint32_t want = stats_bytes(flags, c->num_layers);
    // Limited to what alloc_stats reserved: the flags can ask for more than the buffer holds.
    r.stats_size = want < c->stats_size ? want : c->stats_size;
    // Both fixed symbols get their address, from cleared memory.
    npu_kiv_patch_value_t values[2];
    std::memset(values, 0, sizeof(values));
    if (c->loaded_v2) {
      // A v2-loaded network gets its buffer addresses with each execution through the fixed output
      // and input ids. The array must stay in scope until the ioctl returns.
      values[0].value = ob.npu;
      values[0].id = NPU_FIXED_OUTPUT_ID;
      values[1].value = ib.npu;
      values[1].id = NPU_FIXED_INPUT_ID;
      r.num_patch_values = 2;
      r.patch_values = values;
    }
    os_timestamp_t t;
    os_get_timestamp(&t);
    s = ioctl_exec_network_v2(&r);
    OS_LOG(OS_LOG_INFO, "* NPU_Stats: npu_execute_network(): NPU + kernel : %.2f ms",
           npu_elapsed_ms(t));
    npu_ion_end_sync(ob.fd);
    *stats_sts = npu_process_stats(c, flags, req->layer_profile, 1);
    if (s == kOk) {
      // Networks from the older load get the output copied as it is, without dequantization or
      // softmax.
      if (!c->loaded_v2)
        npu_ion_read(ob.cpu, ob.fd, out->data, out_size < ob.size ? out_size : ob.size, 1);
      else
        s = read_output(c, flags, ob, out);
    }
  }
  // Reached by success and failure alike once buffers may exist; the early returns above come
  // before any allocation. A buffer that was not filled is still in its cleared state and is
  // skipped.
  free_io(req->handle, flags, &ib);
  free_io(req->handle, flags, &ob);
  return s;
}

}  // namespace

extern "C" npu_sts_t npu_execute_network_ver1(npu_execute_network_param_t* req) {
  os_timestamp_t start;
  os_get_timestamp(&start);
  // Tested before locking, since without a mutex there is nothing to lock; execute_locked tests
  // the context again under the lock.
  if (g_npu_host.mutex == nullptr || g_npu_host.ctx == nullptr) return kInvalid;
  os_mutex_lock(g_npu_host.mutex);
  npu_sts_t stats_sts = kOk;
  npu_sts_t s = execute_locked(req, &stats_sts);
  os_mutex_unlock(g_npu_host.mutex);
  OS_LOG(OS_LOG_INFO, "* NPU_Stats: npu_execute_network(): %.2f ms", npu_elapsed_ms(start));
  // An execution error takes precedence. If only the statistics failed, the output has already
  // been delivered although an error is returned.
  if (s == kOk && stats_sts != kOk) {
    OS_LOG(OS_LOG_ERROR, "Execute success with stats processing error");
    return stats_sts;
  }
  return s;
}
