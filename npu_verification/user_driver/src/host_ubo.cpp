// Reader and patcher of UBO objects. Objects are untrusted: every chunk, table, entry and
// location is checked against the bytes of the object before it is followed.

#include "host_ubo.h"

#include <cstdio>
#include <cstring>

#include "os_api.h"

namespace {

// Reads an object that holds a header, a forward chain of chunks, a symbol table and an extern
// table, and writes values into bit fields of the chunks in place. Functions that take a container
// need host_ubo_init_container first; it checks the object and keeps pointers into the caller's
// buffer, which must outlive the container. Patching by name goes from the symbol entry to its
// 16-bit id, to the extern entry with that id, to its locations, and then to the chunks they name.
// The lookups take the same path but only read. Locations come in two layouts, chosen by the
// version word or by a _v1 or _v2 function.
constexpr uint32_t kVersionRefused = 0x10001u;
constexpr uint32_t kFirstVersion2Rules = 0x10000u;
// patch_loc shifts a 32-bit number right by the bit index, so a wider field would need a shift of
// 32 or more, which C++ leaves undefined.
constexpr uint32_t kMaxWidth = 32u;
// Size in bits of the work buffer in patch_loc; bit_range_valid holds every bit range to it, so
// the copy into that buffer cannot overrun.
constexpr uint32_t kWorkAreaBits = HOST_UBO_BUCKET_SIZE * 8u;

// Byte offsets in the object header. The offset, count and size words of a table are adjacent, and
// locate_table relies on this: it is given the first and reads the others at +4 and +8.
enum : uint32_t {
  kHdrVersion = 8,
  kHdrSymOffset = 28,
  kHdrSymCount = 32,
  kHdrSymSize = 36,
  kHdrExtOffset = 40,
  kHdrExtCount = 44,
  kHdrExtSize = 48,
};

#define UBO_ERR(...) OS_LOG(OS_LOG_ERROR, __VA_ARGS__)

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Assembles the word from single bytes, lowest first, so the host's byte order and the address's
// alignment do not matter; location fields at offsets 10 and 14 need this. The bytes 78 56 34 12
// give 0x12345678. The casts come before the shifts so that a top byte of 0x80 or more does not
// shift into the sign of an int.
uint32_t rd32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

const uint8_t* bytes_of(const host_ubo_container_t* c) {
  return reinterpret_cast<const uint8_t*>(c->words);
}

uint8_t* bytes_of(host_ubo_container_t* c) { return reinterpret_cast<uint8_t*>(c->words); }

uint32_t version_of(const host_ubo_container_t* c) { return rd32(bytes_of(c) + kHdrVersion); }

// Patching picks its location size from the version word alone.
uint32_t patch_loc_size(uint32_t version) {
  return version < kFirstVersion2Rules ? HOST_UBO_LOC_V1_SIZE : HOST_UBO_LOC_V2_SIZE;
}

// The lookups read version-2 locations only for major version 2.
uint32_t lookup_loc_size(uint32_t version) {
  return (version >> 16) == 2 ? HOST_UBO_LOC_V2_SIZE : HOST_UBO_LOC_V1_SIZE;
}

// One parsed location; fields as in the object.
struct location {
  uint32_t chunk_id;
  uint32_t field_size;
  uint32_t width;
  uint32_t bit_position;
  uint32_t byte_offset;
  int32_t addend;
};

// Both layouts agree in bytes 0 to 13; version 2 adds a signed addend in bytes 14 to 17. The
// caller must have checked that the entry holds the location, since nothing is checked here.
location read_location(const uint8_t* p, bool v2) {
  location l;
  l.chunk_id = rd32(p);
  l.field_size = rd16(p + 4);
  l.width = rd16(p + 6);
  l.bit_position = rd16(p + 8);
  l.byte_offset = rd32(p + 10);
  l.addend = v2 ? static_cast<int32_t>(rd32(p + 14)) : 0;
  return l;
}

// The bit range must lie inside the field and the patcher's work area.
bool bit_range_valid(const location& l) {
  // With a 4-byte field, bit 28 and width 4 end at 32 and pass, while width 5 ends at 33 and is
  // refused. Width 0 is valid and later writes nothing.
  const uint64_t end = static_cast<uint64_t>(l.bit_position) + l.width;
  return l.width <= kMaxWidth && end <= 8ull * l.field_size && end <= kWorkAreaBits;
}

bool field_inside(const location& l, uint32_t chunk_size) {
  // Added in 64 bits: offset 0xFFFFFFFF plus size 4 would wrap to 3 in 32 bits and seem to fit.
  return static_cast<uint64_t>(l.byte_offset) + l.field_size <= chunk_size;
}

// Extern entry found in the table, with its locations bounds-checked for one location size.
struct extern_ref {
  uint8_t* entry;
  uint32_t num_locs;
};

// Walks the extern table; calls visit(entry, index, entry_size) until it returns true.
// Returns -1 for a malformed table, 1 when visit stopped the walk, 0 at the end.
template <typename Visit>
int walk_externs(const host_ubo_container_t* c, Visit visit) {
  // Without an extern table the walk simply ends, so such an object passes validation, while
  // find_extern reports any id as absent.
  if (!c->externs) return 0;
  uint64_t pos = 0;
  for (uint32_t i = 0; i < c->num_externs; ++i) {
    // The fixed header must fit before its size field is read. The entry's own size is then
    // checked too, so visitors may read the id at offset 2, the word at 4 and the location count
    // at 8.
    if (pos + HOST_UBO_EXTERN_HEADER_SIZE > c->externs_size) {
      UBO_ERR("host_ubo: extern entry %u beyond the extern table", i);
      return -1;
    }
    uint8_t* e = c->externs + pos;
    const uint32_t entry_size = rd16(e);
    // Entries vary in length and are chained by this size. The lower limit also makes each step
    // move forward, as a size of 0 would visit the same entry again.
    if (entry_size < HOST_UBO_EXTERN_HEADER_SIZE || pos + entry_size > c->externs_size) {
      UBO_ERR("host_ubo: extern entry %u has invalid size %u", i, entry_size);
      return -1;
    }
    if (visit(e, i, entry_size)) return 1;
    pos += entry_size;
  }
  return 0;
}

// Checks that an entry holds its locations at the given size.
bool entry_holds(const uint8_t* e, uint32_t entry_size, uint32_t loc_size) {
  // The location count at offset 8 comes from the object, so it is weighed against the entry's own
  // size before loc_at indexes with it. The answer depends on loc_size: an entry may hold its
  // locations in the shorter layout but not in the longer one.
  const uint64_t need = HOST_UBO_EXTERN_HEADER_SIZE + static_cast<uint64_t>(rd16(e + 8)) * loc_size;
  if (need > entry_size) {
    UBO_ERR("host_ubo: extern entry of size %u too small for %u locations", entry_size,
            rd16(e + 8));
    return false;
  }
  return true;
}

// Finds the extern entry of a symbol id: 0 found, -1 absent or malformed.
int find_extern(const host_ubo_container_t* c, uint32_t id, uint32_t loc_size, extern_ref* out) {
  uint8_t* found = nullptr;
  uint32_t found_size = 0;
  const int rc = walk_externs(c, [&](uint8_t* e, uint32_t, uint32_t size) {
    // The first entry with the id wins and later duplicates are not reached. Stored ids have 16
    // bits, so an id above 65535 matches nothing.
    if (rd16(e + 2) != id) return false;
    found = e;
    found_size = size;
    return true;
  });
  // Only 1 means that the visitor set found; testing rc first keeps entry_holds from being called
  // with a null entry.
  if (rc != 1 || !entry_holds(found, found_size, loc_size)) return -1;
  out->entry = found;
  out->num_locs = rd16(found + 8);
  return 0;
}

// Does no range check: i must be below num_locs, and the entry must have passed entry_holds with
// the same loc_size.
const uint8_t* loc_at(const extern_ref& r, uint32_t i, uint32_t loc_size) {
  return r.entry + HOST_UBO_EXTERN_HEADER_SIZE + static_cast<size_t>(i) * loc_size;
}

// End of the last chunk: the first table that starts after it, else the object's end.
uint32_t last_chunk_end(const host_ubo_container_t* c, uint32_t start) {
  // With a chunk at 100, externs at 300, symbols at 400 and an object of 600 bytes, the end is 300
  // and the chunk has 200 bytes. Tables in front of the chunk do not count. The tables must
  // already be located, or the chunk would appear to run to the object's end.
  uint32_t end = c->size;
  const uint8_t* base = bytes_of(c);
  if (c->externs) {
    const uint32_t off = static_cast<uint32_t>(c->externs - base);
    if (off > start && off < end) end = off;
  }
  if (c->symbols) {
    const uint32_t off = static_cast<uint32_t>(c->symbols - base);
    if (off > start && off < end) end = off;
  }
  return end;
}

// Chunk at `start`: checks its header and section entries and yields its extent and successor
// (0 for the last chunk). The chain must run strictly forward inside the object.
int chunk_at(const host_ubo_container_t* c, uint32_t start, uint32_t* size, uint32_t* next) {
  // Checked first because the link at offset 4 and the section count at offset 10 are read from
  // this header.
  if (static_cast<uint64_t>(start) + HOST_UBO_CHUNK_HEADER_SIZE > c->size) {
    UBO_ERR("host_ubo: chunk at %u beyond the object (size %u)", start, c->size);
    return -1;
  }
  const uint8_t* p = bytes_of(c) + start;
  const uint32_t nxt = rd32(p + 4);
  uint32_t end;
  if (nxt == 0) {
    end = last_chunk_end(c, start);
  } else if (nxt <= start || nxt >= c->size) {
    UBO_ERR("host_ubo: chunk at %u links to invalid next chunk %u", start, nxt);
    return -1;
  } else {
    end = nxt;
  }
  const uint64_t header = HOST_UBO_CHUNK_HEADER_SIZE +
                          static_cast<uint64_t>(rd16(p + 10)) * HOST_UBO_SECTION_ENTRY_SIZE;
  // The section entries follow the chunk header directly and must end before the next chunk or
  // table begins.
  if (header > end - start) {
    UBO_ERR("host_ubo: section entries of chunk at %u exceed the chunk", start);
    return -1;
  }
  *size = end - start;
  *next = nxt;
  return 0;
}

// Calls visit(chunk_start, chunk_size) for every chunk in chain order until it returns non-zero.
template <typename Visit>
int walk_chunks(const host_ubo_container_t* c, Visit visit) {
  // The first chunk has no link of its own; it sits directly behind the object header, and the
  // others are reached through the next field.
  uint32_t start = HOST_UBO_HEADER_SIZE;
  for (;;) {
    uint32_t size = 0, next = 0;
    // A broken chain gives -1, the same value visitors use for failure, so callers cannot tell the
    // two apart. Chunks ahead of the break have been visited by then.
    if (chunk_at(c, start, &size, &next) != 0) return -1;
    const int rc = visit(start, size);
    if (rc != 0) return rc;
    if (next == 0) return 0;
    start = next;
  }
}

// Locates one table; a table outside the object is left out, a malformed one refused.
int locate_table(host_ubo_container_t* c, uint32_t off_field, uint32_t entry_min, uint8_t** table,
                 uint32_t* table_size, uint32_t* count) {
  const uint8_t* h = bytes_of(c);
  const uint32_t off = rd32(h + off_field);
  // The count is taken as signed, so 0x80000000 and above turn negative and are refused below
  // instead of passing as huge tables.
  const int32_t n = static_cast<int32_t>(rd32(h + off_field + 4));
  const uint32_t size = rd32(h + off_field + 8);
  *table = nullptr;
  *table_size = 0;
  *count = 0;
  // This test runs before the refusal, so a table that reaches past the object counts as absent
  // even when its count is negative. Its outputs stay null and 0, and the object can still be
  // accepted.
  if (off == 0 || n == 0 || static_cast<uint64_t>(off) + size > c->size) return 0;
  // entry_min is the full entry size for symbols, so this check alone lets
  // host_ubo_get_symbol_entry index the table freely. Extern entries can be longer, so for them it
  // is only a first filter and walk_externs checks each one.
  if (n < 0 || off < HOST_UBO_HEADER_SIZE || static_cast<uint64_t>(n) * entry_min > size) {
    UBO_ERR("host_ubo: table at %u with %d entries does not fit its %u bytes", off, n, size);
    return -1;
  }
  *table = bytes_of(c) + off;
  *table_size = size;
  *count = static_cast<uint32_t>(n);
  return 0;
}

// Every location of every entry: bit range valid, field inside the chunk of its id.
int validate_locations(const host_ubo_container_t* c) {
  // Uses the layout that the version-driven patch functions will use. The lookups may choose
  // another, which is why find_extern checks the entry again with its own size.
  const uint32_t loc_size = patch_loc_size(version_of(c));
  const bool v2 = loc_size == HOST_UBO_LOC_V2_SIZE;
  // The first pass needs no chunks: it proves that every entry holds its locations and that their
  // bit ranges are valid. The second pass relies on it and calls loc_at without repeating
  // entry_holds.
  int bad = walk_externs(c, [&](uint8_t* e, uint32_t i, uint32_t size) {
    if (!entry_holds(e, size, loc_size)) return true;
    const extern_ref r{e, rd16(e + 8)};
    for (uint32_t k = 0; k < r.num_locs; ++k) {
      if (!bit_range_valid(read_location(loc_at(r, k, loc_size), v2))) {
        UBO_ERR("host_ubo: extern %u location %u has an invalid bit range", i, k);
        return true;
      }
    }
    return false;
  });
  // Catches both a malformed table (-1) and a visitor that stopped at a bad location (1).
  if (bad != 0) return -1;
  // Runs even when there are no externs, so a broken chunk chain is refused here in any case.
  return walk_chunks(c, [&](uint32_t start, uint32_t chunk_size) {
    const uint32_t id = rd32(bytes_of(c) + start);
    const int rc = walk_externs(c, [&](uint8_t* e, uint32_t i, uint32_t) {
      const extern_ref r{e, rd16(e + 8)};
      for (uint32_t k = 0; k < r.num_locs; ++k) {
        const location l = read_location(loc_at(r, k, loc_size), v2);
        // A location whose chunk id matches no chunk is accepted; patching skips it too, because
        // patch_chunk_by_id compares the same ids.
        if (l.chunk_id == id && !field_inside(l, chunk_size)) {
          UBO_ERR("host_ubo: extern %u location %u lies outside chunk %u", i, k, id);
          return true;
        }
      }
      return false;
    });
    return rc != 0 ? -1 : 0;
  });
}

// Reads bytes 0 to 11, which the caller must have available. Major versions 0 to 2 pass: 0x2FFFF
// is accepted, 0x30000 is not, and the one refused version is tested separately.
bool header_acceptable(const uint8_t* p) {
  if (rd32(p) != HOST_UBO_MAGIC_WORD) return false;
  const uint32_t version = rd32(p + kHdrVersion);
  return version != kVersionRefused && (version >> 16) < 3;
}

// Turns id 7 into the symbol name "$_7". The number belongs to the name and need not equal the
// 16-bit id stored in that symbol's entry.
void encode_id(uint32_t id, char (&name)[HOST_UBO_ENCODED_ID_MAX + 1]) {
  std::snprintf(name, sizeof name, "$_%u", id);
}

// Symbol names fill at most 128 bytes, without terminator when they use all of them.
bool name_matches(const uint8_t* field, const char* name) {
  // Looking one byte past the limit separates a name of exactly 128 characters, which can match a
  // field without terminator, from a longer one, which never matches.
  const size_t len = strnlen(name, HOST_UBO_SYMBOL_NAME_SIZE + 1);
  if (len > HOST_UBO_SYMBOL_NAME_SIZE) return false;
  const char* stored = reinterpret_cast<const char*>(field);
  return strnlen(stored, HOST_UBO_SYMBOL_NAME_SIZE) == len && std::memcmp(stored, name, len) == 0;
}

int patch_loc(host_ubo_chunk_ctx_t* ctx, const void* location_record, uint32_t value, bool v2) {
  if (!ctx || !ctx->chunk || !location_record) return -1;
  const location l = read_location(static_cast<const uint8_t*>(location_record), v2);
  // Checked again although host_ubo_init_container did so, because callers can pass a location
  // record, chunk context or layout that it never saw.
  if (!bit_range_valid(l) || !field_inside(l, ctx->size)) {
    UBO_ERR("host_ubo: invalid location (offset %u, size %u, bit %u, width %u)", l.byte_offset,
            l.field_size, l.bit_position, l.width);
    return -1;
  }
  // The sum wraps modulo 2^32, which makes negative addends work: 0x1000 with addend -4 gives
  // 0xFFC. Bits of the sum above the field's width are dropped without an error.
  const uint32_t number = v2 ? value + static_cast<uint32_t>(l.addend) : value;
  uint8_t work[HOST_UBO_BUCKET_SIZE];
  uint8_t* field = ctx->chunk + l.byte_offset;
  const uint32_t first = l.bit_position / 8;
  // Only the bytes the range touches are copied. Bit 5 with width 6 gives first 0 and end (5 + 6 +
  // 7) / 8 = 2, so two bytes; bit 12 with width 4 gives first 1 and end 2, so one byte. Width 0
  // copies nothing.
  const uint32_t end = l.width == 0 ? first : (l.bit_position + l.width + 7) / 8;
  std::memcpy(work, field + first, end - first);
  for (uint32_t i = 0; i < l.width; ++i) {
    // Bit index within the work buffer, which starts at byte first: for bit position 12 the lowest
    // value bit goes to bit 4 of work[0]. Neighbouring bits keep their old values since each one
    // is set or cleared singly.
    const uint32_t bit = l.bit_position + i - first * 8;
    const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
    if ((number >> i) & 1u)
      work[bit / 8] |= mask;
    else
      work[bit / 8] &= static_cast<uint8_t>(~mask);
  }
  std::memcpy(field + first, work, end - first);
  return 0;
}

int patch_chunk_by_id(host_ubo_container_t* c, host_ubo_chunk_ctx_t* ctx, uint32_t id,
                      uint32_t value, bool v2) {
  if (!c || !c->words || !ctx || !ctx->chunk) return -1;
  const uint32_t loc_size = v2 ? HOST_UBO_LOC_V2_SIZE : HOST_UBO_LOC_V1_SIZE;
  extern_ref r;
  if (find_extern(c, id, loc_size, &r) != 0) return -1;
  // The chunk's id is its first word. Locations for other chunks are skipped, so an extern with
  // none in this chunk gives 0 and leaves it unchanged.
  const uint32_t chunk_id = rd32(ctx->chunk);
  for (uint32_t k = 0; k < r.num_locs; ++k) {
    const uint8_t* loc = loc_at(r, k, loc_size);
    if (rd32(loc) != chunk_id) continue;
    const int rc = patch_loc(ctx, loc, value, v2);
    if (rc != 0) return rc;
  }
  return 0;
}

int patch_by_id(host_ubo_container_t* c, uint32_t id, uint32_t value, bool v2) {
  if (!c || !c->words) return -1;
  extern_ref r;
  // Makes an unknown id fail before any chunk is touched. The walk below stops at the first
  // failure, and fields written before it keep their new values.
  if (find_extern(c, id, v2 ? HOST_UBO_LOC_V2_SIZE : HOST_UBO_LOC_V1_SIZE, &r) != 0) return -1;
  return walk_chunks(c, [&](uint32_t start, uint32_t size) {
    host_ubo_chunk_ctx_t ctx;
    if (host_ubo_init_chunk(&ctx, bytes_of(c) + start, size) != 0) return -1;
    return patch_chunk_by_id(c, &ctx, id, value, v2);
  });
}

int patch_by_name(host_ubo_container_t* c, const char* name, uint32_t value, bool v2) {
  const uint8_t* sym = host_ubo_get_symbol_entry(c, name);
  if (!sym) return -1;
  // The first two bytes of a symbol entry hold the id that links it to the extern table; the name
  // follows at offset 2.
  return patch_by_id(c, rd16(sym), value, v2);
}

int patch_by_encoded_id(host_ubo_container_t* c, uint32_t id, uint32_t value, bool v2) {
  char name[HOST_UBO_ENCODED_ID_MAX + 1];
  encode_id(id, name);
  return patch_by_name(c, name, value, v2);
}

bool uses_v1_rules(const host_ubo_container_t* c) {
  // A null or empty container gives false without reading the version; the version 2 path chosen
  // then returns -1 itself.
  return c && c->words && version_of(c) < kFirstVersion2Rules;
}

// Extern entry of a symbol name, for the lookups (their own location size).
int find_extern_by_name(const host_ubo_container_t* c, const char* name, extern_ref* out) {
  const uint8_t* sym = host_ubo_get_symbol_entry(c, name);
  if (!sym) return -1;
  return find_extern(c, rd16(sym), lookup_loc_size(version_of(c)), out);
}

int find_extern_by_encoded_id(const host_ubo_container_t* c, uint32_t id, extern_ref* out) {
  char name[HOST_UBO_ENCODED_ID_MAX + 1];
  encode_id(id, name);
  return find_extern_by_name(c, name, out);
}

void to_var_info(const uint8_t* loc, host_ubo_var_info_t* out) {
  // Reading the version 1 layout is enough for both, since the record has no addend. The 16-bit
  // casts lose nothing because read_location took these fields from 16-bit values.
  const location l = read_location(loc, false);
  out->chunk_id = l.chunk_id;
  out->field_size = static_cast<uint16_t>(l.field_size);
  out->width = static_cast<uint16_t>(l.width);
  out->bit_position = static_cast<uint16_t>(l.bit_position);
  out->byte_offset = l.byte_offset;
}

}  // namespace

