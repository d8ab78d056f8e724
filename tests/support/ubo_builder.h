#ifndef TESTS_SUPPORT_UBO_BUILDER_H
#define TESTS_SUPPORT_UBO_BUILDER_H

// Writes UBO objects byte by byte for tests and fuzzers: header, chunk chain, extern table
// (14- or 18-byte locations) and symbol table, with the offsets of every part reported so that
// a test can corrupt exactly one field.

#include <cstdint>
#include <string>
#include <vector>

namespace ubo_test {

struct location {
  uint32_t chunk_id;
  uint16_t field_size;
  uint16_t width;
  uint16_t bit_position;
  uint32_t byte_offset;
  int32_t addend;  // written only with 18-byte locations
};

struct extern_entry {
  uint16_t symbol_id;
  uint32_t value;
  std::vector<location> locations;
};

struct symbol {
  uint16_t id;
  std::string name;  // at most 128 bytes
};

struct chunk {
  uint32_t id;
  uint32_t size;                        // whole chunk, header included
  std::vector<uint16_t> section_types;  // one 8-byte area record each
};

// Where the builder put things, for targeted corruption.
struct layout {
  std::vector<uint32_t> chunk_offsets;
  std::vector<uint32_t> extern_entry_offsets;
  uint32_t extern_offset = 0;
  uint32_t symbol_offset = 0;
};

class ubo_builder {
 public:
  ubo_builder& version(uint32_t v);
  ubo_builder& location_size(uint32_t bytes);  // default: 14 below 0x10000, else 18
  ubo_builder& alignment(uint32_t a);          // padding of the extern table, default 16
  ubo_builder& add_chunk(uint32_t id, uint32_t size, std::vector<uint16_t> section_types = {2});
  ubo_builder& add_symbol(uint16_t id, std::string name);
  ubo_builder& add_extern(uint16_t symbol_id, uint32_t value, std::vector<location> locations);
  // A symbol "$_<buffer_id>" with the next free id and its extern entry.
  ubo_builder& add_buffer(uint32_t buffer_id, std::vector<location> locations, uint32_t value = 0);

  std::vector<uint8_t> build(layout* where = nullptr) const;

 private:
  uint32_t version_ = 0x20001;
  uint32_t loc_size_ = 0;
  uint32_t align_ = 16;
  std::vector<chunk> chunks_;
  std::vector<symbol> symbols_;
  std::vector<extern_entry> externs_;
};

// A 32-bit location at a byte offset of a chunk (what the assembler writes).
location word_at(uint32_t chunk_id, uint32_t byte_offset, int32_t addend = 0);

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v);
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v);
uint16_t get16(const std::vector<uint8_t>& b, size_t at);
uint32_t get32(const std::vector<uint8_t>& b, size_t at);

}  // namespace ubo_test

#endif
