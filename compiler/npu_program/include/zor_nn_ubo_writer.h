#ifndef ZOR_NN_UBO_WRITER_H
#define ZOR_NN_UBO_WRITER_H

#include <cstddef>
#include <cstdint>
#include <cstring>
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

// Fields gathered least significant byte first and written to the stream in a few large writes,
// since a stream write per field costs more than the field. What is gathered goes out when the
// buffer is full, on flush and when the batch goes.
class ubo_batch {
 public:
  explicit ubo_batch(std::ostream& os) : mOs(os) {}
  ~ubo_batch() { flush(); }
  ubo_batch(const ubo_batch&) = delete;
  ubo_batch& operator=(const ubo_batch&) = delete;

  void put(uint32_t value) {
    room(4);
    for (int b = 0; b < 4; ++b) mBytes[mUsed++] = static_cast<char>((value >> (8 * b)) & 0xFFu);
  }
  void put(uint16_t value) {
    room(2);
    mBytes[mUsed++] = static_cast<char>(value & 0xFFu);
    mBytes[mUsed++] = static_cast<char>((value >> 8) & 0xFFu);
  }
  void put(uint8_t value) {
    room(1);
    mBytes[mUsed++] = static_cast<char>(value);
  }
  // n bytes of s, or n zero bytes for a null s.
  void bytes(const char* s, uint64_t n) {
    while (n > 0) {
      room(1);
      const size_t free = sizeof(mBytes) - mUsed;
      const size_t k = n < free ? static_cast<size_t>(n) : free;
      if (s != nullptr) {
        std::memcpy(mBytes + mUsed, s, k);
        s += k;
      } else {
        std::memset(mBytes + mUsed, 0, k);
      }
      mUsed += k;
      n -= k;
    }
  }
  void zeros(uint64_t n) { bytes(nullptr, n); }
  void flush() {
    if (mUsed == 0) return;
    mOs.write(mBytes, static_cast<std::streamsize>(mUsed));
    mUsed = 0;
  }

 private:
  void room(size_t n) {
    if (sizeof(mBytes) - mUsed < n) flush();
  }

  std::ostream& mOs;
  size_t mUsed = 0;
  char mBytes[1024];
};

// Zero bytes that bring a length to a multiple of the alignment.
inline uint32_t ubo_padding(uint64_t length, uint32_t alignment) {
  return static_cast<uint32_t>((alignment - length % alignment) % alignment);
}

#endif