extern "C" {

int host_ubo_verify_header(const void* object) {
  if (!object) return -1;
  return header_acceptable(static_cast<const uint8_t*>(object)) ? 0 : -1;
}

int host_ubo_init_container(host_ubo_container_t* container, void* object, uint32_t size) {
  if (!container || !object) return -1;
  // Cleared before the checks so that a refused object leaves null words, which later calls answer
  // with a failure. The result is built in a local and copied only on success.
  std::memset(container, 0, sizeof *container);
  const uint8_t* p = static_cast<const uint8_t*>(object);
  if (size < HOST_UBO_HEADER_SIZE) {
    UBO_ERR("host_ubo: object of %u bytes is shorter than its header", size);
    return -1;
  }
  if (!header_acceptable(p)) {
    UBO_ERR("host_ubo: not an object or unsupported version 0x%x", rd32(p + kHdrVersion));
    return -1;
  }
  host_ubo_container_t c{};
  c.words = static_cast<uint32_t*>(object);
  c.halfwords = static_cast<uint16_t*>(object);
  c.size = size;
  // The order matters: both tables must be located before validate_locations, which walks the
  // externs and uses the table offsets to find where the last chunk ends.
  if (locate_table(&c, kHdrSymOffset, HOST_UBO_SYMBOL_ENTRY_SIZE, &c.symbols, &c.symbols_size,
                   &c.num_symbols) != 0 ||
      locate_table(&c, kHdrExtOffset, HOST_UBO_EXTERN_HEADER_SIZE, &c.externs, &c.externs_size,
                   &c.num_externs) != 0 ||
      validate_locations(&c) != 0) {
    UBO_ERR("host_ubo: malformed object refused");
    return -1;
  }
  *container = c;
  return 0;
}

int host_ubo_init_chunk(host_ubo_chunk_ctx_t* chunk_ctx, void* chunk, uint32_t size) {
  if (!chunk_ctx || !chunk) return -1;
  std::memset(chunk_ctx, 0, sizeof *chunk_ctx);
  uint8_t* p = static_cast<uint8_t*>(chunk);
  if (size < HOST_UBO_CHUNK_HEADER_SIZE) return -1;
  const uint32_t n = rd16(p + 10);
  if (HOST_UBO_CHUNK_HEADER_SIZE + static_cast<uint64_t>(n) * HOST_UBO_SECTION_ENTRY_SIZE > size) {
    UBO_ERR("host_ubo: %u section entries exceed a chunk of %u bytes", n, size);
    return -1;
  }
  chunk_ctx->chunk = p;
  chunk_ctx->size = size;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* s = p + HOST_UBO_CHUNK_HEADER_SIZE + i * HOST_UBO_SECTION_ENTRY_SIZE;
    // Section pointers lead into the chunk itself. If a type occurs twice the last entry wins, and
    // types other than 1 to 3 are ignored.
    switch (rd16(s)) {
      case 1:
        chunk_ctx->section1 = s;
        break;
      case 2:
        chunk_ctx->section2 = s;
        break;
      case 3:
        chunk_ctx->section3 = s;
        break;
      default:
        break;
    }
  }
  return 0;
}

