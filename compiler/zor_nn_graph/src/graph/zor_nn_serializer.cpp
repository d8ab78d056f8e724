/*
 * Converts scalars, strings, lists and parameter records to and from a binary stream in
 * little-endian order. Everything passes through put_le and get_le or raw byte writes and block
 * reads, and variable-length data starts with a 32-bit count. The records carry no tags or
 * versions, so a reader must call the overloads in the order and with the types the writer used.
 * Counts read from a stream are not trusted for allocation: exceeds_stream() and read_block()
 * first check them against the bytes left, or let memory grow as data arrives. Status codes are
 * zero on success and are often combined with |.
 */
#include "zor_nn_serializer.h"

#include <cstring>
#include <istream>
#include <limits>
#include <new>
#include <ostream>

#include "zor_nn_logging.h"
#include "zor_nn_status.h"
#include "zor_nn_stream_bytes.h"

namespace {

// Marks a stream whose remaining length cannot be found, so it must be tested before the number is
// used as a size.
constexpr uint64_t UNKNOWN_LEFT = std::numeric_limits<uint64_t>::max();
// Growth step of a buffer whose stream cannot say how many bytes it still holds.
constexpr uint64_t READ_CHUNK = 1u << 20;

// fail() covers both failbit and badbit. Reaching the end exactly after the last wanted byte is
// not an error.
unsigned int health(const std::ios& s) { return s.fail() ? ZOR_NN_ERR_STREAM : ZOR_NN_OK; }

// Explicit little-endian packing keeps the bytes the same on every build.
template <typename U>
unsigned int put_le(std::ostream& os, U v) {
  // The width written is sizeof(U), so the argument's type is part of the format: changing a
  // field's type changes the file. The 32-bit value 0x01020304 goes out as 04 03 02 01.
  unsigned char b[sizeof(U)];
  for (size_t i = 0; i < sizeof(U); ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  os.write(reinterpret_cast<const char*>(b), sizeof(U));
  return health(os);
}

// On a short read the destination keeps its own bytes where none arrived, as a plain read into
// it would leave them.
template <typename U>
unsigned int get_le(std::istream& is, U& v) {
  // The buffer is first filled from v, so missing bytes fall back to the old ones. With v =
  // 0x11223344 and only AA BB arriving, the result is 0x1122BBAA and the status is an error.
  // Callers must therefore initialise v before the call.
  unsigned char b[sizeof(U)];
  for (size_t i = 0; i < sizeof(U); ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  is.read(reinterpret_cast<char*>(b), sizeof(U));
  U r = 0;
  for (size_t i = 0; i < sizeof(U); ++i) r |= static_cast<U>(static_cast<U>(b[i]) << (8 * i));
  v = r;
  return health(is);
}

uint32_t float_bits(float f) {
  // memcpy moves the bit pattern without breaking the aliasing rules, and the value is not
  // converted, so negative zero keeps its sign.
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

float bits_float(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

unsigned int get_float(std::istream& is, float& v) {
  // Seeds the word from v so that a short read behaves as it does for integers.
  uint32_t u = float_bits(v);
  const unsigned int st = get_le(is, u);
  v = bits_float(u);
  return st;
}

uint64_t bytes_left(std::istream& is) { return zor_nn_stream_bytes_left(is); }

// A count of `size`-byte items read from the stream that cannot be there: fail the stream as the
// short read would have, without allocating for it first. Small requests are not worth the seeks.
bool exceeds_stream(std::istream& is, uint64_t count, uint64_t size) {
  // Dividing avoids the overflow that count * size could hit. With 24-byte items, counts up to
  // 43690 (1048576 / 24) skip the length query.
  if (count <= READ_CHUNK / size) return false;
  const uint64_t left = bytes_left(is);
  // An unknown length is no proof that the data is missing, so the caller goes on and finds out by
  // reading.
  if (left == UNKNOWN_LEFT || count <= left / size) return false;
  // Setting failbit makes later reads and health() report the error, so callers can test the
  // stream alone.
  is.setstate(std::ios::failbit);
  return true;
}

// Reads n bytes into a new[] buffer. Where the stream cannot tell its length, a large buffer
// grows with the bytes that really arrive. Returns ZOR_NN_OK, ZOR_NN_ERR_ALLOC or
// ZOR_NN_ERR_STREAM; out is null unless the result is ZOR_NN_OK.
unsigned int read_block(std::istream& is, uint64_t n, unsigned char*& out) {
  // On success the caller owns the buffer and frees it with delete[]. Cleared first so that each
  // error return leaves it null.
  out = nullptr;
  if (exceeds_stream(is, n, 1)) return ZOR_NN_ERR_STREAM;
  // Matters where size_t is narrower than 64 bits: the casts below would otherwise cut the size.
  if (n > std::numeric_limits<size_t>::max()) return ZOR_NN_ERR_ALLOC;
  // A small block, or one already checked against a known length, is allocated in one piece. Only
  // a large block of unknown backing starts at READ_CHUNK.
  const bool known = n <= READ_CHUNK || bytes_left(is) != UNKNOWN_LEFT;
  uint64_t cap = known ? n : READ_CHUNK;
  unsigned char* buf = new (std::nothrow) unsigned char[static_cast<size_t>(cap)];
  if (!buf) {
    zor_nn_logging::error("Cannot allocate %llu bytes for a stream block",
                          static_cast<unsigned long long>(cap));
    return ZOR_NN_ERR_ALLOC;
  }
  uint64_t got = 0;
  while (got < n) {
    if (got == cap) {
      // Doubles until the rest fits, then takes exactly n. For n = 3 MiB the capacity goes 1, 2, 3
      // MiB. Comparing n - cap with cap avoids computing a doubled value that might overflow.
      const uint64_t grown = (n - cap < cap) ? n : cap * 2;
      unsigned char* bigger = new (std::nothrow) unsigned char[static_cast<size_t>(grown)];
      if (!bigger) {
        delete[] buf;
        return ZOR_NN_ERR_ALLOC;
      }
      // The old bytes must be copied before the old buffer is freed, and got equals the old
      // capacity here, so the whole of it is valid.
      std::memcpy(bigger, buf, static_cast<size_t>(got));
      delete[] buf;
      buf = bigger;
      cap = grown;
    }
    // Fills the current capacity completely, so the next pass either ends the loop or finds got ==
    // cap and grows.
    const uint64_t want = cap - got;
    is.read(reinterpret_cast<char*>(buf + got), static_cast<std::streamsize>(want));
    // A partial block is useless to the callers, so it is freed here and out stays null.
    if (is.fail()) {
      delete[] buf;
      return ZOR_NN_ERR_STREAM;
    }
    got += want;
  }
  out = buf;
  return ZOR_NN_OK;
}

// The general form is declared but not defined, so an element type needs its own specialisation
// before lists of it can be written. Each one below writes 4 bytes, enums included.
template <typename T>
unsigned int put_pod(std::ostream& os, T v);
template <>
unsigned int put_pod(std::ostream& os, int v) {
  return put_le(os, static_cast<uint32_t>(v));
}
template <>
unsigned int put_pod(std::ostream& os, unsigned int v) {
  return put_le(os, static_cast<uint32_t>(v));
}
template <>
unsigned int put_pod(std::ostream& os, float v) {
  return put_le(os, float_bits(v));
}
template <>
unsigned int put_pod(std::ostream& os, zor_nn_fused_activation v) {
  return put_le(os, static_cast<uint32_t>(v));
}

// Counterpart of put_pod with the same element types. Each specialisation loads the old value
// first, because get_le keeps the bytes that do not arrive.
template <typename T>
unsigned int get_pod(std::istream& is, T& v);
template <>
unsigned int get_pod(std::istream& is, int& v) {
  uint32_t u = static_cast<uint32_t>(v);
  const unsigned int st = get_le(is, u);
  v = static_cast<int>(u);
  return st;
}
template <>
unsigned int get_pod(std::istream& is, unsigned int& v) {
  uint32_t u = v;
  const unsigned int st = get_le(is, u);
  v = u;
  return st;
}
template <>
unsigned int get_pod(std::istream& is, float& v) {
  return get_float(is, v);
}
template <>
unsigned int get_pod(std::istream& is, zor_nn_fused_activation& v) {
  uint32_t u = static_cast<uint32_t>(v);
  const unsigned int st = get_le(is, u);
  v = static_cast<zor_nn_fused_activation>(u);
  return st;
}

template <typename T>
unsigned int put_list(std::ostream& os, const std::vector<T>& values) {
  // The count field has 32 bits, so a longer list is refused before anything is written. A list
  // {1, 2} takes 12 bytes: the count 2, then the two values.
  if (values.size() > std::numeric_limits<uint32_t>::max()) return ZOR_NN_ERR_INVALID;
  if (put_le(os, static_cast<uint32_t>(values.size()))) return ZOR_NN_ERR_STREAM;
  for (const T& v : values)
    if (put_pod(os, v)) return ZOR_NN_ERR_STREAM;
  return ZOR_NN_OK;
}

template <typename T>
unsigned int put_array(std::ostream& os, const T* values, unsigned int n) {
  // Null is accepted only together with a zero count, which writes just the count word.
  if (!values && n > 0) return ZOR_NN_ERR_INVALID;
  unsigned int st = put_le(os, static_cast<uint32_t>(n));
  for (unsigned int i = 0; i < n && !st; ++i) st = put_pod(os, values[i]);
  return st;
}

template <typename T>
unsigned int get_array(std::istream& is, T* values, unsigned int& count) {
  // count is the capacity of values on entry and the stored number on exit.
  uint32_t n = 0;
  if (get_le(is, n)) return ZOR_NN_ERR_STREAM;
  // Nothing is copied when the list is empty or the array is null or too small, but count still
  // tells what was stored: capacity 4 with 6 stored returns count = 6. The elements stay unread,
  // so the stream is then positioned at the first of them.
  if (n == 0 || !values || n > count) {
    count = n;
    return ZOR_NN_ERR_INVALID;
  }
  // A failure midway leaves the earlier elements overwritten and count unchanged.
  for (uint32_t i = 0; i < n; ++i)
    if (get_pod(is, values[i])) return ZOR_NN_ERR_STREAM;
  count = n;
  return ZOR_NN_OK;
}

}  // namespace

// ---- scalars ----

unsigned int zor_nn_serializer::serialize(std::ostream& os, int value) {
  return put_le(os, static_cast<uint32_t>(value));
}
unsigned int zor_nn_serializer::serialize(std::ostream& os, unsigned int value) {
  return put_le(os, static_cast<uint32_t>(value));
}
unsigned int zor_nn_serializer::serialize(std::ostream& os, float value) {
  return put_le(os, float_bits(value));
}
// The 64-bit overloads take 8 bytes, so writing with one width and reading with another shifts
// everything after it.
unsigned int zor_nn_serializer::serialize(std::ostream& os, long long value) {
  return put_le(os, static_cast<uint64_t>(value));
}
unsigned int zor_nn_serializer::serialize(std::ostream& os, unsigned long long value) {
  return put_le(os, static_cast<uint64_t>(value));
}
unsigned int zor_nn_serializer::serialize(std::ostream& os, unsigned char value) {
  return put_le(os, static_cast<uint8_t>(value));
}
// A bool takes one byte, not the four used for flags inside the records further down.
unsigned int zor_nn_serializer::serialize(std::ostream& os, bool value) {
  return put_le(os, static_cast<uint8_t>(value ? 1 : 0));
}

unsigned int zor_nn_serializer::deserialize(std::istream& is, int& value) {
  return get_pod(is, value);
}
unsigned int zor_nn_serializer::deserialize(std::istream& is, unsigned int& value) {
  return get_pod(is, value);
}
unsigned int zor_nn_serializer::deserialize(std::istream& is, float& value) {
  return get_float(is, value);
}
unsigned int zor_nn_serializer::deserialize(std::istream& is, long long& value) {
  // The unsigned copy carries the old value into get_le, as in get_pod, and the cast back restores
  // the sign.
  uint64_t u = static_cast<uint64_t>(value);
  const unsigned int st = get_le(is, u);
  value = static_cast<long long>(u);
  return st;
}
unsigned int zor_nn_serializer::deserialize(std::istream& is, unsigned long long& value) {
  uint64_t u = value;
  const unsigned int st = get_le(is, u);
  value = u;
  return st;
}
unsigned int zor_nn_serializer::deserialize(std::istream& is, unsigned char& value) {
  uint8_t u = value;
  const unsigned int st = get_le(is, u);
  value = u;
  return st;
}
unsigned int zor_nn_serializer::deserialize(std::istream& is, bool& value) {
  uint8_t u = value ? 1 : 0;
  const unsigned int st = get_le(is, u);
  // Accepts any nonzero byte as true, although the writer only produces 0 or 1.
  value = u != 0;
  return st;
}

// ---- string ----

unsigned int zor_nn_serializer::serialize(std::ostream& os, const std::string& value) {
  // The stored length includes the terminating NUL, and >= leaves room for that extra 1 in 32
  // bits. "aux" is written as the count 4 followed by four bytes, 8 in all.
  if (value.size() >= std::numeric_limits<uint32_t>::max()) return ZOR_NN_ERR_INVALID;
  if (put_le(os, static_cast<uint32_t>(value.size() + 1))) return ZOR_NN_ERR_STREAM;
  os.write(value.c_str(), static_cast<std::streamsize>(value.size() + 1));
  return health(os);
}

unsigned int zor_nn_serializer::deserialize(std::istream& is, std::string& value) {
  uint32_t n = 0;
  if (get_le(is, n)) return ZOR_NN_ERR_STREAM;
  // The writer never stores 0, since an empty string has length 1, but 0 is accepted as empty too.
  if (n == 0) {
    value.clear();
    return ZOR_NN_OK;
  }
  unsigned char* buf = nullptr;
  const unsigned int st = read_block(is, n, buf);
  // On failure buf is null and value still holds its old text.
  if (st) return st;
  // The text ends at the first NUL, so one embedded by the writer cuts the string there on
  // reading. Without any NUL, all n bytes are taken.
  const void* nul = std::memchr(buf, 0, n);
  const size_t len = nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - buf) : n;
  value.assign(reinterpret_cast<const char*>(buf), len);
  delete[] buf;
  return ZOR_NN_OK;
}

// ---- lists ----

unsigned int zor_nn_serializer::serialize(std::ostream& os, const std::vector<int>& values) {
  return put_list(os, values);
}
unsigned int zor_nn_serializer::serialize(std::ostream& os,
                                          const std::vector<unsigned int>& values) {
  return put_list(os, values);
}
unsigned int zor_nn_serializer::serialize(std::ostream& os, const std::vector<float>& values) {
  return put_list(os, values);
}
unsigned int zor_nn_serializer::serialize(std::ostream& os,
                                          const std::vector<zor_nn_fused_activation>& values) {
  return put_list(os, values);
}

template <typename T>
unsigned int zor_nn_serializer::deserialize_pod_vec(std::istream& is, std::vector<T>& values) {
  // Cleared before the count is read, so a failure there leaves an empty list and not stale
  // values.
  values.clear();
  uint32_t n = 0;
  if (get_le(is, n)) return ZOR_NN_ERR_STREAM;
  // Values are appended as they arrive (no reserve from the count), so memory follows the bytes
  // really present; the value of the read that failed is appended too.
  for (uint32_t i = 0; i < n; ++i) {
    // Zero-initialised so that bytes missing from a short read are 0 in the element that is still
    // appended.
    T v{};
    const unsigned int st = get_pod(is, v);
    values.push_back(v);
    if (st) return ZOR_NN_ERR_STREAM;
  }
  return ZOR_NN_OK;
}

// The template body is defined in this source, so other sources can link only to the element types
// instantiated here. A new type needs a line here and a get_pod specialisation.
template NPU_EXPORT unsigned int zor_nn_serializer::deserialize_pod_vec<int>(std::istream&,
                                                                             std::vector<int>&);
template NPU_EXPORT unsigned int zor_nn_serializer::deserialize_pod_vec<unsigned int>(
    std::istream&, std::vector<unsigned int>&);
template NPU_EXPORT unsigned int zor_nn_serializer::deserialize_pod_vec<float>(std::istream&,
                                                                               std::vector<float>&);
template NPU_EXPORT unsigned int zor_nn_serializer::deserialize_pod_vec<zor_nn_fused_activation>(
    std::istream&, std::vector<zor_nn_fused_activation>&);

// ---- byte block ----

unsigned int zor_nn_serializer::serialize(std::ostream& os, const unsigned char* data,
                                          unsigned int size) {
  // An empty block may have a null pointer; it is stored as the count alone.
  if (!data && size > 0) return ZOR_NN_ERR_INVALID;
  if (put_le(os, static_cast<uint32_t>(size))) return ZOR_NN_ERR_STREAM;
  if (size == 0) return ZOR_NN_OK;
  os.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return health(os);
}

unsigned int zor_nn_serializer::deserialize(std::istream& is, unsigned char*& data,
                                            unsigned int* size) {
  // The old pointer is overwritten, not freed, so the caller must release any earlier buffer
  // first. The new one comes from new[] and belongs to the caller.
  data = nullptr;
  uint32_t n = size ? *size : 0;
  const unsigned int st = get_le(is, n);
  // Reported before the status is tested, so after a failed block read *size still holds the
  // stored length although data is null.
  if (size) *size = n;
  if (st) return ZOR_NN_ERR_STREAM;
  if (n == 0) return ZOR_NN_OK;
  return read_block(is, n, data);
}

// ---- arrays with an explicit count ----

unsigned int zor_nn_serializer::serialize(std::ostream& os, const unsigned int* values,
                                          unsigned int n) {
  return put_array(os, values, n);
}
unsigned int zor_nn_serializer::serialize(std::ostream& os, const int* values, unsigned int n) {
  return put_array(os, values, n);
}

unsigned int zor_nn_serializer::deserialize(std::istream& is, unsigned int* values,
                                            unsigned int* count) {
  // Checked before anything is read, because the capacity would be unknown; the stream does not
  // move.
  if (!count) return ZOR_NN_ERR_INVALID;
  return get_array(is, values, *count);
}
unsigned int zor_nn_serializer::deserialize(std::istream& is, int* values, unsigned int& count) {
  return get_array(is, values, count);
}

template <typename T>
unsigned int zor_nn_serializer::deserialize_pod_array(std::istream& is, T*& values,
                                                      unsigned int* count) {
  // The decoding below assembles exactly four bytes per element.
  static_assert(sizeof(T) == 4, "4-byte elements");
  values = nullptr;
  uint32_t n = count ? *count : 0;
  const unsigned int st = get_le(is, n);
  if (count) *count = n;
  if (st) return ZOR_NN_ERR_STREAM;
  // An empty array succeeds with a null pointer, so callers must go by the count and not treat
  // null as failure.
  if (n == 0) return ZOR_NN_OK;
  // The bytes are read first, so a count the stream does not back allocates nothing big.
  unsigned char* bytes = nullptr;
  // Widened to 64 bits first: 0x40000000 elements times 4 would wrap to 0 in 32 bits and pass as
  // an empty block.
  const unsigned int read_st = read_block(is, uint64_t{n} * sizeof(T), bytes);
  if (read_st) return read_st;
  T* array = new (std::nothrow) T[n];
  if (!array) {
    delete[] bytes;
    zor_nn_logging::error("Cannot allocate an array of %u values", n);
    return ZOR_NN_ERR_ALLOC;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const unsigned char* b = bytes + size_t{i} * sizeof(T);
    // Assembles the little-endian bytes by value, so the result does not depend on the host's byte
    // order, and memcpy then stores the bits for any 4-byte type.
    const uint32_t u =
        uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    std::memcpy(&array[i], &u, sizeof(T));
  }
  delete[] bytes;
  values = array;
  return ZOR_NN_OK;
}

// Only unsigned int is instantiated, so other element types do not link from outside this source.
template NPU_EXPORT unsigned int zor_nn_serializer::deserialize_pod_array<unsigned int>(
    std::istream&, unsigned int*&, unsigned int*);

// ---- structured records ----

unsigned int zor_nn_serializer::serialize(std::ostream& os, const zor_nn_padding_custom& value) {
  // Tested before the first write, so a refused record leaves the stream untouched.
  if (value.pads.size() > std::numeric_limits<uint32_t>::max()) return ZOR_NN_ERR_INVALID;
  unsigned int st = put_le(os, float_bits(value.value));
  st |= put_le(os, value.mode);
  st |= put_le(os, static_cast<uint32_t>(value.pads.size()));
  for (const auto& p : value.pads) {
    st |= put_le(os, p.first);
    st |= put_le(os, p.second);
  }
  return st;
}

unsigned int zor_nn_serializer::deserialize(std::istream& is, zor_nn_padding_custom& value) {
  unsigned int st = get_float(is, value.value);
  st |= get_le(is, value.mode);
  uint32_t n = 0;
  st |= get_le(is, n);
  // Stops at the first error, so a huge count costs no more than the pairs present plus the one
  // that failed. Pairs are appended to value.pads, so the list must be empty on entry to match the
  // stored count.
  for (uint32_t i = 0; i < n && !st; ++i) {
    std::pair<uint32_t, uint32_t> p(0, 0);
    st |= get_le(is, p.first);
    st |= get_le(is, p.second);
    value.pads.push_back(p);
  }
  return st;
}

unsigned int zor_nn_serializer::serialize(std::ostream& os, const zor_nn_quant_tf& value) {
  // Takes 24 bytes: 4 for the offset, 4 for the scale and 8 for each limit. deserialize_v2()
  // relies on this size in its length check.
  unsigned int st = put_le(os, static_cast<uint32_t>(value.offset));
  st |= put_le(os, float_bits(value.scale));
  st |= put_le(os, static_cast<uint64_t>(value.qmin));
  st |= put_le(os, static_cast<uint64_t>(value.qmax));
  return st;
}

unsigned int zor_nn_serializer::deserialize(std::istream& is, zor_nn_quant_tf& value) {
  unsigned int st = get_pod(is, value.offset);
  st |= get_float(is, value.scale);
  // Locals of the exact type are needed because the 64-bit overload takes a long long reference,
  // which a field of another integer type could not bind to. They start from the old values, like
  // the other reads.
  long long qmin = value.qmin;
  long long qmax = value.qmax;
  st |= deserialize(is, qmin);
  st |= deserialize(is, qmax);
  value.qmin = qmin;
  value.qmax = qmax;
  return st;
}

unsigned int zor_nn_serializer::serialize(std::ostream& os, const zor_nn_data_layout& value) {
  if (value.size() > std::numeric_limits<uint32_t>::max()) return ZOR_NN_ERR_INVALID;
  // Unlike the records that gather a status to the end, this one stops at the first entry that
  // fails.
  if (put_le(os, static_cast<uint32_t>(value.size()))) return ZOR_NN_ERR_STREAM;
  for (const zor_nn_layout_per_dim& d : value) {
    unsigned int st = put_le(os, d.dim_index);
    st |= put_le(os, d.left_pad);
    st |= put_le(os, d.valid_size);
    st |= put_le(os, d.stride);
    if (st) return ZOR_NN_ERR_STREAM;
  }
  return ZOR_NN_OK;
}

unsigned int zor_nn_serializer::deserialize(std::istream& is, zor_nn_data_layout& value) {
  uint32_t n = 0;
  unsigned int st = get_le(is, n);
  // Appends to the layout without clearing it, so pass an empty one. An entry cut short is
  // appended too, with zeros for the values that did not arrive, before the status ends the loop.
  for (uint32_t i = 0; i < n && !st; ++i) {
    zor_nn_layout_per_dim d{0, 0, 0, 0};
    st |= get_le(is, d.dim_index);
    st |= get_le(is, d.left_pad);
    st |= get_le(is, d.valid_size);
    st |= get_le(is, d.stride);
    value.push_back(d);
  }
  return st;
}

unsigned int zor_nn_serializer::serialize(std::ostream& os, const zor_nn_rnn_config& value) {
  unsigned int st = put_le(os, value.mode);
  st |= put_le(os, value.hidden_size);
  st |= put_le(os, value.sequence_length);
  st |= put_le(os, value.flags);
  // The activations come last with their own count. put_list may return ZOR_NN_ERR_INVALID for an
  // oversized list after the four fixed fields are already out.
  st |= put_list(os, value.activations);
  return st;
}

unsigned int zor_nn_serializer::deserialize(std::istream& is, zor_nn_rnn_config& value) {
  unsigned int st = get_le(is, value.mode);
  st |= get_le(is, value.hidden_size);
  st |= get_le(is, value.sequence_length);
  st |= get_le(is, value.flags);
  // This list is cleared first, so old activations do not remain, while the fixed fields keep
  // their old bytes on a short read.
  st |= deserialize_pod_vec(is, value.activations);
  return st;
}

unsigned int zor_nn_serializer::serialize(std::ostream& os, const zor_nn_framer_config& value) {
  unsigned int st = put_le(os, value.frame_length);
  // Widened to 32 bits, so it must be read as a word and not through the one-byte bool overload.
  st |= put_le(os, static_cast<uint32_t>(value.center ? 1 : 0));
  st |= put_le(os, value.frame_step);
  st |= put_le(os, value.pad_mode);
  return st;
}

unsigned int zor_nn_serializer::deserialize(std::istream& is, zor_nn_framer_config& value) {
  // Read through a local because the flag is a full word on the stream; any nonzero word sets it.
  uint32_t center = value.center ? 1 : 0;
  unsigned int st = get_le(is, value.frame_length);
  st |= get_le(is, center);
  st |= get_le(is, value.frame_step);
  st |= get_le(is, value.pad_mode);
  value.center = center != 0;
  return st;
}

unsigned int zor_nn_serializer::serialize(std::ostream& os, const zor_nn_constfill_config& value) {
  // The fill value is stored as float bits whatever data_type says; the type is only recorded
  // beside it.
  unsigned int st = put_le(os, float_bits(value.value));
  st |= put_le(os, value.size);
  st |= put_le(os, value.data_type);
  return st;
}

unsigned int zor_nn_serializer::deserialize(std::istream& is, zor_nn_constfill_config& value) {
  unsigned int st = get_float(is, value.value);
  st |= get_le(is, value.size);
  st |= get_le(is, value.data_type);
  return st;
}

// ---- quantisation record ----

unsigned int zor_nn_serializer::serialize_v1(std::ostream& os, const zor_nn_quant& value) {
  // A fixed 24 bytes, six 4-byte fields. Nothing in it marks the version, so the caller must know
  // whether to read it with v1 or v2.
  unsigned int st = put_le(os, static_cast<uint32_t>(value.type));
  st |= put_le(os, float_bits(value.min));
  st |= put_le(os, float_bits(value.max));
  st |= put_le(os, static_cast<uint32_t>(value.is_signed ? 1 : 0));
  st |= put_le(os, static_cast<uint32_t>(value.tf.offset));
  st |= put_le(os, float_bits(value.tf.scale));
  return st;
}

unsigned int zor_nn_serializer::deserialize_v1(std::istream& is, zor_nn_quant& value) {
  // All fields go through locals seeded from value and are stored back even after an error, so on
  // failure the record mixes new and old fields.
  uint32_t type = value.type;
  float min = value.min;
  float max = value.max;
  uint32_t is_signed = value.is_signed ? 1 : 0;
  int offset = value.tf.offset;
  float scale = value.tf.scale;
  unsigned int st = get_le(is, type);
  st |= get_float(is, min);
  st |= get_float(is, max);
  st |= get_le(is, is_signed);
  st |= get_pod(is, offset);
  st |= get_float(is, scale);
  value.type = static_cast<zor_nn_quant_type>(type);
  value.min = min;
  value.max = max;
  // Only the exact word 1 means signed; a stored 2 gives false, unlike the nonzero tests used for
  // other flags.
  value.is_signed = is_signed == 1;
  value.tf.offset = offset;
  value.tf.scale = scale;
  return st;
}

unsigned int zor_nn_serializer::serialize_v2(std::ostream& os, const zor_nn_quant& value) {
  const auto& channels = value.pc.channel_tf;
  const auto& ranges = value.pc.channel_range;
  // Both lists are checked before the first byte, so a refusal writes nothing.
  if (channels.size() > std::numeric_limits<uint32_t>::max() ||
      ranges.size() > std::numeric_limits<uint32_t>::max())
    return ZOR_NN_ERR_INVALID;
  // v2 is the v1 record with the limits and two counted lists after it, 48 bytes plus 24 per
  // channel and 8 per range. Two of each make 112 bytes.
  unsigned int st = serialize_v1(os, value);
  st |= put_le(os, static_cast<uint64_t>(value.tf.qmin));
  st |= put_le(os, static_cast<uint64_t>(value.tf.qmax));
  st |= put_le(os, static_cast<uint32_t>(channels.size()));
  for (const zor_nn_quant_tf& tf : channels) st |= serialize(os, tf);
  st |= put_le(os, static_cast<uint32_t>(ranges.size()));
  for (const auto& r : ranges) {
    st |= put_le(os, float_bits(r.first));
    st |= put_le(os, float_bits(r.second));
  }
  return st;
}

unsigned int zor_nn_serializer::deserialize_v2(std::istream& is, zor_nn_quant& value) {
  // The v1 fields have to be taken first, as the rest follows them directly.
  unsigned int st = deserialize_v1(is, value);
  long long qmin = value.tf.qmin;
  long long qmax = value.tf.qmax;
  st |= deserialize(is, qmin);
  st |= deserialize(is, qmax);
  value.tf.qmin = qmin;
  value.tf.qmax = qmax;
  // After a failure in the fixed part the per-channel lists keep their old contents.
  if (st) return st;

  // Both lists end up exactly as long as their stored counts; entries are read one by one so a
  // count larger than the stream holds costs no allocation beyond the bytes present.
  uint32_t n = 0;
  if (get_le(is, n)) return ZOR_NN_ERR_STREAM;
  std::vector<zor_nn_quant_tf> channels;
  // 24 is the stored size of one zor_nn_quant_tf. If the count cannot fit, the loop is skipped and
  // the stream is marked failed, which the test after it picks up.
  if (!exceeds_stream(is, n, 24)) {
    for (uint32_t i = 0; i < n; ++i) {
      zor_nn_quant_tf tf;
      if (deserialize(is, tf)) break;
      channels.push_back(tf);
    }
  }
  // Catches both a refused count and an entry cut short. The complete entries read so far are
  // kept, and the ranges are not attempted.
  if (is.fail()) {
    value.pc.channel_tf = channels;
    return ZOR_NN_ERR_STREAM;
  }
  // Swapping replaces the old list instead of adding to it, without copying the entries.
  value.pc.channel_tf.swap(channels);

  uint32_t m = 0;
  if (get_le(is, m)) return ZOR_NN_ERR_STREAM;
  std::vector<std::pair<float, float>> ranges;
  // 8 is the size of one range, two 4-byte floats.
  if (!exceeds_stream(is, m, 8)) {
    for (uint32_t i = 0; i < m; ++i) {
      std::pair<float, float> r(0.0f, 0.0f);
      if (get_float(is, r.first) | get_float(is, r.second)) break;
      ranges.push_back(r);
    }
  }
  // The ranges are stored before the status is known, so after an error the list holds just the
  // complete pairs that arrived.
  value.pc.channel_range.swap(ranges);
  return health(is);
}
