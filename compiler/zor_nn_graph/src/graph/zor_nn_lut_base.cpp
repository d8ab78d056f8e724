/*
 * Holds a lookup table of fixed-shape entries that is built from measurement text or read from and
 * written to a binary stream. init() keeps the line with the lowest tick for each configuration
 * and hands the joined text to parse_entry(). deserialize() chooses a layout by graph version, and
 * both layouts end in read_entries(). New entries are collected in a local vector and swapped into
 * mEntries only when all of them are good, so a failure never leaves a partly filled table.
 */
#include "zor_nn_lut_base.h"

#include <cerrno>
#include <cstdlib>
#include <istream>
#include <map>
#include <ostream>

#include "zor_nn_logging.h"
#include "zor_nn_status.h"
#include "zor_nn_stream_bytes.h"

namespace {

typedef zor_nn_serializer codec;

// The smallest entry a file can hold: every counted array with a single value.
constexpr uint64_t MIN_ENTRY_BYTES = 4 + 5 * 8 + 8 + 4 + 8;
// Entries reserved ahead of reading when the stream cannot say how many bytes follow.
constexpr uint32_t RESERVE_LIMIT = 1024;
// 15 geometry words, quant_bits, impl_id and 18 values: 15 + 1 + 1 + 18 = 35.
constexpr size_t ENTRY_FIELDS = 35;

// Needs at least one digit and allows only blanks or line ends after the number, so "12 " passes
// and "12x" fails. errno is cleared first because strtoll sets it on overflow but never resets it.
bool parse_signed(const std::string& field, long long& out) {
  const char* begin = field.c_str();
  char* end = nullptr;
  errno = 0;
  out = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE) return false;
  while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
  return *end == '\0';
}

bool parse_word(const std::string& field, uint32_t& out) {
  long long v = 0;
  // Both spellings of a 32-bit word are accepted: -1 and 4294967295 give the same bits, and
  // callers that want a signed value cast them back.
  if (!parse_signed(field, v) || v < -2147483648LL || v > 4294967295LL) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool parse_u64(const std::string& field, uint64_t& out) {
  const char* begin = field.c_str();
  while (*begin == ' ' || *begin == '\t') ++begin;
  // strtoull accepts a minus sign and wraps the result, so -1 would otherwise read as
  // 18446744073709551615.
  if (*begin == '-') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(begin, &end, 10);
  if (end == begin || errno == ERANGE) return false;
  while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
  if (*end != '\0') return false;
  out = v;
  return true;
}

// Empty fields are kept: "1,,2" gives three fields, and an empty text gives one empty field.
std::vector<std::string> split_fields(const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    fields.push_back(
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return fields;
    start = comma + 1;
  }
}

// The fifteen geometry words of an entry in file and text order.
uint32_t* geometry_word(zor_lut_param& e, size_t i) {
  uint32_t* const words[15] = {&e.op_type,   &e.input[0],   &e.input[1],  &e.input[2],
                               &e.output[0], &e.output[1],  &e.output[2], &e.weight[0],
                               &e.weight[1], &e.weight[2],  &e.weight[3], &e.stride[0],
                               &e.stride[1], &e.padding[0], &e.padding[1]};
  return words[i];
}

// The field order here is the file format and must match read_entry(). After the first failure the
// remaining writes are skipped and that status is returned.
unsigned int write_entry(std::ostream& os, const zor_lut_param& e) {
  unsigned int st = codec::serialize(os, e.op_type);
  if (st == 0) st = codec::serialize(os, e.input, 3);
  if (st == 0) st = codec::serialize(os, e.output, 3);
  if (st == 0) st = codec::serialize(os, e.weight, 4);
  if (st == 0) st = codec::serialize(os, e.stride, 2);
  if (st == 0) st = codec::serialize(os, e.padding, 2);
  if (st == 0) st = codec::serialize(os, static_cast<unsigned long long>(e.quant_bits));
  if (st == 0) st = codec::serialize(os, static_cast<int>(e.impl_id));
  if (st == 0) st = codec::serialize(os, e.values, 18);
  return st;
}

// A stored array may hold fewer values than its field; more, or none, gives ZOR_NN_ERR_INVALID.
unsigned int read_words(std::istream& is, uint32_t* field, unsigned int capacity) {
  unsigned int count = capacity;
  return codec::deserialize(is, field, &count);
}

unsigned int read_entry(std::istream& is, zor_lut_param& e) {
  // Slots that a shorter stored array does not fill keep these initial values.
  e = zor_lut_param();
  unsigned int st = codec::deserialize(is, e.op_type);
  if (st == 0) st = read_words(is, e.input, 3);
  if (st == 0) st = read_words(is, e.output, 3);
  if (st == 0) st = read_words(is, e.weight, 4);
  if (st == 0) st = read_words(is, e.stride, 2);
  if (st == 0) st = read_words(is, e.padding, 2);
  unsigned long long bits = 0;
  if (st == 0) st = codec::deserialize(is, bits);
  e.quant_bits = bits;
  int impl = 0;
  if (st == 0) st = codec::deserialize(is, impl);
  e.impl_id = impl;
  unsigned int n = 18;
  if (st == 0) st = codec::deserialize(is, e.values, n);
  return st;
}

}  // namespace