uint8_t* host_ubo_get_symbol_entry(const host_ubo_container_t* container, const char* name) {
  if (!container || !container->symbols || !name) return nullptr;
  for (uint32_t i = 0; i < container->num_symbols; ++i) {
    uint8_t* e = container->symbols + static_cast<size_t>(i) * HOST_UBO_SYMBOL_ENTRY_SIZE;
    if (name_matches(e + 2, name)) return e;
  }
  return nullptr;
}

uint8_t* host_ubo_get_extern_entry(const host_ubo_container_t* container, uint32_t id) {
  // The version is read from the object, so words must be tested before lookup_loc_size gets its
  // argument.
  if (!container || !container->words) return nullptr;
  extern_ref r;
  return find_extern(container, id, lookup_loc_size(version_of(container)), &r) == 0 ? r.entry
                                                                                     : nullptr;
}

uint8_t* host_ubo_get_extern_entry_by_encoded_id(const host_ubo_container_t* container,
                                                 uint32_t id) {
  if (!container || !container->words) return nullptr;
  extern_ref r;
  return find_extern_by_encoded_id(container, id, &r) == 0 ? r.entry : nullptr;
}

int host_ubo_patch_chunk_loc_v1(host_ubo_chunk_ctx_t* chunk_ctx, const void* location,
                                uint32_t value) {
  return patch_loc(chunk_ctx, location, value, false);
}

