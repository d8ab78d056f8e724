// Serialised network images: a loaded network's compiled objects written out, stamped with the
// versions they were compiled for, and read back instead of compiling the model again.

#include <cstring>

#include "npu_host.h"
#include "npu_ioctl.h"
#include "npu_ion.h"
#include "npu_load_roads.h"
#include "npu_network.h"
#include "npu_network_internal.h"
#include "os_api.h"

namespace {

// Offsets of the image header; sizes are bytes.
constexpr uint32_t kModelPrefix = 28;
// Counts from the end of the model prefix: 28 + 40 = 68, which is where the sizes section begins.
constexpr uint32_t kHeaderSize = 40;
constexpr uint32_t kMagic = 0x66556253u;  // "SbUf"
constexpr uint32_t kFormat = 0x10000u;
constexpr uint32_t kSizesSection = 32;
constexpr uint32_t kSectionHeader = 12;
// Four words of 4 bytes and a buffer description of 684 bytes.
constexpr uint32_t kRecordSize = 700;
// The 112 bytes before the object, plus one 12-byte section header each for the network and the
// intermediate buffer: 112 + 12 + 12 = 136. The variable parts are the object, the network data,
// the records and the layer map.
constexpr uint32_t kFixedBytes = 136;  // everything but the four variable parts

constexpr uint32_t kAtHeaderSize = 28;
constexpr uint32_t kAtMagic = 32;
constexpr uint32_t kAtHwVersion = 36;
constexpr uint32_t kAtFwVersion = 40;
constexpr uint32_t kAtCompilerVersion = 44;
constexpr uint32_t kAtDriverVersion = 48;
constexpr uint32_t kAtFormat = 52;
constexpr uint32_t kAtSizeField = 60;
constexpr uint32_t kAtSizes = 68;
constexpr uint32_t kAtObjectSection = 100;
constexpr uint32_t kAtObject = 112;

constexpr size_t kRecordDesc = sizeof(_npu_buffer_desc_v2_t);
// The description is copied as raw memory, so its layout is part of the image format. A change to
// the size of the struct stops the build here instead of shifting every later record.
static_assert(16 + kRecordDesc == kRecordSize, "record: four words and the description");

// Reads a little-endian word byte by byte, because sections that follow a part of arbitrary length
// may start at an unaligned address. Each byte is widened before the shift, so a high bit in p[3]
// never lands in a signed int.
uint32_t rd32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The inverse of rd32, lowest byte first whatever the host order: 0x10000 is stored as 00 00 01
// 00.
void wr32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Bytes of the image a context gives; above 32 bits the network cannot be written.
uint64_t image_size_of(const npu_network_context_t* c) {
  // The sum is done in 64 bits so that it cannot wrap before the callers compare it with
  // UINT32_MAX. With an object of 1000 bytes, a network of 500, one input, one output and a
  // 40-byte map it gives 136 + 1000 + 500 + 1400 + 40 = 3076. The intermediate buffer adds
  // nothing, as only its size and id are stored.
  return kFixedBytes + static_cast<uint64_t>(c->ubo.size) + c->network.mem.size +
         static_cast<uint64_t>(kRecordSize) *
             (static_cast<uint64_t>(c->num_inputs) + c->num_outputs) +
         c->layer_map_size;
}

// All four versions must be equal, not merely compatible; a newer driver refuses an older image
// just as an older one refuses a newer.
bool versions_match(const uint8_t* image) {
  return rd32(image + kAtDriverVersion) == get_npu_drv_version() &&
         rd32(image + kAtCompilerVersion) == get_nnc_compiler_version() &&
         rd32(image + kAtHwVersion) == get_npu_hw_version() &&
         rd32(image + kAtFwVersion) == get_npu_fw_version();
}

// Looks only at the fixed header and is given no length, so the caller must supply at least 56
// readable bytes, up to the end of the format word.
npu_sts_t header_accepted(const uint8_t* image) {
  if (rd32(image + kAtHeaderSize) != kHeaderSize || rd32(image + kAtMagic) != kMagic ||
      rd32(image + kAtFormat) != kFormat || !versions_match(image)) {
    return NPU_STS_FAILURE;
  }
  return NPU_STS_SUCCESS;
}

// Writes one input or output buffer and returns the place for the next. The contents, addresses
// and file descriptor of the buffer are left out, since read_records allocates and maps new memory
// when the image is loaded.
uint8_t* put_record(uint8_t* p, const _npu_buffer_v2_t& r) {
  wr32(p, kRecordSize);
  wr32(p + 4, r.mem.size);
  wr32(p + 8, r.reserved);
  wr32(p + 12, r.mem.flags);
  std::memcpy(p + 16, &r.desc, kRecordDesc);
  return p + kRecordSize;
}

// Where the parts of a checked image lie.
struct image_layout {
  uint32_t num_inputs, num_outputs, num_layers, map_bytes;
  uint32_t perf_mode, priority, load_flags;
  uint32_t object_size, network_size, intermediate_size;
  // Ids are signed but travel as unsigned words; -1 is stored as 0xFFFFFFFF and cast back on
  // reading.
  int32_t network_id, intermediate_id;
  // These four point into the caller's image and own nothing, so the image must stay in place
  // until read_image has copied from them.
  const uint8_t* object;
  const uint8_t* network;
  const uint8_t* records;
  const uint8_t* map;
};

// Every size of the image against the bytes there, before anything is allocated.
bool check_image(const uint8_t* image, uint64_t size, image_layout* l) {
  // From here on the fixed offsets up to byte 112 can be read without a further length test.
  if (size < kFixedBytes) return false;
  // Data without this header size and magic is turned away with no log line; the refusals below
  // are logged with their reason.
  if (rd32(image + kAtHeaderSize) != kHeaderSize || rd32(image + kAtMagic) != kMagic) return false;
  const char* why = nullptr;
  const uint8_t* s = image + kAtSizes;
  const uint8_t* o = image + kAtObjectSection;
  // Held in 64 bits so that adding to a size near the 32-bit limit cannot wrap and slip past the
  // comparisons.
  const uint64_t u = rd32(o + 4);
  // The size field holds the whole length less 40, so an image of 3076 bytes carries 3036. The
  // size passed in must be the exact image length, not the capacity of a larger buffer.
  if (kHeaderSize + static_cast<uint64_t>(rd32(image + kAtSizeField)) != size) {
    why = "size field";
  } else if (rd32(image + kAtFormat) != kFormat) {
    why = "format version";
  } else if (!versions_match(image)) {
    why = "versions";
  } else if (rd32(s) != kSizesSection || rd32(o) != kSectionHeader) {
    why = "section size";
  } else if (rd32(s + 4) == 0 || rd32(s + 8) == 0 ||
             static_cast<uint64_t>(rd32(s + 16)) != 4ull * rd32(s + 12)) {
    why = "counts";
  } else if (kFixedBytes + u > size) {
    why = "object size";
  }
  if (why == nullptr) {
    const uint8_t* n = image + kAtObject + u;
    const uint64_t nbytes = rd32(n + 4);
    const uint64_t records =
        static_cast<uint64_t>(kRecordSize) * (static_cast<uint64_t>(rd32(s + 4)) + rd32(s + 8));
    // Rebuilds the length from every stored size, the counterpart of image_size_of. Equality,
    // tested before the intermediate header is read, puts that header, all the records and the map
    // inside the image.
    const uint64_t total = kFixedBytes + u + nbytes + records + rd32(s + 16);
    if (rd32(n) != kSectionHeader) {
      why = "section size";
    } else if (total != size) {
      why = "total size";
    } else if (rd32(n + kSectionHeader + nbytes) != kSectionHeader) {
      why = "section size";
    } else {
      const uint8_t* i = n + kSectionHeader + nbytes;
      const uint8_t* r = i + kSectionHeader;
      // Each record repeats its own size in its first word; the loop stops at the first one that
      // differs.
      for (uint64_t k = 0; k < records / kRecordSize && why == nullptr; ++k) {
        if (rd32(r + kRecordSize * k) != kRecordSize) why = "record size";
      }
      // The layout is filled even when a record was just refused, so it may be used only when the
      // function returns true.
      l->num_inputs = rd32(s + 4);
      l->num_outputs = rd32(s + 8);
      l->num_layers = rd32(s + 12);
      l->map_bytes = rd32(s + 16);
      l->perf_mode = rd32(s + 20);
      l->priority = rd32(s + 24);
      l->load_flags = rd32(s + 28);
      l->object_size = static_cast<uint32_t>(u);
      l->object = image + kAtObject;
      l->network_size = static_cast<uint32_t>(nbytes);
      l->network_id = static_cast<int32_t>(rd32(n + 8));
      l->network = n + kSectionHeader;
      l->intermediate_size = rd32(i + 4);
      l->intermediate_id = static_cast<int32_t>(rd32(i + 8));
      l->records = r;
      l->map = r + records;
    }
  }
  if (why != nullptr) {
    OS_LOG(OS_LOG_ERROR, "npu_deserialize_network: image refused (%s)", why);
    return false;
  }
  return true;
}

// Allocates a buffer and copies the bytes in; with null bytes the contents are left unwritten. On
// failure the descriptor is cleared again, so a later free_memory finds no address and releases
// nothing.
npu_sts_t alloc_filled(npu_memory_t* m, uint32_t size, const uint8_t* bytes) {
  std::memset(m, 0, sizeof *m);
  m->size = size;
  npu_sts_t sts = npu_alloc_memory(m);
  if (sts != NPU_STS_SUCCESS) {
    std::memset(m, 0, sizeof *m);
    return sts;
  }
  if (bytes != nullptr) npu_ion_write(m->cpu_address, m->fd, bytes, size, 1);
  return NPU_STS_SUCCESS;
}

// A null CPU address marks a buffer that was never allocated. Clearing the descriptor afterwards
// makes a repeated call release nothing.
void free_memory(npu_memory_t* m) {
  if (m->cpu_address != nullptr) npu_free_memory(m);
  std::memset(m, 0, sizeof *m);
}

// Frees each record's memory and then the array, and nulls the caller's pointer through the
// reference. It copes with a partly filled array, because entries that were not reached still have
// a null CPU address.
void free_records(_npu_buffer_v2_t*& records, uint32_t count) {
  if (records == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) free_memory(&records[i].mem);
  os_mem_free(records);
  records = nullptr;
}

// The array is handed to the caller before the loop starts and is not freed here on failure;
// read_image then releases whatever had been allocated.
npu_sts_t read_records(const uint8_t* p, uint32_t count, _npu_buffer_v2_t** out) {
  void* a = nullptr;
  if (npu_alloc_cleared(static_cast<uint64_t>(count) * sizeof(_npu_buffer_v2_t), &a) !=
      NPU_STS_SUCCESS) {
    return NPU_STS_NO_MEMORY;
  }
  _npu_buffer_v2_t* records = static_cast<_npu_buffer_v2_t*>(a);
  *out = records;
  for (uint32_t i = 0; i < count; ++i, p += kRecordSize) {
    _npu_buffer_v2_t& r = records[i];
    std::memcpy(&r.desc, p + 16, kRecordDesc);
    r.reserved = rd32(p + 8);
    void* cpu = nullptr;
    int32_t fd = -1;
    npu_sts_t sts = npu_ion_malloc(rd32(p + 4), &cpu, &fd, 0);
    if (sts != NPU_STS_SUCCESS) return sts;
    // The memory is recorded before it is mapped, so that if the mapping fails free_records can
    // still find this buffer and release it.
    r.mem.size = rd32(p + 4);
    r.mem.flags = rd32(p + 12);
    r.mem.cpu_address = cpu;
    r.mem.fd = fd;
    sts = ioctl_map_npu_buf(fd, r.mem.size, &r.mem.npu_address);
    if (sts != NPU_STS_SUCCESS) return sts;
  }
  return NPU_STS_SUCCESS;
}

// Builds the network's objects from a layout that check_image accepted. The objects should arrive
// zeroed: the cleanup below visits every buffer and both arrays, including those an early failure
// never reached. Each step runs only while the status is still success.
npu_sts_t read_image(npu_network_objects_t* o, const image_layout& l, uint32_t** layer_map) {
  o->num_inputs = l.num_inputs;
  o->num_outputs = l.num_outputs;
  o->num_layers = l.num_layers;
  o->perf_mode = l.perf_mode;
  o->priority = l.priority;
  o->load_flags = l.load_flags;
  npu_sts_t sts = alloc_filled(&o->ubo, l.object_size, l.object);
  if (sts == NPU_STS_SUCCESS && l.network_size != 0)
    sts = alloc_filled(&o->network.mem, l.network_size, l.network);
  o->network.buffer_id = l.network_id;
  o->intermediate.buffer_id = l.intermediate_id;
  // The image holds no contents for the intermediate buffer, so it is allocated at the stored size
  // and left unfilled.
  if (sts == NPU_STS_SUCCESS && l.intermediate_size != 0) {
    sts = alloc_filled(&o->intermediate.mem, l.intermediate_size, nullptr);
  }
  if (sts == NPU_STS_SUCCESS) sts = read_records(l.records, l.num_inputs, &o->inputs);
  // Output records follow directly after the input records; with two inputs they start 1400 bytes
  // in. The product fits in 32 bits because check_image matched the total against the image size.
  if (sts == NPU_STS_SUCCESS)
    sts = read_records(l.records + kRecordSize * l.num_inputs, l.num_outputs, &o->outputs);
  void* map = nullptr;
  if (sts == NPU_STS_SUCCESS && l.map_bytes != 0) {
    sts = npu_alloc_cleared(l.map_bytes, &map);
    if (sts == NPU_STS_SUCCESS) std::memcpy(map, l.map, l.map_bytes);
  }
  // One exit undoes everything. The map needs no release here, since its allocation is the last
  // step that can fail. The counts are used to free the arrays and only then reset to zero.
  if (sts != NPU_STS_SUCCESS) {
    free_memory(&o->ubo);
    free_memory(&o->network.mem);
    free_memory(&o->intermediate.mem);
    free_records(o->inputs, o->num_inputs);
    free_records(o->outputs, o->num_outputs);
    o->num_inputs = o->num_outputs = 0;
    return sts;
  }
  *layer_map = static_cast<uint32_t*>(map);
  return NPU_STS_SUCCESS;
}

// The context of a network that can be written, else null.
const npu_network_context_t* serializable_context(uint32_t handle) {
  // The pointer is used after this returns, so the callers hold the host mutex across both the
  // lookup and the use.
  const npu_network_context_t* c = npu_get_network_entry(handle);
  return c != nullptr && c->serializable ? c : nullptr;
}

}  // namespace