zor_nn_lut_base::zor_nn_lut_base() {}

zor_nn_lut_base::~zor_nn_lut_base() {}

unsigned int zor_nn_lut_base::rm_ref() {
  // The object frees itself when the count reaches zero, so it must come from new and must not be
  // used after the last release.
  if (--mRefCount == 0) delete this;
  return ZOR_NN_OK;
}

unsigned int zor_nn_lut_base::set_platform(zor_nn_platform platform) {
  mPlatform = platform;
  return ZOR_NN_OK;
}

// Gives the position of the n-th ch, counting from 1. With too few matches it returns text.size(),
// and for n == 0 or empty text 0xFFFFFFFF, so callers test for a miss with >= size(). In "a,b,c"
// the second comma is at 3, and asking for a third gives 5.
unsigned int zor_nn_lut_base::find_nth_of(const std::string& text, unsigned int n, char ch) {
  if (n == 0 || text.empty()) return 0xFFFFFFFFu;
  unsigned int seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ch && ++seen == n) return static_cast<unsigned int>(i);
  }
  return static_cast<unsigned int>(text.size());
}

// Drops everything up to the first ')' and from the last '}' on, then removes the braces between,
// so "(k){1,2},{3}" becomes "1,2,3". Fields past the 35th are ignored, and entry is assigned only
// after the needed fields have parsed.
unsigned int zor_nn_lut_base::parse_entry(const std::string& text, zor_lut_param& entry) {
  const size_t paren = text.find(')');
  const size_t begin = paren == std::string::npos ? 0 : paren + 1;
  const size_t brace = text.rfind('}');
  const size_t end = brace == std::string::npos || brace < begin ? text.size() : brace;
  std::string body;
  for (size_t i = begin; i < end; ++i) {
    if (text[i] != '{' && text[i] != '}') body += text[i];
  }
  if (body.empty()) return ZOR_NN_ERR_INVALID;
  const std::vector<std::string> fields = split_fields(body);
  if (fields.size() < ENTRY_FIELDS) return ZOR_NN_ERR_INVALID;
  zor_lut_param e = zor_lut_param();
  for (size_t i = 0; i < 15; ++i) {
    if (!parse_word(fields[i], *geometry_word(e, i))) return ZOR_NN_ERR_INVALID;
  }
  if (!parse_u64(fields[15], e.quant_bits)) return ZOR_NN_ERR_INVALID;
  uint32_t word = 0;
  if (!parse_word(fields[16], word)) return ZOR_NN_ERR_INVALID;
  e.impl_id = static_cast<int32_t>(word);
  for (size_t i = 0; i < 18; ++i) {
    if (!parse_word(fields[17 + i], word)) return ZOR_NN_ERR_INVALID;
    e.values[i] = static_cast<int32_t>(word);
  }
  entry = e;
  return ZOR_NN_OK;
}