int host_ubo_patch_chunk_loc_v2(host_ubo_chunk_ctx_t* chunk_ctx, const void* location,
                                uint32_t value) {
  return patch_loc(chunk_ctx, location, value, true);
}

int host_ubo_patch_chunk_by_id_v1(host_ubo_container_t* container, host_ubo_chunk_ctx_t* chunk_ctx,
                                  uint32_t id, uint32_t value) {
  return patch_chunk_by_id(container, chunk_ctx, id, value, false);
}

int host_ubo_patch_chunk_by_id_v2(host_ubo_container_t* container, host_ubo_chunk_ctx_t* chunk_ctx,
                                  uint32_t id, uint32_t value) {
  return patch_chunk_by_id(container, chunk_ctx, id, value, true);
}

int host_ubo_patch_by_id_v1(host_ubo_container_t* container, uint32_t id, uint32_t value) {
  return patch_by_id(container, id, value, false);
}

int host_ubo_patch_by_id_v2(host_ubo_container_t* container, uint32_t id, uint32_t value) {
  return patch_by_id(container, id, value, true);
}

int host_ubo_patch_by_name_v1(host_ubo_container_t* container, const char* name, uint32_t value) {
  return patch_by_name(container, name, value, false);
}

int host_ubo_patch_by_name_v2(host_ubo_container_t* container, const char* name, uint32_t value) {
  return patch_by_name(container, name, value, true);
}

