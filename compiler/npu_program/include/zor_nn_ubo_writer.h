#ifndef ZOR_NN_UBO_WRITER_H
#define ZOR_NN_UBO_WRITER_H

#include <cstdint>
#include <ostream>

// Every field of a UBO object is written least significant byte first.
inline void write_ubo_data(std::ostream& os, uint32_t value) {
  const char bytes[4] = {static_cast<char>(value & 0xFFu), static_cast<char>((value >> 8) & 0xFFu),
                         static_cast<char>((value >> 16) & 0xFFu),
                         static_cast<char>((value >> 24) & 0xFFu)};
  os.write(bytes, 4);
}

inline void write_ubo_data(std::ostream& os, uint16_t value) {
  const char bytes[2] = {static_cast<char>(value & 0xFFu), static_cast<char>((value >> 8) & 0xFFu)};
  os.write(bytes, 2);
}

inline void write_ubo_data(std::ostream& os, uint8_t value) { os.put(static_cast<char>(value)); }

// n zero bytes.
inline void write_ubo_zeros(std::ostream& os, uint64_t n) {
  static const char kZeros[64] = {};
  for (; n >= sizeof(kZeros); n -= sizeof(kZeros)) os.write(kZeros, sizeof(kZeros));
  os.write(kZeros, static_cast<std::streamsize>(n));
}

// Zero bytes that bring a length to a multiple of the alignment.
inline uint32_t ubo_padding(uint64_t length, uint32_t alignment) {
  return static_cast<uint32_t>((alignment - length % alignment) % alignment);
}

#endif