unsigned int zor_nn_lut_base::init(const std::vector<std::string>& lines) {
  mEntries.clear();
  if (lines.empty()) return ZOR_NN_ERR_INVALID;
  struct best {
    long long tick;
    std::string values;
  };
  std::vector<std::string> order;  // configurations by first appearance
  std::map<std::string, best> kept;
  for (const std::string& line : lines) {
    if (line.empty()) {
      zor_nn_logging::error("LUT init: empty measurement line\n");
      return ZOR_NN_ERR_INVALID;
    }
    const unsigned int c1 = find_nth_of(line, 1, ',');
    const unsigned int c2 = find_nth_of(line, 2, ',');
    const unsigned int c4 = find_nth_of(line, 4, ',');
    const unsigned int c20 = find_nth_of(line, 20, ',');
    // Lines with fewer than 20 commas are skipped, while a bad tick further down fails the whole
    // call.
    if (c4 >= line.size() || c20 >= line.size()) continue;
    // The length c20 - c4 takes in the comma at c20, so config and values can be joined without
    // adding one. config covers 16 fields (geometry and quant_bits) and values should hold the
    // other 19, which makes the 35 that parse_entry() needs.
    const std::string config = line.substr(c4 + 1, c20 - c4);
    const std::string values = line.substr(c20 + 1);
    if (config.empty() || values.empty()) continue;
    long long tick = 0;
    if (!parse_signed(line.substr(c1 + 1, c2 - c1 - 1), tick)) {
      zor_nn_logging::error("LUT init: measurement line without a tick: %s\n", line);
      return ZOR_NN_ERR_INVALID;
    }
    // The first line of a configuration fixes its place in the table; a later one replaces only
    // the tick and values, and only with a lower tick. Ticks 9, 7, 7 keep the second line.
    auto it = kept.find(config);
    if (it == kept.end()) {
      order.push_back(config);
      kept.emplace(config, best{tick, values});
    } else if (tick < it->second.tick) {
      it->second = best{tick, values};
    }
  }
  std::vector<zor_lut_param> entries(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    const unsigned int st = parse_entry(order[i] + kept[order[i]].values, entries[i]);
    if (st != 0) {
      zor_nn_logging::error("LUT init: measurement line does not parse: %s\n", order[i]);
      return st;
    }
  }
  mEntries.swap(entries);
  return ZOR_NN_OK;
}

unsigned int zor_nn_lut_base::serialize(std::ostream& os) {
  unsigned int st = codec::serialize(os, lut_size());
  // An empty table is only its count; deserialize_v2() likewise stops at a zero count before
  // reading a platform.
  if (st != 0 || mEntries.empty()) return st;
  st = codec::serialize(os, static_cast<unsigned int>(mPlatform));
  for (const zor_lut_param& e : mEntries) {
    if (st != 0) break;
    st = write_entry(os, e);
  }
  return st;
}

unsigned int zor_nn_lut_base::read_entries(std::istream& is, uint32_t count) {
  mEntries.clear();
  const uint64_t left = zor_nn_stream_bytes_left(is);
  // An entry takes at least 64 bytes, so 3 entries with 100 bytes left are refused before any
  // allocation. The product is formed in 64 bits because a large 32-bit count times 64 would wrap.
  // UINT64_MAX means the length is unknown and skips the test.
  if (left != UINT64_MAX && uint64_t{count} * MIN_ENTRY_BYTES > left) {
    zor_nn_logging::error("LUT: %u entries cannot fit the %llu bytes left\n", count,
                          static_cast<unsigned long long>(left));
    return ZOR_NN_ERR_STREAM;
  }
  // Grows with the entries that really arrive when the stream cannot tell its length.
  std::vector<zor_lut_param> entries;
  entries.reserve(count < RESERVE_LIMIT ? count : RESERVE_LIMIT);
  for (uint32_t i = 0; i < count; ++i) {
    zor_lut_param e;
    const unsigned int st = read_entry(is, e);
    if (st != 0) {
      zor_nn_logging::error("LUT: entry %u does not read: ret=%u\n", i, st);
      return st;
    }
    entries.push_back(e);
  }
  mEntries.swap(entries);
  return ZOR_NN_OK;
}

unsigned int zor_nn_lut_base::deserialize(std::istream& is, unsigned int graph_version) {
  // Versions before 102 have no platform word after the count.
  if (graph_version < 102) return deserialize_v1(is);
  return deserialize_v2(is);
}

unsigned int zor_nn_lut_base::deserialize(std::istream& is) {
  return deserialize(is, CURRENT_GRAPH_VERSION);
}

unsigned int zor_nn_lut_base::deserialize_v2(std::istream& is) {
  uint32_t count = 0;
  const unsigned int st = codec::deserialize(is, count);
  if (st != 0) return st;
  if (count == 0) {
    mEntries.clear();
    return ZOR_NN_OK;
  }
  unsigned int platform = mPlatform;
  // A failed platform read surfaces as the failed read of the first entry.
  codec::deserialize(is, platform);
  if (platform > ZOR_NN_PLATFORM_GEN2) {
    zor_nn_logging::error("LUT: unsupported platform %u\n", platform);
    mEntries.clear();
    return ZOR_NN_ERR_STREAM;
  }
  mPlatform = static_cast<zor_nn_platform>(platform);
  return read_entries(is, count);
}

unsigned int zor_nn_lut_base::deserialize_v1(std::istream& is) {
  uint32_t count = 0;
  // Files before the platform word may end before the table: no table then.
  if (codec::deserialize(is, count) != 0 || count == 0) {
    mEntries.clear();
    return ZOR_NN_OK;
  }
  return read_entries(is, count);
}