int host_ubo_patch_by_encoded_id_v1(host_ubo_container_t* container, uint32_t id, uint32_t value) {
  return patch_by_encoded_id(container, id, value, false);
}

int host_ubo_patch_by_encoded_id_v2(host_ubo_container_t* container, uint32_t id, uint32_t value) {
  return patch_by_encoded_id(container, id, value, true);
}

int host_ubo_patch_by_name(host_ubo_container_t* container, const char* name, uint32_t value) {
  return patch_by_name(container, name, value, !uses_v1_rules(container));
}

int host_ubo_patch_by_id(host_ubo_container_t* container, uint32_t id, uint32_t value) {
  return patch_by_id(container, id, value, !uses_v1_rules(container));
}

int host_ubo_patch_by_encoded_id(host_ubo_container_t* container, uint32_t id, uint32_t value) {
  return patch_by_encoded_id(container, id, value, !uses_v1_rules(container));
}

int host_ubo_global_patch(host_ubo_container_t* container, uint32_t base) {
  if (!container || !container->externs || container->num_externs == 0) return -1;
  int result = -1;
  const int rc = walk_externs(container, [&](uint8_t* e, uint32_t index, uint32_t) {
    // The value is the entry's word at offset 4 plus base, modulo 2^32, and the id is the entry's
    // position in the table. At position 2, a word of 0x100 with base 0x8000 patches id 2 with
    // 0x8100.
    result = host_ubo_patch_by_id(container, index, rd32(e + 4) + base);
    return false;
  });
  return rc < 0 ? -1 : result;
}

