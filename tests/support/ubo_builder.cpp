/*
 * Serialises a described object into one byte vector. The chained setters only collect values;
 * build() lays out the chunks, the extern table and the symbol table after a 64-byte header,
 * growing the vector for each record before filling it. The header is filled last, since it holds
 * sizes and offsets known only then. build() does not change the builder, so it can be called
 * again after more entries are added.
 */
#include "ubo_builder.h"

#include <algorithm>

namespace ubo_test {

// Stores the low byte first whatever the host's byte order: 0x1234 becomes 34 12. The vector is
// not grown here, so it must already reach past the field.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t get16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

location word_at(uint32_t chunk_id, uint32_t byte_offset, int32_t addend) {
  return location{chunk_id, 4, 32, 0, byte_offset, addend};
}

ubo_builder& ubo_builder::version(uint32_t v) {
  version_ = v;
  return *this;
}

ubo_builder& ubo_builder::location_size(uint32_t bytes) {
  loc_size_ = bytes;
  return *this;
}

ubo_builder& ubo_builder::alignment(uint32_t a) {
  align_ = a;
  return *this;
}

ubo_builder& ubo_builder::add_chunk(uint32_t id, uint32_t size,
                                    std::vector<uint16_t> section_types) {
  chunks_.push_back(chunk{id, size, std::move(section_types)});
  return *this;
}

ubo_builder& ubo_builder::add_symbol(uint16_t id, std::string name) {
  symbols_.push_back(symbol{id, std::move(name)});
  return *this;
}

ubo_builder& ubo_builder::add_extern(uint16_t symbol_id, uint32_t value,
                                     std::vector<location> locations) {
  externs_.push_back(extern_entry{symbol_id, value, std::move(locations)});
  return *this;
}

ubo_builder& ubo_builder::add_buffer(uint32_t buffer_id, std::vector<location> locations,
                                     uint32_t value) {
  // The id is the count of symbols added so far, which is also the new entry's index in the symbol
  // table.
  const uint16_t id = static_cast<uint16_t>(symbols_.size());
  add_symbol(id, "$_" + std::to_string(buffer_id));
  return add_extern(id, value, std::move(locations));
}

std::vector<uint8_t> ubo_builder::build(layout* where) const {
  // Zero means no size was set; the default version 0x20001 then gives 18 bytes.
  const uint32_t loc_size = loc_size_ ? loc_size_ : (version_ < 0x10000 ? 14u : 18u);
  layout l;
  std::vector<uint8_t> b(64, 0);

  uint32_t largest = 0;
  for (size_t i = 0; i < chunks_.size(); ++i) {
    const chunk& c = chunks_[i];
    const uint32_t at = static_cast<uint32_t>(b.size());
    l.chunk_offsets.push_back(at);
    // The size has to cover the 12-byte chunk header and 8 bytes per section, so at least 20 for
    // one section.
    b.resize(at + c.size, 0);
    put32(b, at, c.id);
    const bool last = i + 1 == chunks_.size();
    // The link is an offset from the start of the object: a first chunk of 32 bytes stores 64 + 32
    // = 96. Zero ends the chain.
    put32(b, at + 4, last ? 0 : at + c.size);
    put16(b, at + 8, last ? 0 : static_cast<uint16_t>(chunks_[i + 1].size));
    put16(b, at + 10, static_cast<uint16_t>(c.section_types.size()));
    for (size_t s = 0; s < c.section_types.size(); ++s) {
      const size_t e = at + 12 + 8 * s;
      put16(b, e, c.section_types[s]);
      put16(b, e + 2, 1);
    }
    largest = std::max(largest, c.size);
  }

  uint32_t ext_size = 0;
  uint32_t sym_size = 0;
  // Without externs neither table is written, even if symbols were added, and the header fields
  // for both stay zero.
  if (!externs_.empty()) {
    l.extern_offset = static_cast<uint32_t>(b.size());
    for (const extern_entry& e : externs_) {
      const uint32_t at = static_cast<uint32_t>(b.size());
      l.extern_entry_offsets.push_back(at);
      // Two 18-byte locations make an entry of 10 + 36 = 46 bytes.
      const uint32_t size = 10 + loc_size * static_cast<uint32_t>(e.locations.size());
      b.resize(at + size, 0);
      put16(b, at, static_cast<uint16_t>(size));
      put16(b, at + 2, e.symbol_id);
      put32(b, at + 4, e.value);
      put16(b, at + 8, static_cast<uint16_t>(e.locations.size()));
      for (size_t k = 0; k < e.locations.size(); ++k) {
        const location& loc = e.locations[k];
        const size_t p = at + 10 + loc_size * k;
        put32(b, p, loc.chunk_id);
        put16(b, p + 4, loc.field_size);
        put16(b, p + 6, loc.width);
        put16(b, p + 8, loc.bit_position);
        put32(b, p + 10, loc.byte_offset);
        // A 14-byte location ends where the addend would start, so writing it would run into
        // whatever follows.
        if (loc_size >= 18) put32(b, p + 14, static_cast<uint32_t>(loc.addend));
      }
    }
    ext_size = static_cast<uint32_t>(b.size()) - l.extern_offset;
    // With alignment 16, a table of 46 bytes gains 2; the outer remainder keeps one of 48 from
    // gaining 16.
    ext_size += (align_ - ext_size % align_) % align_;
    b.resize(l.extern_offset + ext_size, 0);

    l.symbol_offset = static_cast<uint32_t>(b.size());
    for (const symbol& s : symbols_) {
      const size_t at = b.size();
      b.resize(at + 130, 0);
      put16(b, at, s.id);
      // Longer names are cut at 128 bytes, and a name of that length has no terminating zero in
      // its record.
      std::copy_n(s.name.begin(), std::min<size_t>(s.name.size(), 128), b.begin() + at + 2);
    }
    sym_size = static_cast<uint32_t>(b.size()) - l.symbol_offset;
  }

  b[0] = 'S';
  b[1] = 't';
  b[2] = 'A';
  b[3] = 'r';
  put32(b, 4, 64);
  put32(b, 8, version_);
  put32(b, 12, static_cast<uint32_t>(b.size()));
  put32(b, 16, static_cast<uint32_t>(chunks_.size()));
  put32(b, 20, chunks_.empty() ? 0 : chunks_[0].size);
  put32(b, 24, largest);
  if (!externs_.empty()) {
    put32(b, 28, l.symbol_offset);
    put32(b, 32, static_cast<uint32_t>(symbols_.size()));
    put32(b, 36, sym_size);
    put32(b, 40, l.extern_offset);
    put32(b, 44, static_cast<uint32_t>(externs_.size()));
    put32(b, 48, ext_size);
  }
  if (where) *where = l;
  return b;
}

}  // namespace ubo_test
