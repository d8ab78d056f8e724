#ifndef NPU_PATCH_INFO_H
#define NPU_PATCH_INFO_H

#include <cstdint>
#include <string>

// One relocation of a 32-bit word of a section's binary. A section fills it with a location
// relative to its own binary; the assembler moves copies of it to chunk-relative locations.
struct npu_patch_info {
  std::string symbol;       // "$_" followed by the buffer id
  uint16_t byte_size = 4;   // size of the patched unit
  uint16_t bit_width = 32;  // bits written
  uint16_t bit_offset = 0;  // first bit written inside the unit
  uint32_t location = 0;    // byte position of the unit
  uint32_t chunk_id = 0;    // set by the assembler
  uint8_t area_kind = 0;    // npu_section_type of the section that made the record
  int32_t addend = 0;       // added by the loader to the symbol's address
};

#endif