int host_ubo_get_variable_info(const host_ubo_container_t* container, const char* name,
                               host_ubo_var_info_t* record) {
  if (!container || !container->words || !record) return -1;
  extern_ref r;
  if (find_extern_by_name(container, name, &r) != 0 || r.num_locs == 0) return -1;
  // Reports the first location only; host_ubo_get_variable_info_by_encoded_id returns all of them.
  // On failure the record is left as it was.
  to_var_info(loc_at(r, 0, lookup_loc_size(version_of(container))), record);
  return 0;
}

uint32_t host_ubo_get_variable_address(const host_ubo_container_t* container, const char* name) {
  if (!container || !container->words) return 0xFFFFFFFFu;
  extern_ref r;
  // An extern without locations counts as not found. A stored word of 0xFFFFFFFF cannot be told
  // from this failure value.
  if (find_extern_by_name(container, name, &r) != 0 || r.num_locs == 0) return 0xFFFFFFFFu;
  return rd32(r.entry + 4);
}

int host_ubo_get_variable_info_by_encoded_id(const host_ubo_container_t* container, uint32_t id,
                                             host_ubo_var_info_t** records, uint32_t* count) {
  if (!container || !container->words || !records || !count) return -1;
  extern_ref r;
  if (find_extern_by_encoded_id(container, id, &r) != 0 || r.num_locs == 0) return -1;
  void* mem = nullptr;
  // The array passes to the caller, who must release it with os_mem_free. The count is 16 bits and
  // not 0 here, so the size neither overflows nor asks for an empty block. Both outputs are set
  // only on success.
  if (os_mem_alloc(r.num_locs * sizeof(host_ubo_var_info_t), &mem) != 0 || !mem) return -1;
  host_ubo_var_info_t* out = static_cast<host_ubo_var_info_t*>(mem);
  const uint32_t loc_size = lookup_loc_size(version_of(container));
  for (uint32_t k = 0; k < r.num_locs; ++k) to_var_info(loc_at(r, k, loc_size), &out[k]);
  *records = out;
  *count = r.num_locs;
  return 0;
}

