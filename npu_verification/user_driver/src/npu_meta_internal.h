#ifndef NPU_META_INTERNAL_H
#define NPU_META_INTERNAL_H

// Bounded little-endian reads and the descriptor-chain walk of older precompiled networks,
// shared by the driver's older-road sources (C++ only, not exported).

#include <cstdint>
#include <cstring>

#include "npu_metadata_parser.h"

namespace npu_meta {

constexpr npu_sts_t kOk = NPU_STS_SUCCESS;
constexpr npu_sts_t kFail = NPU_STS_FAILURE;
constexpr npu_sts_t kInvalid = NPU_STS_INVALID_PARAM;
constexpr npu_sts_t kNoMemory = NPU_STS_NO_MEMORY;

inline uint32_t rd32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline float rdf(const uint8_t* p) {
  const uint32_t w = rd32(p);
  float f;
  std::memcpy(&f, &w, sizeof(f));
  return f;
}
inline void wr32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t desc_type(const uint8_t* d) { return rd16(d); }
inline uint32_t desc_size(const uint8_t* d) { return rd32(d + 4); }

// The descriptor chain of a blob, found only when the metadata block and its chain lie inside
// the bytes the blob's size word declares.
struct chain {
  const uint8_t* base = nullptr;
  uint32_t size = 0;
  uint32_t version = 0;
};

bool find_chain(const void* blob, uint64_t blob_size, chain* out);
inline bool find_chain(const void* blob, chain* out) {
  return blob != nullptr &&
         find_chain(blob, rd32(static_cast<const uint8_t*>(blob) + NPU_BLOB_SIZE), out);
}

// Version check shared by every reader: logs and refuses another major version.
bool version_supported(uint32_t version);

// Walks the chain; step() answers 1 for a descriptor, 0 at the end (a size-0 descriptor, or the
// chain size reached) and -1 for a descriptor that does not fit the chain.
struct walker {
  const chain& c;
  uint64_t pos = 0;
  explicit walker(const chain& ch) : c(ch) {}
  int step(const uint8_t** desc) {
    if (pos >= c.size) return 0;
    if (pos + 8 > c.size) return -1;
    const uint8_t* d = c.base + pos;
    const uint32_t size = desc_size(d);
    if (size == 0) return 0;
    if (size < 8 || pos + size > c.size) return -1;
    pos += size;
    *desc = d;
    return 1;
  }
};

// A descriptor of `type` holds at least `need` bytes.
inline bool desc_holds(const uint8_t* d, uint64_t need) { return desc_size(d) >= need; }

}  // namespace npu_meta

#endif