extern "C" {

npu_sts_t npu_get_serialize_network_size_impl(uint32_t handle, uint32_t* size);
npu_sts_t npu_serialize_network_impl(npu_load_network_param_t* request, uint32_t handle,
                                     void* image, uint32_t image_size);
npu_sts_t npu_deserialize_network_hdr_impl(const void* image);

npu_sts_t npu_get_serialize_network_size_impl(uint32_t handle, uint32_t* size) {
  // A null size is folded into the same failure as an unknown handle. No lock is taken and the
  // serializable flag is not tested here; npu_get_serialize_network_size does both.
  const npu_network_context_t* c = size != nullptr ? npu_get_network_entry(handle) : nullptr;
  if (c == nullptr) return NPU_STS_INVALID_PARAM;
  const uint64_t bytes = image_size_of(c);
  if (bytes > UINT32_MAX) return NPU_STS_NOT_SUPPORTED;
  *size = static_cast<uint32_t>(bytes);
  return NPU_STS_SUCCESS;
}

// Writes the image front to back in the order check_image walks it. The caller must hold the host
// mutex, as the context is read throughout.
npu_sts_t npu_serialize_network_impl(npu_load_network_param_t* request, uint32_t handle,
                                     void* image, uint32_t image_size) {
  if (image_size == 0 || request == nullptr || image == nullptr || request->model == nullptr) {
    return NPU_STS_INVALID_PARAM;
  }
  const npu_network_context_t* c = npu_get_network_entry(handle);
  if (c == nullptr) return NPU_STS_INVALID_PARAM;
  os_timestamp_t start;
  os_get_timestamp(&start);
  const uint64_t bytes = image_size_of(c);
  if (bytes > UINT32_MAX) return NPU_STS_NOT_SUPPORTED;
  // A larger buffer is accepted and its tail left untouched, so the length to keep is the one
  // reported by npu_get_serialize_network_size. The model must be long enough to supply the
  // 28-byte prefix.
  if (image_size < bytes || request->model_size < kModelPrefix) {
    OS_LOG(OS_LOG_ERROR,
           "npu_serialize_network: image buffer of %u bytes for %u, model of %u bytes", image_size,
           static_cast<uint32_t>(bytes), request->model_size);
    return NPU_STS_INVALID_PARAM;
  }
  uint8_t* p = static_cast<uint8_t*>(image);
  // Gives the header words that are not set below, at offsets 56 and 64, and the third word of the
  // object section a fixed value of zero.
  std::memset(p, 0, kAtObject);
  // The prefix ends exactly where the header size word begins, so nothing written below overwrites
  // it.
  std::memcpy(p, request->model, kModelPrefix);
  wr32(p + kAtHeaderSize, kHeaderSize);
  wr32(p + kAtMagic, kMagic);
  wr32(p + kAtHwVersion, get_npu_hw_version());
  wr32(p + kAtFwVersion, get_npu_fw_version());
  wr32(p + kAtCompilerVersion, get_nnc_compiler_version());
  wr32(p + kAtDriverVersion, get_npu_drv_version());
  wr32(p + kAtFormat, kFormat);
  wr32(p + kAtSizeField, static_cast<uint32_t>(bytes - kHeaderSize));
  uint8_t* s = p + kAtSizes;
  // The order is the one check_image reads back: word 0 is the section size, word 4 the map bytes,
  // words 5 to 7 the load settings. Those last three come from the request, not from the context.
  const uint32_t sizes[8] = {kSizesSection,     c->num_inputs,      c->num_outputs,
                             c->num_layers,     c->layer_map_size,  request->perf_mode,
                             request->priority, request->load_flags};
  for (int i = 0; i < 8; ++i) wr32(s + 4 * i, sizes[i]);
  wr32(p + kAtObjectSection, kSectionHeader);
  wr32(p + kAtObjectSection + 4, c->ubo.size);
  p += kAtObject;
  npu_ion_read(c->ubo.cpu_address, c->ubo.fd, p, c->ubo.size, 1);
  p += c->ubo.size;
  wr32(p, kSectionHeader);
  wr32(p + 4, c->network.mem.size);
  wr32(p + 8, static_cast<uint32_t>(c->network.buffer_id));
  p += kSectionHeader;
  // An empty network section keeps its header and id but has no bytes; read_image likewise
  // allocates nothing for it.
  if (c->network.mem.size != 0)
    npu_ion_read(c->network.mem.cpu_address, c->network.mem.fd, p, c->network.mem.size, 1);
  p += c->network.mem.size;
  wr32(p, kSectionHeader);
  wr32(p + 4, c->intermediate.mem.size);
  wr32(p + 8, static_cast<uint32_t>(c->intermediate.buffer_id));
  p += kSectionHeader;
  // Inputs must come before outputs, since read_image finds the outputs by skipping num_inputs
  // records.
  for (uint32_t i = 0; i < c->num_inputs; ++i) p = put_record(p, c->inputs[i]);
  for (uint32_t i = 0; i < c->num_outputs; ++i) p = put_record(p, c->outputs[i]);
  if (c->layer_map_size != 0) std::memcpy(p, c->layer_map, c->layer_map_size);
  OS_LOG(OS_LOG_INFO, "* NPU_Stats: npu_serialize_network(): %.2f ms", npu_elapsed_ms(start));
  return NPU_STS_SUCCESS;
}

npu_sts_t npu_get_serialize_network_size(uint32_t handle, uint32_t* size) {
  // Without the mutex the host state cannot be locked, so the call is refused before any handle is
  // looked up.
  if (g_npu_host.mutex == nullptr) return NPU_STS_NOT_SUPPORTED;
  os_mutex_lock(g_npu_host.mutex);
  npu_sts_t sts = serializable_context(handle) != nullptr
                      ? npu_get_serialize_network_size_impl(handle, size)
                      : NPU_STS_NOT_SUPPORTED;
  os_mutex_unlock(g_npu_host.mutex);
  return sts;
}

npu_sts_t npu_serialize_network(npu_load_network_param_t* request, uint32_t handle, void* image,
                                uint32_t image_size) {
  if (g_npu_host.mutex == nullptr) return NPU_STS_NOT_SUPPORTED;
  os_mutex_lock(g_npu_host.mutex);
  // The flag is checked under the same lock that covers the writing, so the context cannot change
  // between the two for callers that take this mutex.
  npu_sts_t sts = serializable_context(handle) != nullptr
                      ? npu_serialize_network_impl(request, handle, image, image_size)
                      : NPU_STS_NOT_SUPPORTED;
  os_mutex_unlock(g_npu_host.mutex);
  return sts;
}

npu_sts_t npu_deserialize_network_hdr_impl(const void* image) {
  return header_accepted(static_cast<const uint8_t*>(image));
}

npu_sts_t npu_validate_serialized_network_hdr(const void* image, const void* model) {
  if (image == nullptr || model == nullptr) return NPU_STS_FAILURE;
  const uint8_t* i = static_cast<const uint8_t*>(image);
  const uint8_t* m = static_cast<const uint8_t*>(model);
  // Word 8 of the image lies in the prefix copied from the model, so comparing it with the given
  // model's word ties the image to that model. This needs at least 12 readable bytes of the model.
  if (rd32(m) < NPU_MODEL_VERSION_2 || rd32(i + 8) != rd32(m + 8)) return NPU_STS_FAILURE;
  return npu_deserialize_network_hdr_impl(image);
}

npu_sts_t npu_deserialize_network(npu_network_objects_t* objects, const void* image,
                                  uint32_t image_size, uint32_t** layer_map) {
  // Cleared before any check, so every failure leaves the caller with a null map. Success can also
  // leave it null, when the image has no layers.
  if (layer_map != nullptr) *layer_map = nullptr;
  image_layout l;
  // Bad arguments and refused images share one status, while a failure inside read_image returns
  // its own. A caller can thus tell an unusable image from a failed allocation or mapping.
  if (objects == nullptr || image == nullptr || layer_map == nullptr ||
      !check_image(static_cast<const uint8_t*>(image), image_size, &l)) {
    return NPU_STS_NOT_SUPPORTED;
  }
  return read_image(objects, l, layer_map);
}

}  // extern "C"