int host_ubo_get_num_loc_by_enc_id(const host_ubo_container_t* container, uint32_t id,
                                   uint32_t* count) {
  if (!container || !container->words || !count) return -1;
  extern_ref r;
  if (find_extern_by_encoded_id(container, id, &r) != 0 || r.num_locs == 0) return -1;
  *count = r.num_locs;
  return 0;
}

uint32_t host_big2tittle(uint32_t word) { return word >> 24; }

int host_BitBucket_PushBits(host_ubo_bit_bucket_t* bucket, uint32_t value, uint32_t shift,
                            uint32_t width) {
  if (!bucket) return -1;
  // Shifting a 32-bit value by 32 or more is undefined in C++, so such a shift is taken to leave
  // no bits.
  uint32_t bits = shift < 32 ? value >> shift : 0;
  while (width > 0) {
    // Tested on every round, so a push that runs out of room returns -1 with its first bits
    // already stored and the position moved on. Filling the bucket exactly succeeds, and the next
    // push of at least one bit fails.
    if (bucket->index >= HOST_UBO_BUCKET_SIZE || bucket->bit >= 8) return -1;
    uint32_t take = 8 - bucket->bit;
    if (take > width) take = width;
    // Starting at bit 6 with width 5, the first round takes 2 bits under mask 0xC0 and the second
    // takes 3 bits under mask 0x07 of the next byte. The lowest bits go in first.
    const uint32_t mask = ((1u << take) - 1u) << bucket->bit;
    uint8_t& byte = bucket->bytes[bucket->index];
    byte = static_cast<uint8_t>((byte & ~mask) | ((bits << bucket->bit) & mask));
    bits >>= take;
    width -= take;
    bucket->bit += take;
    if (bucket->bit == 8) {
      bucket->bit = 0;
      ++bucket->index;
    }
  }
  return 0;
}

}  // extern "C"
